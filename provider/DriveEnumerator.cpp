/*
 * Lists the drive's containers for the host and reports what changed since a sync anchor. Each
 * request that needs the server becomes a task run through a weakly held context; when the task
 * cannot be started, the observer gets an error and an anchor request gets nothing. Only the
 * working set has changes and a real anchor, which is the server's cursor as decimal text. After a
 * page of changes is delivered, its cursor also becomes the shared seen cursor.
 */
#include "provider/DriveEnumerator.h"

#include "core/Decimal.h"
#include "provider/DriveID.h"
#include "provider/DriveItem.h"
#include "core/DriveShared.h"
#include "provider/ErrorMapping.h"
#include "core/OperationScope.h"

namespace wendra {

namespace {

bool isWorkingSet(const fp::ItemIdentifier& container) { return container == fp::kWorkingSetContainerItemIdentifier; }

// Noted as reported first (see ReportedFiles), the context held only meanwhile.
std::vector<fp::ItemPtr> itemsOf(std::vector<SyncItem> items, const std::weak_ptr<ExtensionContext>& context) {
    // If the context is already gone, the items are still converted and returned, just not noted.
    if (auto held = context.lock()) {
        for (const auto& item : items) held->reportedFiles().note(item);
    }
    std::vector<fp::ItemPtr> out;
    out.reserve(items.size());
    // Moves each item away, so the noting above has to come first.
    for (auto& item : items) out.push_back(DriveItem::make(std::move(item)));
    return out;
}

// Items handed to the host at a time: a folder of any size is held in memory a page at a time.
constexpr size_t kListingPageSize = 1000;

// Why a container's items cannot be had, or nothing once they were all handed over.
// `logged` tells whether a failure is reported in the log (an unusable container is not).
struct Listing {
    Result<void> outcome;
    bool logged = true;
};

// A folder's children, handed to `observer` page by page as they are read. The first bytes
// of the reply are announced at once by an empty page: the host then knows the server
// answers, however long the rest of a large listing takes.
Result<void> listFolder(int64_t folderId, DriveAPI& api, fp::EnumerationObserver& observer,
                        const std::weak_ptr<ExtensionContext>& context) {
    // Finds the scope opened by enumerateItems. Without a current scope the early empty page is
    // skipped and the listing works as usual.
    if (OperationScope* scope = OperationScope::current()) {
        scope->setReceived([&observer, announced = false](int64_t) mutable {
            if (!announced) observer.didEnumerate({});
            announced = true;
        });
    }
    // A folder of 2500 children arrives as pages of at most 1000, each converted and passed on
    // before the next. If a later page fails, the earlier ones have already reached the observer
    // and the error follows them.
    auto listed = api.listChildren(folderId, kListingPageSize, [&](std::vector<SyncItem> items) -> Result<void> {
        observer.didEnumerate(itemsOf(std::move(items), context));
        return {};
    });
    // The callback refers to the observer, and the scope outlives this function, so it is removed
    // on success and failure alike.
    if (OperationScope* scope = OperationScope::current()) scope->setReceived(nullptr);
    if (!listed) return std::move(listed).takeError();
    return {};
}

// Chooses the source by container. The outcome only says whether the listing succeeded; the items
// themselves have gone to the observer by then.
Listing list(const fp::ItemIdentifier& container, DriveAPI& api, fp::EnumerationObserver& observer,
             const std::weak_ptr<ExtensionContext>& context) {
    const auto give = [&](std::vector<fp::ItemPtr> items) -> Listing {
        observer.didEnumerate(std::move(items));
        return {Result<void>{}};
    };
    if (container == fp::kRootContainerItemIdentifier) {
        auto roots = api.roots();
        if (!roots) return {std::move(roots).takeError()};
        for (auto& root : roots->roots) {
            // The first root flagged as the drive supplies the top level with its own children. A
            // missing flag counts as false.
            if (!root.drive.value_or(false)) continue;
            return {listFolder(root.folder.id, api, observer, context)};
        }
        // With no drive root, the top level is made up of the first studio folder, if there is
        // one, and the projects container, which is there even when no project exists.
        std::vector<fp::ItemPtr> top;
        for (auto& root : roots->roots) {
            if (root.kind == "studio") {
                top.push_back(DriveItem::make(std::move(root.folder)));
                break;
            }
        }
        top.push_back(DriveItem::projects());
        return give(std::move(top));
    }
    // This container is no server folder: its children are picked from the roots by kind.
    if (container == DriveID::projects) {
        auto roots = api.roots();
        if (!roots) return {std::move(roots).takeError()};
        std::vector<fp::ItemPtr> folders;
        for (auto& root : roots->roots) {
            if (root.kind == "project") folders.push_back(DriveItem::make(std::move(root.folder)));
        }
        return give(std::move(folders));
    }
    // The working set lists as empty and successful; its items reach the host through
    // enumerateChanges.
    if (isWorkingSet(container)) return {Result<void>{}};
    auto parsed = DriveID::parse(container);
    // A file's identifier parses but has no children, so it is refused like an unreadable one.
    if (!parsed || parsed->type != "folder") return {extensionError(fp::noSuchItemError()), false};
    return {listFolder(parsed->id, api, observer, context)};
}

}  // namespace

DriveEnumerator::DriveEnumerator(fp::ItemIdentifier container, std::weak_ptr<ExtensionContext> context)
    : container_(std::move(container)), context_(std::move(context)) {}

// The caller gets a shared client, while the context is held only during this call, so a long
// listing does not keep the context alive.
Result<std::shared_ptr<DriveAPI>> DriveEnumerator::api(const std::weak_ptr<ExtensionContext>& weak) {
    auto context = weak.lock();
    if (!context) return DriveAPIError::notConfigured();
    return context->client();
}

// False means the context is gone or did not take the task. The caller must then answer the
// observer or completion itself, or the host would wait for a reply.
bool DriveEnumerator::run(std::function<void()> task) const {
    auto context = context_.lock();
    return context && context->runInteractive(std::move(task));
}

// The requested page is ignored: one call delivers the whole container and finishes without a next
// page. The task copies the members it needs, so it does not depend on this object still existing.
void DriveEnumerator::enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page) {
    auto task = [container = container_, context = context_, observer, invalidated = invalidated_] {
        OperationScope scope(invalidated);
        auto fail = [&](const Error& error) {
            DriveShared::log("enumerate " + container + " failed: " + error.text());
            observer->finishEnumeratingWithError(fpError(error));
        };
        auto client = api(context);
        if (!client) return fail(client.error());
        auto listing = list(container, **client, *observer, context);
        if (!listing.outcome) {
            if (!listing.logged) return observer->finishEnumeratingWithError(fpError(listing.outcome.error()));
            return fail(listing.outcome.error());
        }
        observer->finishEnumeratingUpTo(std::nullopt);
    };
    if (!run(std::move(task))) {
        const Error gone = DriveAPIError::notConfigured();
        DriveShared::log("enumerate " + container_ + " failed: " + gone.text());
        observer->finishEnumeratingWithError(fpError(gone));
    }
}

