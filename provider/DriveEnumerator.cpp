#include "DriveEnumerator.h"

#include "Decimal.h"
#include "DriveID.h"
#include "DriveItem.h"
#include "DriveShared.h"
#include "ErrorMapping.h"

namespace wendra {

namespace {

bool isWorkingSet(const fp::ItemIdentifier& container) { return container == fp::kWorkingSetContainerItemIdentifier; }

std::vector<fp::ItemPtr> itemsOf(std::vector<SyncItem> items) {
    std::vector<fp::ItemPtr> out;
    out.reserve(items.size());
    for (auto& item : items) out.push_back(DriveItem::make(std::move(item)));
    return out;
}

// The items of a container, or why they cannot be had. `logged` tells whether a failure is
// reported in the log (an unusable container is not).
struct Listing {
    Result<std::vector<fp::ItemPtr>> items;
    bool logged = true;
};

Listing list(const fp::ItemIdentifier& container, DriveAPI& api) {
    if (container == fp::kRootContainerItemIdentifier) {
        auto roots = api.roots();
        if (!roots) return {std::move(roots).takeError()};
        for (auto& root : roots->roots) {
            if (!root.drive.value_or(false)) continue;
            auto children = api.children(root.folder.id);
            if (!children) return {std::move(children).takeError()};
            return {itemsOf(std::move(children->items))};
        }
        std::vector<fp::ItemPtr> top;
        for (auto& root : roots->roots) {
            if (root.kind == "studio") {
                top.push_back(DriveItem::make(std::move(root.folder)));
                break;
            }
        }
        top.push_back(DriveItem::projects());
        return {std::move(top)};
    }
    if (container == DriveID::projects) {
        auto roots = api.roots();
        if (!roots) return {std::move(roots).takeError()};
        std::vector<fp::ItemPtr> folders;
        for (auto& root : roots->roots) {
            if (root.kind == "project") folders.push_back(DriveItem::make(std::move(root.folder)));
        }
        return {std::move(folders)};
    }
    if (isWorkingSet(container)) return {std::vector<fp::ItemPtr>{}};
    auto parsed = DriveID::parse(container);
    if (!parsed || parsed->type != "folder") return {extensionError(fp::noSuchItemError()), false};
    auto children = api.children(parsed->id);
    if (!children) return {std::move(children).takeError()};
    return {itemsOf(std::move(children->items))};
}

}  // namespace

DriveEnumerator::DriveEnumerator(fp::ItemIdentifier container, std::weak_ptr<ExtensionContext> context)
    : container_(std::move(container)), context_(std::move(context)) {}

Result<std::shared_ptr<DriveAPI>> DriveEnumerator::api(const std::weak_ptr<ExtensionContext>& weak) {
    auto context = weak.lock();
    if (!context) return DriveAPIError::notConfigured();
    return context->client();
}

bool DriveEnumerator::run(std::function<void()> task) const {
    auto context = context_.lock();
    return context && context->runInteractive(std::move(task));
}

void DriveEnumerator::enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page) {
    auto task = [container = container_, context = context_, observer] {
        auto fail = [&](const Error& error) {
            DriveShared::log("enumerate " + container + " failed: " + error.text());
            observer->finishEnumeratingWithError(fpError(error));
        };
        auto client = api(context);
        if (!client) return fail(client.error());
        auto listing = list(container, **client);
        if (!listing.items) {
            if (!listing.logged) return observer->finishEnumeratingWithError(fpError(listing.items.error()));
            return fail(listing.items.error());
        }
        observer->didEnumerate(std::move(listing.items).value());
        observer->finishEnumeratingUpTo(std::nullopt);
    };
    if (!run(std::move(task))) {
        const Error gone = DriveAPIError::notConfigured();
        DriveShared::log("enumerate " + container_ + " failed: " + gone.text());
        observer->finishEnumeratingWithError(fpError(gone));
    }
}

void DriveEnumerator::enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor anchor) {
    if (!isWorkingSet(container_)) return observer->finishEnumeratingChanges(std::move(anchor), false);
    auto fail = [observer](const Error& error) {
        DriveShared::log("changes failed: " + error.text());
        observer->finishEnumeratingWithError(fpError(error));
    };
    auto task = [container = container_, context = context_, observer, anchor, fail] {
        auto client = api(context);
        if (!client) return fail(client.error());
        const int64_t since = parseDecimal(anchor).value_or(0);
        auto page = (*client)->changes(since);
        if (!page) return fail(page.error());

        const auto driveRoot = DriveShared::driveRootId();
        std::vector<fp::ItemPtr> updated;
        std::vector<fp::ItemIdentifier> deleted;
        for (auto& item : page->items) {
            // The drive's root folder is the top level itself, never an item in it.
            if (driveRoot && item.isFolder() && item.id == *driveRoot) continue;
            if (item.deleted) {
                deleted.push_back(DriveID::of(item));
            } else {
                updated.push_back(DriveItem::make(std::move(item)));
            }
        }
        const size_t updatedCount = updated.size(), deletedCount = deleted.size();
        if (!updated.empty()) observer->didUpdate(std::move(updated));
        if (!deleted.empty()) observer->didDeleteItemsWithIdentifiers(std::move(deleted));
        DriveShared::log("changes " + std::to_string(since) + " \u2192 " + std::to_string(page->cursor) + ": " +
                         std::to_string(updatedCount) + " updated, " + std::to_string(deletedCount) + " deleted");
        DriveShared::setSeenCursor(page->cursor);
        observer->finishEnumeratingChanges(std::to_string(page->cursor), page->has_more);
    };
    if (!run(std::move(task))) fail(DriveAPIError::notConfigured());
}

void DriveEnumerator::currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) {
    if (!isWorkingSet(container_)) return completion(fp::SyncAnchor("0"));
    auto task = [container = container_, context = context_, completion] {
        auto client = api(context);
        if (!client) return completion(std::nullopt);
        auto me = (*client)->get<MeResponse>("/me");
        if (!me) return completion(std::nullopt);
        (*client)->setChunkSize(me->chunk_size);
        completion(std::to_string(me->cursor));
    };
    if (!run(std::move(task))) completion(std::nullopt);
}

}  // namespace wendra
