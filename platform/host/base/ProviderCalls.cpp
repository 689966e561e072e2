/*
 * Turns the provider's callbacks into single results. ListingObserver asks for page after page and
 * passes each batch on, while PageObserver gathers one change page and delivers it whole; both own
 * their enumerator until they finish and invalidate it before reporting. Each BlockingCalls method
 * starts an asynchronous call, shares a Rendezvous with its completion and waits on that, so an
 * answer arriving after the caller gave up still has a place to land.
 */
#include "platform/host/base/ProviderCalls.h"

namespace fp::host {

namespace {

Error noEnumerator(const ItemIdentifier& container) {
    return noSuchItemError("The provider has no enumerator for " + container + ".");
}

// Follows every page of one listing, handing each batch over as it arrives.
class ListingObserver final : public EnumerationObserver, public std::enable_shared_from_this<ListingObserver> {
public:
    ListingObserver(std::shared_ptr<Enumerator> enumerator, ListingBatch batch,
                    std::function<void(std::optional<Error>)> done)
        : enumerator_(std::move(enumerator)), batch_(std::move(batch)), done_(std::move(done)) {}

    void start(Page page) {
        std::shared_ptr<Enumerator> enumerator;
        {
            // Copied under the lock but called without it: a provider may report from inside
            // enumerateItems, and didEnumerate takes this same non-recursive mutex. The copy also
            // keeps the enumerator alive if finish runs meanwhile; after finish it is null and no
            // page is requested.
            MutexLock lock(mutex_);
            enumerator = enumerator_;
        }
        if (enumerator) enumerator->enumerateItems(shared_from_this(), std::move(page));
    }

    void didEnumerate(std::vector<ItemPtr> items) override {
        // Batches are taken one at a time and never after the listing ended.
        MutexLock lock(mutex_);
        if (!done_ || failure_) return;
        // The batch runs with mutex_ held, so it must not call this listing's stop function, which
        // would lock the mutex again. A stop from another thread waits until the batch returns. An
        // error is only noted here; finishEnumeratingUpTo passes it on.
        if (auto taken = batch_(std::move(items)); !taken) failure_ = taken.error();
    }
    void finishEnumeratingUpTo(std::optional<Page> nextPage) override {
        std::optional<Error> failure;
        {
            MutexLock lock(mutex_);
            failure = failure_;
        }
        // A refused batch outranks a next page: with failure set, no further page is asked for and
        // the error goes to finish.
        if (!failure && nextPage && pages_++ < kMaxPages) return start(std::move(*nextPage));
        finish(std::move(failure));
    }
    void finishEnumeratingWithError(Error error) override { finish(std::move(error)); }
    // Reached from the provider's last report and from the stop function, perhaps on two threads
    // at once. Whoever takes done_ under the lock reports; a later call finds the fields empty and
    // does nothing.
    void finish(std::optional<Error> result) {
        std::function<void(std::optional<Error>)> done;
        std::shared_ptr<Enumerator> enumerator;
        {
            MutexLock lock(mutex_);
            done = std::move(done_);
            // A moved-from std::function has an unspecified state, and didEnumerate and a second
            // finish test done_ for emptiness, so it is cleared explicitly.
            done_ = nullptr;
            enumerator = std::move(enumerator_);
            // Frees what the batch captured now, since a stop function still held by the caller
            // keeps this observer alive after the listing ended.
            batch_ = nullptr;
        }
        if (enumerator) enumerator->invalidate();
        if (done) done(std::move(result));
    }

private:
    // A provider that keeps handing out pages is stopped rather than followed forever.
    static constexpr int kMaxPages = 100000;

    Mutex mutex_;  // guards every field but pages_ (only the provider's page chain touches it)
    std::shared_ptr<Enumerator> enumerator_ FP_GUARDED_BY(mutex_);
    ListingBatch batch_ FP_GUARDED_BY(mutex_);
    std::function<void(std::optional<Error>)> done_ FP_GUARDED_BY(mutex_);
    std::optional<Error> failure_ FP_GUARDED_BY(mutex_);
    int pages_ = 0;
};

// Collects one page of changes, which may come in several reports, and joins it with the anchor at
// the end. finish moves the enumerator out, so the two do not keep each other alive if the
// enumerator holds its observer.
class PageObserver final : public ChangeObserver {
public:
    PageObserver(std::shared_ptr<Enumerator> enumerator, std::function<void(Expected<ChangePage>)> done)
        : enumerator_(std::move(enumerator)), done_(std::move(done)) {}

