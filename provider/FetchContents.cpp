// Fetching a file's contents: the server's current version, verified against its content hash,
// into a fresh file in the domain's temporary folder that the host then takes over. An
// observer is told where the bytes land and how many are in while they arrive.
#include <uuid/uuid.h>

#include <algorithm>
#include <system_error>

#include "provider/DriveID.h"
#include "provider/DriveItem.h"
#include "core/DriveShared.h"
#include "provider/ErrorMapping.h"
#include "provider/FileProviderExtension.h"
#include "core/OperationScope.h"

namespace wendra {

namespace {

std::string randomUUID() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

std::filesystem::path downloadFolder(const ExtensionContext& context) {
    if (auto manager = context.manager()) {
        if (auto folder = manager->temporaryDirectory()) return *folder;
    }
    std::error_code ignored;
    return std::filesystem::temp_directory_path(ignored);
}

}  // namespace

std::shared_ptr<fp::Progress> FileProviderExtension::fetchContents(const fp::ItemIdentifier& identifier,
                                                                   std::optional<fp::ItemVersion> requestedVersion,
                                                                   FetchContentsCompletion completion) {
    return fetchContentsObserved(identifier, std::move(requestedVersion), nullptr, std::move(completion));
}

std::shared_ptr<fp::Progress> FileProviderExtension::fetchContentsObserved(const fp::ItemIdentifier& identifier,
                                                                           std::optional<fp::ItemVersion> requestedVersion,
                                                                           std::shared_ptr<fp::FetchObserver> observer,
                                                                           FetchContentsCompletion completion) {
    auto progress = fp::Progress::make(100);
    // The host's cancellation stops the exchange in flight and every later one.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    progress->setCancellationHandler([cancelled] { cancelled->store(true); });
    auto task = [context = context_, identifier, requestedVersion, completion, progress, cancelled, observer] {
        OperationScope scope(cancelled);
        std::optional<std::filesystem::path> destination;
        auto fetched = [&]() -> Result<SyncItem> {
            auto parsed = DriveID::parse(identifier);
            if (!parsed || parsed->type != "file") return extensionError(fp::noSuchItemError());
            auto api = context->client();
            if (!api) return std::move(api).takeError();
            DriveAPI& client = **api;
            context->ensureChunkSize(client);
            // The version the host holds, as last reported with its hash, needs no look-up.
            std::optional<SyncItem> item;
            if (const auto version = requestedVersion ? DriveItem::versionId(*requestedVersion) : std::nullopt)
                item = context->reportedFiles().at(parsed->id, *version);
            const bool known = item.has_value();
            const auto lookUp = [&]() -> Result<void> {
                auto current = client.item("file", parsed->id);
                if (!current) return std::move(current).takeError();
                item = std::move(current).value();
                context->reportedFiles().note(*item);
                return {};
            };
            if (!known)
                if (auto looked = lookUp(); !looked) return std::move(looked).takeError();
            destination = downloadFolder(*context) / randomUUID();
            // Units 1 to 99 follow the bytes, so the host sees the server answer from the first one.
            const auto follow = [&] {
                scope.setReceived([&progress, size = item->size.value_or(0)](int64_t received) {
                    const int64_t share = size > 0 ? std::min<int64_t>(98, received * 98 / size) : 0;
                    progress->setCompletedUnitCount(1 + share);
                });
            };
            follow();
            DriveAPI::DownloadWatch watch;
            if (observer) {
                // Bytes are only checked once the whole file is in. A file of one chunk is
                // short enough to wait for: it is not offered before it is checked, so no
                // reader (a type sniffer reading its first bytes) ever gets bytes that fail.
                // Larger files are offered as they arrive.
                if (item->size.value_or(0) > (*api)->chunkSize()) {
                    watch.landing = [&observer, &item](const std::filesystem::path& location) {
                        observer->arriving(location, DriveItem::make(*item));
                    };
                }
                watch.written = [&observer](int64_t bytes) { observer->written(bytes); };
            }
            auto done = client.download(item->id, item->version_id, item->content_hash, *destination, item->size, watch);
            if (done) return std::move(*item);
            // Once more, when the failure may be ours: the version known here is gone (the file
            // moved on), or the chunk length changed so that its fingerprint reads otherwise.
            const Error failure = std::move(done).takeError();
            const auto* e = failure.as<DriveAPIError>();
            const bool gone = known && e && (e->isHTTP(404) || e->isHTTP(410));
            const bool mismatch = ExtensionContext::mayBeChunkSizeMismatch(failure) && !(e && e->isHTTP(400));
            if (!gone && !mismatch) return failure;
            if (mismatch && !context->refreshChunkSize(client) && !known) return failure;
            if (known)
                if (auto looked = lookUp(); !looked) return std::move(looked).takeError();
            follow();
            // Not served while arriving: an opener may already have read bytes of the first try.
            if (auto again = client.download(item->id, item->version_id, item->content_hash, *destination, item->size); !again)
                return std::move(again).takeError();
            return std::move(*item);
        }();
        if (!fetched) {
            // The name was fresh, so whatever is there is a partial download of ours.
            if (destination) {
                std::error_code ignored;
                std::filesystem::remove(*destination, ignored);
            }
            completion(std::nullopt, nullptr, context->reportFailure("fetch " + identifier, fetched.error()));
            return;
        }
        progress->setCompletedUnitCount(100);
        const SyncItem& item = *fetched;
        DriveShared::log("downloaded " + item.name.value_or("?") + " v" + std::to_string(item.version_number.value_or(0)));
        completion(destination, DriveItem::make(std::move(fetched).value()), std::nullopt);
    };
    if (!context_->runTransfer(std::move(task)))
        completion(std::nullopt, nullptr, fpError(DriveAPIError::notConfigured()));
    return progress;
}

}  // namespace wendra
