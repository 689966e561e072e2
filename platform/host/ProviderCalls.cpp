/*
 * Drives a provider's enumerators and turns their callbacks into one call of `done`. listContainer
 * and changesSince wrap the enumerator and `done` in an observer and start it; the observer
 * gathers results under its mutex until the provider reports the end or an error, then invalidates
 * the enumerator and delivers. currentAnchor does those last two steps in a plain callback.
 * Without an enumerator, `done` runs at once on the calling thread.
 */
#include "host/ProviderCalls.h"

namespace fp::host {

namespace {

Error noEnumerator(const ItemIdentifier& container) {
    return noSuchItemError("The provider has no enumerator for " + container + ".");
}

// Collects every page of one listing.
class ListingObserver final : public EnumerationObserver, public std::enable_shared_from_this<ListingObserver> {
public:
    ListingObserver(std::shared_ptr<Enumerator> enumerator, std::function<void(Expected<std::vector<ItemPtr>>)> done)
        : enumerator_(std::move(enumerator)), done_(std::move(done)) {}

    // The observer must already be owned by a shared_ptr. listContainer drops its own reference on
    // return, so the one passed here is what can keep the observer alive.
    void start(Page page) { enumerator_->enumerateItems(shared_from_this(), std::move(page)); }

    void didEnumerate(std::vector<ItemPtr> items) override {
        std::lock_guard lock(mutex_);
        for (auto& item : items) items_.push_back(std::move(item));
    }
    void finishEnumeratingUpTo(std::optional<Page> nextPage) override {
        // pages_ counts follow-up pages, not the first: the test passes for pages_ 0 to 99999, so
        // at most 100001 pages are requested.
        if (nextPage && pages_++ < kMaxPages) return start(std::move(*nextPage));
        std::vector<ItemPtr> items;
        {
            // The lock ends before finish(), so `done` does not run with mutex_ held.
            std::lock_guard lock(mutex_);
            items.swap(items_);
        }
        finish(std::move(items));
    }
    // Items gathered from earlier pages are not delivered: the caller gets the error alone.
    void finishEnumeratingWithError(Error error) override { finish(std::move(error)); }

private:
    // A provider that keeps handing out pages is stopped rather than followed forever.
    static constexpr int kMaxPages = 100000;

    void finish(Expected<std::vector<ItemPtr>> result) {
        // Moving both members out ends the observer's hold on the enumerator, which may itself
        // hold the observer; otherwise such a pair would keep each other alive.
        auto done = std::move(done_);
        auto enumerator = std::move(enumerator_);
        if (enumerator) enumerator->invalidate();
        if (done) done(std::move(result));
    }

    std::shared_ptr<Enumerator> enumerator_;
    std::function<void(Expected<std::vector<ItemPtr>>)> done_;
    std::mutex mutex_;
    std::vector<ItemPtr> items_;
    int pages_ = 0;
};

// Gathers one change page. Unlike ListingObserver it does not ask for more: moreComing goes to the
// caller, who can pass the page's anchor to changesSince for the next one.
class PageObserver final : public ChangeObserver {
public:
    PageObserver(std::shared_ptr<Enumerator> enumerator, std::function<void(Expected<ChangePage>)> done)
        : enumerator_(std::move(enumerator)), done_(std::move(done)) {}

    void didUpdate(std::vector<ItemPtr> items) override {
        std::lock_guard lock(mutex_);
        for (auto& item : items) page_.updated.push_back(std::move(item));
    }
    void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) override {
        std::lock_guard lock(mutex_);
        for (auto& id : identifiers) page_.deleted.push_back(std::move(id));
    }
    void finishEnumeratingChanges(SyncAnchor anchor, bool moreComing) override {
        ChangePage page;
        {
            std::lock_guard lock(mutex_);
            page = std::move(page_);
        }
        page.anchor = std::move(anchor);
        page.moreComing = moreComing;
        finish(std::move(page));
    }
    void finishEnumeratingWithError(Error error) override { finish(std::move(error)); }

private:
    void finish(Expected<ChangePage> result) {
        auto done = std::move(done_);
        auto enumerator = std::move(enumerator_);
        if (enumerator) enumerator->invalidate();
        if (done) done(std::move(result));
    }

    std::shared_ptr<Enumerator> enumerator_;
    std::function<void(Expected<ChangePage>)> done_;
    std::mutex mutex_;
    ChangePage page_;
};

}  // namespace

void listContainer(ReplicatedExtension& extension, const ItemIdentifier& container,
                   std::function<void(Expected<std::vector<ItemPtr>>)> done) {
    auto enumerator = extension.enumeratorForContainerItemIdentifier(container);
    if (!enumerator) return done(noEnumerator(container));
    auto observer = std::make_shared<ListingObserver>(std::move(enumerator), std::move(done));
    observer->start(kInitialPageSortedByName);
}

void changesSince(ReplicatedExtension& extension, const SyncAnchor& anchor, std::function<void(Expected<ChangePage>)> done) {
    auto enumerator = extension.enumeratorForContainerItemIdentifier(kWorkingSetContainerItemIdentifier);
    if (!enumerator) return done(noEnumerator(kWorkingSetContainerItemIdentifier));
    // Copied, not moved, because the next line still calls through the local pointer.
    auto observer = std::make_shared<PageObserver>(enumerator, std::move(done));
    enumerator->enumerateChanges(observer, anchor);
}

void currentAnchor(ReplicatedExtension& extension, std::function<void(std::optional<SyncAnchor>)> done) {
    auto enumerator = extension.enumeratorForContainerItemIdentifier(kWorkingSetContainerItemIdentifier);
    if (!enumerator) return done(std::nullopt);
    // The callback owns a reference to the enumerator, since the local one ends when this function
    // returns.
    enumerator->currentSyncAnchor([enumerator, done = std::move(done)](std::optional<SyncAnchor> anchor) {
        enumerator->invalidate();
        done(std::move(anchor));
    });
}

}  // namespace fp::host