    void didUpdate(std::vector<ItemPtr> items) override {
        MutexLock lock(mutex_);
        for (auto& item : items) page_.updated.push_back(std::move(item));
    }
    void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) override {
        MutexLock lock(mutex_);
        for (auto& id : identifiers) page_.deleted.push_back(std::move(id));
    }
    void finishEnumeratingChanges(SyncAnchor anchor, bool moreComing) override {
        ChangePage page;
        {
            MutexLock lock(mutex_);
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
    Mutex mutex_;  // guards page_ (the provider may report from several threads)
    ChangePage page_ FP_GUARDED_BY(mutex_);
};

}  // namespace

StopListing listContainer(ReplicatedExtension& extension, const ItemIdentifier& container, ListingBatch batch,
                          std::function<void(std::optional<Error>)> done) {
    auto enumerator = extension.enumeratorForContainerItemIdentifier(container);
    if (!enumerator) {
        done(noEnumerator(container));
        return [](Error) {};
    }
    auto observer = std::make_shared<ListingObserver>(std::move(enumerator), std::move(batch), std::move(done));
    observer->start(kInitialPageSortedByName);
    // Capturing the observer keeps the stop function callable after the listing ended, when finish
    // finds nothing left to do. If the provider answers within start, done has run before this
    // returns.
    return [observer](Error error) { observer->finish(std::move(error)); };
}

void changesSince(ReplicatedExtension& extension, const SyncAnchor& anchor, std::function<void(Expected<ChangePage>)> done) {
    auto enumerator = extension.enumeratorForContainerItemIdentifier(kWorkingSetContainerItemIdentifier);
    if (!enumerator) return done(noEnumerator(kWorkingSetContainerItemIdentifier));
    // Copied, not moved, because the next line still calls through enumerator.
    auto observer = std::make_shared<PageObserver>(enumerator, std::move(done));
    enumerator->enumerateChanges(observer, anchor);
}

void currentAnchor(ReplicatedExtension& extension, std::function<void(std::optional<SyncAnchor>)> done) {
    auto enumerator = extension.enumeratorForContainerItemIdentifier(kWorkingSetContainerItemIdentifier);
    if (!enumerator) return done(std::nullopt);
    // The closure holds the enumerator, as nothing else here keeps it alive while the answer is
    // pending.
    enumerator->currentSyncAnchor([enumerator, done = std::move(done)](std::optional<SyncAnchor> anchor) {
        enumerator->invalidate();
        done(std::move(anchor));
    });
}

std::optional<BlockingCalls::ChangeAnswer> BlockingCalls::createItem(ItemPtr item, ItemFields fields,
                                                                   std::optional<std::filesystem::path> contents,
                                                                   std::optional<ContentDigests> digests,
                                                                   const Started& started) {
    auto answer = std::make_shared<Rendezvous<ChangeAnswer>>();
    auto progress = extension_.createItemWithDigests(std::move(item), fields, std::move(contents), std::move(digests), CreateItemOptions(),
                          [answer](ItemPtr created, ItemFields, bool fetch, std::optional<Error> error) {
                              answer->set(ChangeAnswer{std::move(created), fetch, std::move(error)});
                          });
    // Handed over before the wait, which may be long, so the caller can follow the call meanwhile.
    // The answer may already be in by then.
    if (started) started(std::move(progress));
    return answer->wait(abandoned_);
}

std::optional<BlockingCalls::ChangeAnswer> BlockingCalls::modifyItem(ItemPtr item, ItemVersion base, ItemFields fields,
                                                                   std::optional<std::filesystem::path> contents,
                                                                   std::optional<ContentDigests> digests,
                                                                   const Started& started) {
    auto answer = std::make_shared<Rendezvous<ChangeAnswer>>();
    auto progress = extension_.modifyItemWithDigests(std::move(item), std::move(base), fields, std::move(contents), std::move(digests),
                                     ModifyItemOptions(),
                          [answer](ItemPtr modified, ItemFields, bool fetch, std::optional<Error> error) {
                              answer->set(ChangeAnswer{std::move(modified), fetch, std::move(error)});
                          });
    if (started) started(std::move(progress));
    return answer->wait(abandoned_);
}

std::optional<Expected<void>> BlockingCalls::deleteItem(const ItemIdentifier& identifier, ItemVersion base) {
    auto answer = std::make_shared<Rendezvous<Expected<void>>>();
    extension_.deleteItem(identifier, std::move(base), DeleteItemOptions::recursive,
                          [answer](Expected<void> deleted) { answer->set(std::move(deleted)); });
    // Two layers: an absent optional means the wait was abandoned, an Expected holding an error
    // means the provider answered with one.
    return answer->wait(abandoned_);
}

std::optional<Expected<ItemPtr>> BlockingCalls::item(const ItemIdentifier& identifier) {
    auto answer = std::make_shared<Rendezvous<Expected<ItemPtr>>>();
    extension_.itemForIdentifier(identifier, [answer](ItemPtr item, std::optional<Error> error) {
        // An error wins over an item given with it; a null item without an error passes as a
        // success holding null.
        answer->set(error ? Expected<ItemPtr>(std::move(*error)) : Expected<ItemPtr>(std::move(item)));
    });
    return answer->wait(abandoned_);
}

std::optional<Expected<void>> BlockingCalls::list(const ItemIdentifier& container, ListingBatch batch) {
    auto answer = std::make_shared<Rendezvous<Expected<void>>>();
    // The stop function is not kept, so abandoning the wait does not end the listing and batches
    // may still arrive after this returned: batch must own what it uses rather than refer to the
    // caller's frame.
    listContainer(extension_, container, std::move(batch), [answer](std::optional<Error> error) {
        answer->set(error ? Expected<void>(std::move(*error)) : Expected<void>());
    });
    return answer->wait(abandoned_);
}

}  // namespace fp::host