void DriveEnumerator::enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor anchor) {
    // Other containers hand the same anchor back at once, with nothing more to come.
    if (!isWorkingSet(container_)) return observer->finishEnumeratingChanges(std::move(anchor), false);
    auto fail = [observer](const Error& error) {
        DriveShared::log("changes failed: " + error.text());
        observer->finishEnumeratingWithError(fpError(error));
    };
    auto task = [container = container_, context = context_, observer, anchor, fail, invalidated = invalidated_] {
        OperationScope scope(invalidated);
        auto client = api(context);
        if (!client) return fail(client.error());
        // An anchor that is not a decimal number starts from 0, as if nothing had been seen.
        const int64_t since = parseDecimal(anchor).value_or(0);
        auto page = (*client)->changes(since);
        if (!page) return fail(page.error());

        const auto driveRoot = DriveShared::driveRootId();
        // Done before the loop below moves the items; deleted ones and the drive root are noted
        // too.
        if (auto held = context.lock()) {
            for (const auto& item : page->items) held->reportedFiles().note(item);
        }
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
        // Counted now because both lists are moved away before the log line is written.
        const size_t updatedCount = updated.size(), deletedCount = deleted.size();
        if (!updated.empty()) observer->didUpdate(std::move(updated));
        if (!deleted.empty()) observer->didDeleteItemsWithIdentifiers(std::move(deleted));
        DriveShared::log("changes " + std::to_string(since) + " \u2192 " + std::to_string(page->cursor) + ": " +
                         std::to_string(updatedCount) + " updated, " + std::to_string(deletedCount) + " deleted");
        // Set only once the updates and deletions are handed over; a failed request returns
        // earlier and leaves the old cursor in place.
        DriveShared::setSeenCursor(page->cursor);
        // If the host came with "41" and the page ends at 57, it gets "57" as its next anchor, and
        // has_more tells it whether to ask again.
        observer->finishEnumeratingChanges(std::to_string(page->cursor), page->has_more);
    };
    if (!run(std::move(task))) fail(DriveAPIError::notConfigured());
}

void DriveEnumerator::currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) {
    // A fixed anchor is enough here, since enumerateChanges never reads it for these containers.
    if (!isWorkingSet(container_)) return completion(fp::SyncAnchor("0"));
    auto task = [container = container_, context = context_, completion, invalidated = invalidated_] {
        OperationScope scope(invalidated);
        auto client = api(context);
        if (!client) return completion(std::nullopt);
        auto me = (*client)->get<MeResponse>("/me");
        if (!me) return completion(std::nullopt);
        // If the context has gone meanwhile, the client still learns the chunk size from the
        // reply.
        if (auto held = context.lock()) held->noteMe(**client, *me);
        else (*client)->setChunkSize(me->chunk_size);
        completion(std::to_string(me->cursor));
    };
    if (!run(std::move(task))) completion(std::nullopt);
}

}  // namespace wendra
