// Verbs for the provider's optional services as the host uses them: action (a context-menu
// action) and thumbnails. Each loads the plug-in (--provider PATH, else the one registered for
// --domain ID, by default the only registered domain), makes one call, waits for its last
// callback and prints one JSON line. An action's items may be named by their paths in the
// domain's folder, as file managers do: the domain is then the one whose folder holds them.
#include <openssl/evp.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/fileproviderctl/MountPaths.h"
#include "platform/fileproviderctl/ProviderSession.h"
#include "platform/fileproviderctl/Verb.h"
#include "platform/framework/CustomActionProviding.h"
#include "platform/framework/ThumbnailProviding.h"
#include "platform/manager/LocalDomainService.h"

namespace fpctl {

namespace {

using nlohmann::json;

std::vector<fp::ItemIdentifier> identifiersFrom(const std::vector<std::string>& words) {
    std::vector<fp::ItemIdentifier> out;
    for (const auto& word : words) out.push_back(identifierFor(word));
    return out;
}

json errorJSON(const std::optional<fp::Error>& error) {
    if (!error) return nullptr;
    return {{"domain", error->domain}, {"code", error->code}, {"description", error->localizedDescription()}};
}

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

// The provider's answer to a service it does not offer.
fp::Error notOffered(const std::string& what) {
    return fp::cocoaError(fp::CocoaErrorCode::fileWriteUnknown, "The provider offers no " + what + ".");
}

// The items an action names: identifiers as given, paths as the host serving them answers,
// all of one domain (which --domain, when given, must be).
struct ActionItems {
    std::vector<fp::ItemIdentifier> identifiers;
    std::optional<std::string> domain;
};

fp::Expected<ActionItems> actionItems(const std::vector<std::string>& words, const std::optional<std::string>& domain) {
    ActionItems items{{}, domain};
    std::optional<fp::Locations> locations;
    std::vector<fp::DomainRecord> domains;
    for (const auto& word : words) {
        if (!namesPath(word)) {
            items.identifiers.push_back(identifierFor(word));
            continue;
        }
        if (!locations) {
            auto found = fp::Locations::fromEnvironment();
            if (!found) return std::move(found).takeError();
            locations = std::move(*found);
            std::optional<fp::Error> failure;
            fp::LocalDomainService(*locations).getDomains([&](fp::Expected<std::vector<fp::DomainRecord>> all) {
                if (!all) failure = all.error();
                else domains = std::move(*all);
            });
            if (failure) return *failure;
        }
        auto item = itemAtPath(word, *locations, domains);
        if (!item) return std::move(item).takeError();
        if (items.domain && *items.domain != item->domain.identifier)
            return fp::noSuchItemError(word + " is in the folder of domain " + item->domain.identifier + ", not of " +
                                       *items.domain + ".");
        if (!item->identifier)
            return fp::noSuchItemError(word + " has not reached the provider yet; try again once it has gone out.");
        items.domain = item->domain.identifier;
        items.identifiers.push_back(*item->identifier);
    }
    return items;
}

int actionVerb(const Options& options) {
    if (options.positional.size() < 2) return reportUsage("action");
    auto items = actionItems({options.positional.begin() + 1, options.positional.end()}, options.domain);
    if (!items) return reportError(items.error());
    auto provider = loadProvider(options.provider, items->domain);
    if (!provider) return reportError(provider.error());
    fp::CustomActionProviding* actions = provider->extension->customActions();
    if (!actions) return reportError(notOffered("custom actions"));

    std::mutex mutex;
    std::condition_variable answered;
    std::optional<fp::Expected<void>> result;
    (void)actions->performAction(options.positional[0], items->identifiers, [&](fp::Expected<void> performed) {
        std::lock_guard lock(mutex);
        result.emplace(std::move(performed));
        answered.notify_all();
    });
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return result.has_value(); });
    if (!*result) return reportError(result->error());
    printJSON(json::object());
    return kExitOK;
}

// Prints {"thumbnails":[{"id","bytes","sha256","error"},...],"error":ERR or null} in the order
// the per-item callbacks arrived. --cancel-after N cancels once N items have been reported; by
// then at least N have started (0 cancels as soon as the call returns).
int thumbnailsVerb(const Options& options) {
    if (!options.size || options.positional.empty()) return reportUsage("thumbnails");
    auto provider = loadProvider(options.provider, options.domain);
    if (!provider) return reportError(provider.error());
    fp::ThumbnailProviding* thumbnails = provider->extension->thumbnails();
    if (!thumbnails) return reportError(notOffered("thumbnails"));

    std::mutex mutex;
    std::condition_variable changed;
    json reported = json::array();
    std::optional<fp::Expected<void>> final;
    const auto progress = thumbnails->fetchThumbnails(
        identifiersFrom(options.positional), *options.size,
        [&](const fp::ItemIdentifier& id, std::optional<std::string> image, std::optional<fp::Error> error) {
            std::lock_guard lock(mutex);
            reported.push_back({{"id", id},
                                {"bytes", image ? json(image->size()) : json(nullptr)},
                                {"sha256", image ? json(sha256Hex(*image)) : json(nullptr)},
                                {"error", errorJSON(error)}});
            changed.notify_all();
        },
        [&](fp::Expected<void> finished) {
            std::lock_guard lock(mutex);
            final.emplace(std::move(finished));
            changed.notify_all();
        });
    std::unique_lock lock(mutex);
    if (options.cancelAfter) {
        const auto enough = static_cast<size_t>(*options.cancelAfter);
        changed.wait(lock, [&] { return final.has_value() || reported.size() >= enough; });
        if (!final) {
            // Cancelling may run the provider's handler on this thread; it must not find our lock held.
            lock.unlock();
            progress->cancel();
            lock.lock();
        }
    }
    changed.wait(lock, [&] { return final.has_value(); });
    printJSON({{"thumbnails", reported}, {"error", final->ok() ? json(nullptr) : errorJSON(final->error())}});
    return final->ok() ? kExitOK : kExitError;
}

const VerbRegistration actionRegistration(
    {"action", std::string("ACTION_ID ID|PATH [ID|PATH...] ") + kProviderUsage, providerOptionsAnd(), actionVerb});
const VerbRegistration thumbnailsRegistration(
    {"thumbnails", std::string("--size WxH ID [ID...] [--cancel-after N] ") + kProviderUsage,
     providerOptionsAnd({Option::size, Option::cancelAfter}), thumbnailsVerb});

}  // namespace

}  // namespace fpctl
