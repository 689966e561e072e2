// Context-menu actions: the chosen action and the item's present state become a link that the
// companion app Tavrin answers. The extension carries out no action itself.
#include <string_view>

#include "provider/DriveID.h"
#include "core/DriveShared.h"
#include "provider/ErrorMapping.h"
#include "provider/FileProviderExtension.h"
#include "provider/MenuURL.h"
#include "provider/URLOpener.h"

namespace wendra {

namespace {

constexpr std::string_view kActionPrefix = "wendra.";

bool keptAsIs(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$'()*,;:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string percentEncoded(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (keptAsIs(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> menuURL(std::string_view verb, const SyncItem& item, const std::optional<std::string>& key) {
    if (!key || key->empty()) return std::nullopt;
    const int64_t folder = item.isFolder() ? item.id : item.parent_id.value_or(0);
    return "tavrin://drive?action=" + percentEncoded(verb) + "&key=" + percentEncoded(*key) +
           "&type=" + percentEncoded(item.type) + "&id=" + std::to_string(item.id) +
           "&folder=" + std::to_string(folder) + "&name=" + percentEncoded(item.name.value_or(""));
}

std::shared_ptr<fp::Progress> FileProviderExtension::performAction(
    const fp::ActionIdentifier& actionIdentifier, std::vector<fp::ItemIdentifier> itemIdentifiers,
    std::function<void(fp::Expected<void>)> completion) {
    auto progress = fp::Progress::make(1);
    auto task = [context = context_, actionIdentifier, itemIdentifiers = std::move(itemIdentifiers), completion,
                 progress] {
        struct Link {
            std::string verb;
            std::string url;
            std::string subject;  // the item's name, or its identifier when it has none
        };
        auto link = [&]() -> Result<Link> {
            if (!std::string_view(actionIdentifier).starts_with(kActionPrefix) || itemIdentifiers.empty())
                return extensionError(fp::noSuchItemError());
            std::string verb = actionIdentifier.substr(kActionPrefix.size());
            // A menu action names one item to the companion app; the rest of a selection is left out.
            const fp::ItemIdentifier& identifier = itemIdentifiers.front();
            const auto parsed = DriveID::parse(identifier);
            if (!parsed) return extensionError(fp::noSuchItemError());
            auto api = context->client();
            if (!api) return std::move(api).takeError();
            auto item = (*api)->item(parsed->type, parsed->id);
            if (!item) return std::move(item).takeError();
            // Read afresh: the key may have been stored after this process built its client.
            const auto config = DriveShared::loadConfig();
            auto url = menuURL(verb, *item, config ? config->menuKey : std::nullopt);
            if (!url) return DriveAPIError::notConfigured();
            return Link{std::move(verb), std::move(*url), item->name.value_or(identifier)};
        }();
        if (!link) {
            auto error = context->reportFailure("menu: " + actionIdentifier, link.error());
            progress->setCompletedUnitCount(1);
            completion(std::move(error));
            return;
        }
        // A link nobody answers is the companion app's matter, not a failure of the action.
        if (openURL(link->url))
            DriveShared::log("menu: " + link->verb + " on " + link->subject);
        else
            DriveShared::log("menu: " + link->verb + " \u2014 Tavrin didn't answer");
        progress->setCompletedUnitCount(1);
        completion({});
    };
    if (!context_->runInteractive(std::move(task))) completion(fpError(DriveAPIError::notConfigured()));
    return progress;
}

}  // namespace wendra
