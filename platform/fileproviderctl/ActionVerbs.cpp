// Verbs for the provider's optional services as the host uses them: action (a context-menu
// action) and thumbnails. Each loads the plug-in (--provider PATH, else the one registered for
// --domain ID, default "wendra"), makes one call, waits for its last callback and prints one
// JSON line.
#include <openssl/evp.h>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/fileproviderctl/ProviderSession.h"
#include "platform/fileproviderctl/Verb.h"
#include "platform/framework/CustomActionProviding.h"
#include "platform/framework/ThumbnailProviding.h"

namespace fpctl {

namespace {

using nlohmann::json;

struct Options {
    std::vector<std::string> positional;
    std::optional<std::string> provider;
    std::string domain = "wendra";
    std::optional<fp::Size> size;
    std::optional<int64_t> cancelAfter;
};

// "WxH" with non-negative decimal sides, e.g. 256x128 or 127.5x64.
std::optional<fp::Size> parseSize(const std::string& text) {
    const auto x = text.find('x');
    if (x == std::string::npos) return std::nullopt;
    auto side = [](std::string_view part) -> std::optional<double> {
        double value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || ec != std::errc() || end != part.data() + part.size() || !(value >= 0)) return std::nullopt;
        return value;
    };
    const auto width = side(std::string_view(text).substr(0, x));
    const auto height = side(std::string_view(text).substr(x + 1));
    if (!width || !height) return std::nullopt;
    return fp::Size{*width, *height};
}

std::optional<int64_t> parseCount(const std::string& text) {
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

// False on an unknown or repeated option, one without its value, or a malformed value.
bool parseOptions(const std::vector<std::string>& args, bool thumbnails, Options& out) {
    bool sawProvider = false, sawDomain = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!a.starts_with("--")) {
            out.positional.push_back(a);
            continue;
        }
        if (i + 1 >= args.size()) return false;
        const std::string& value = args[++i];
        if (a == "--provider" && !sawProvider) {
            sawProvider = true;
            out.provider = value;
        } else if (a == "--domain" && !sawDomain) {
            sawDomain = true;
            out.domain = value;
        } else if (a == "--size" && thumbnails && !out.size) {
            out.size = parseSize(value);
            if (!out.size) return false;
        } else if (a == "--cancel-after" && thumbnails && !out.cancelAfter) {
            out.cancelAfter = parseCount(value);
            if (!out.cancelAfter) return false;
        } else {
            return false;
        }
    }
    return true;
}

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

int actionVerb(const std::vector<std::string>& args) {
    Options options;
    if (!parseOptions(args, false, options) || options.positional.size() < 2) return reportUsage("action");
    auto provider = loadProvider(options.provider, options.domain);
    if (!provider) return reportError(provider.error());
    fp::CustomActionProviding* actions = provider->extension->customActions();
    if (!actions) return reportError(notOffered("custom actions"));

    std::mutex mutex;
    std::condition_variable answered;
    std::optional<std::optional<fp::Error>> result;
    const std::vector<std::string> items(options.positional.begin() + 1, options.positional.end());
    (void)actions->performAction(options.positional[0], identifiersFrom(items), [&](std::optional<fp::Error> error) {
        std::lock_guard lock(mutex);
        result = std::move(error);
        answered.notify_all();
    });
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return result.has_value(); });
    if (*result) return reportError(**result);
    printJSON(json::object());
    return kExitOK;
}

// Prints {"thumbnails":[{"id","bytes","sha256","error"},...],"error":ERR or null} in the order
// the per-item callbacks arrived. --cancel-after N cancels once N items have been reported; by
// then at least N have started (0 cancels as soon as the call returns).
int thumbnailsVerb(const std::vector<std::string>& args) {
    Options options;
    if (!parseOptions(args, true, options) || !options.size || options.positional.empty()) return reportUsage("thumbnails");
    auto provider = loadProvider(options.provider, options.domain);
    if (!provider) return reportError(provider.error());
    fp::ThumbnailProviding* thumbnails = provider->extension->thumbnails();
    if (!thumbnails) return reportError(notOffered("thumbnails"));

    std::mutex mutex;
    std::condition_variable changed;
    json reported = json::array();
    std::optional<std::optional<fp::Error>> final;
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
        [&](std::optional<fp::Error> error) {
            std::lock_guard lock(mutex);
            final = std::move(error);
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
    printJSON({{"thumbnails", reported}, {"error", errorJSON(*final)}});
    return *final ? kExitError : kExitOK;
}

const char* kProviderOptions = "[--provider PATH] [--domain ID]";

const VerbRegistration actionRegistration({"action", std::string("ACTION_ID ID [ID...] ") + kProviderOptions, actionVerb});
const VerbRegistration thumbnailsRegistration(
    {"thumbnails", std::string("--size WxH ID [ID...] [--cancel-after N] ") + kProviderOptions, thumbnailsVerb});

}  // namespace

}  // namespace fpctl
