#include "provider/ExtensionContext.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "provider/DriveID.h"
#include "provider/DriveItem.h"
#include "core/DriveShared.h"
#include "provider/ErrorMapping.h"
#include "core/OperationScope.h"
#include "core/TransferErrors.h"
#include "platform/manager/LocalDomainService.h"

namespace wendra {

ExtensionContext::ExtensionContext(fp::Domain domain, ExtensionOptions options)
    : domain_(std::move(domain)),
      domainService_(options.domainService ? std::move(options.domainService)
                                           : std::make_shared<fp::LocalDomainService>()),
      clock_(options.clock ? std::move(options.clock) : systemClock()),
      interactive_(options.interactiveThreads),
      transfers_(options.transferThreads) {}

namespace {

// What config.json is now, as cheaply as it can be told: a new account is stored by atomic
// replacement, which gives the file a new inode. Absent when it cannot be looked at.
std::optional<ExtensionContext::ConfigStamp> configStamp() {
    if (std::getenv("WN_DRIVE_CONFIG_JSON") != nullptr) return ExtensionContext::ConfigStamp{};
    struct stat st {};
    if (::stat((DriveShared::container() / "config.json").c_str(), &st) != 0) return std::nullopt;
    return ExtensionContext::ConfigStamp{static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                                         int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

Result<std::shared_ptr<DriveAPI>> ExtensionContext::client() {
    // The client is kept while the stored account stays as it is. An account stored anew (a
    // new token after the old one was refused, another server) takes effect at the next
    // operation, without a restart; a configuration removed (signed out) leaves no client.
    const auto stamp = configStamp();
    {
        std::lock_guard lock(apiMutex_);
        if (cachedAPI_ && stamp && stamp == cachedStamp_) return cachedAPI_;
    }
    auto config = DriveShared::loadConfig();
    if (!config) return DriveAPIError::notConfigured();
    std::lock_guard lock(apiMutex_);
    cachedStamp_ = stamp;
    if (cachedAPI_ && cachedAPI_->config == *config) return cachedAPI_;
    // Built under the lock (construction makes no request): every caller after this one uses
    // the new account.
    if (cachedAPI_) DriveShared::log("the stored account changed: using it from now on");
    cachedAPI_ = std::make_shared<DriveAPI>(std::move(*config));
    chunkSizeLearntAt_ = 0;
    return cachedAPI_;
}

int64_t ExtensionContext::chunkSize() {
    std::lock_guard lock(apiMutex_);
    // Does not build a client: before the first successful client() call the default applies.
    return cachedAPI_ ? cachedAPI_->chunkSize() : DriveAPI::kDefaultChunkSize;
}

std::shared_ptr<fp::DomainManager> ExtensionContext::manager() const {
    return domainService_->managerForDomain(fp::DomainRecord{domain_.identifier, domain_.displayName, {}, true});
}

fp::Error ExtensionContext::reportFailure(std::string_view subject, const Error& error) const {
    DriveShared::log(std::string(subject) + " failed: " + error.text());
    return fpError(error);
}

void ExtensionContext::catchUpIfStale(const Error& error, std::string_view label) const {
    auto e = error.as<DriveAPIError>();
    // Other 409 answers, such as a name collision, are left alone, since refreshing the host's
    // view is meant for stale refusals.
    if (!e || !e->isHTTP(409) || e->conflict() != "stale") return;
    const auto cursor = DriveShared::seenCursor();
    DriveShared::log(std::string(label) +
                     " waits until Finder has caught up with Wendra (changed elsewhere since cursor " +
                     (cursor ? std::to_string(*cursor) : "?") + ")");
    // Signalling the working set asks the host to enumerate its changes again. The outcome is
    // ignored, and without a manager the step is skipped.
    if (auto m = manager()) m->signalEnumerator(fp::kWorkingSetContainerItemIdentifier, [](fp::Expected<void>) {});
}

// The reverse of DriveID::parentOf for real folders. "f:12" and "projects" give nothing, as
// neither names a server folder that could take a child.
std::optional<int64_t> ExtensionContext::parentFolderId(const fp::ItemIdentifier& identifier) {
    if (identifier == fp::kRootContainerItemIdentifier) return DriveShared::driveRootId();
    auto parsed = DriveID::parse(identifier);
    if (!parsed || parsed->type != "folder") return std::nullopt;
    return parsed->id;
}

std::string ExtensionContext::conflictName(std::string_view name) {
    const std::string ext = pathExtension(name);
    std::string base(name);
    // Removes the extension and its dot: "Report.pdf" has 10 characters, less 3 and 1 leaves
    // "Report". A name ending in a dot has an empty extension and is kept whole.
    if (!ext.empty()) base.resize(base.size() - ext.size() - 1);

    const std::time_t now = std::chrono::system_clock::to_time_t(clock_->now());
    std::tm local{};
    // The reentrant form fills a local buffer, since several pool threads may build names at once
    // and localtime shares one.
    localtime_r(&now, &local);
    // The stamp takes 10 characters and a terminator, so 16 bytes leave room.
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d", &local);

    auto api = client();
    const std::string device = api ? (*api)->config.device : "Mac";
    std::string result = base + " (" + device + " conflicted copy " + stamp + ")";
    if (!ext.empty()) result += "." + ext;
    return result;
}

namespace {

int64_t steadyTicks() {
    // Never 0, which stands for "never learnt".
    return std::chrono::steady_clock::now().time_since_epoch().count() | 1;
}

}  // namespace

void ExtensionContext::ensureChunkSize(DriveAPI& api) {
    const int64_t learnt = chunkSizeLearntAt_.load();
    if (learnt != 0 && std::chrono::steady_clock::duration(steadyTicks() - learnt) < kChunkSizeMaxAge) return;
    (void)refreshChunkSize(api);
}

bool ExtensionContext::refreshChunkSize(DriveAPI& api) {
    auto me = api.get<MeResponse>("/me");
    if (!me) return false;
    const int64_t before = api.chunkSize();
    noteMe(api, *me);
    return api.chunkSize() != before;
}

void ExtensionContext::noteMe(DriveAPI& api, const MeResponse& me) {
    api.setChunkSize(me.chunk_size);
    chunkSizeLearntAt_.store(steadyTicks());
}

Result<SyncItem> ExtensionContext::upload(DriveAPI& api, const UploadArguments& arguments) {
    auto uploaded = api.upload(arguments);
    if (!uploaded && uploaded.error().as<DriveAPIError>() && uploaded.error().as<DriveAPIError>()->isHTTP(400) &&
        refreshChunkSize(api))
        uploaded = api.upload(arguments);
    if (uploaded) reported_.note(*uploaded);
    return uploaded;
}

bool ExtensionContext::mayBeChunkSizeMismatch(const Error& error) {
    const auto* e = error.as<DriveAPIError>();
    if (!e) return false;
    if (e->isHTTP(400)) return true;
    return e->kind == DriveAPIError::Kind::network && e->underlying == fingerprintMismatchError();
}

namespace {

// Every task is one operation: once one of its exchanges waited out a silent server, the
// others fail at once instead of waiting again.
std::function<void()> asOperation(std::function<void()> task) {
    // The scope is created inside the returned function, so it opens on the pool thread when the
    // task starts and closes when the task ends, not on the thread that submits it.
    return [task = std::move(task)] {
        OperationScope operation;
        task();
    };
}

}  // namespace

bool ExtensionContext::runInteractive(std::function<void()> task) { return interactive_.submit(asOperation(std::move(task))); }
bool ExtensionContext::runTransfer(std::function<void()> task) { return transfers_.submit(asOperation(std::move(task))); }

// The interactive pool is finished first, so transfers may still be running while it drains.
void ExtensionContext::shutdown() {
    interactive_.shutdown();
    transfers_.shutdown();
}

}  // namespace wendra
