// The host tests' provider plug-in: serves TestDrive through the provider contract, each
// call answered from a task thread of its own, as a networked provider would.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/platform/host/TestDrive.h"
#include "platform/framework/Enumerator.h"
#include "platform/framework/ItemTemplate.h"
#include "platform/framework/Plugin.h"

// C linkage and default visibility let tests look the symbol up by its plain name. The function's
// static is built once, on first use, even when threads race for it.
extern "C" __attribute__((visibility("default"))) fp::hosttest::TestDrive* test_drive() {
    static fp::hosttest::TestDrive drive;
    return &drive;
}

namespace fp::hosttest {
namespace {

// Turns a copy of a drive entry into the item the host sees. Contents, size and item stay in step
// because callers build them from the same copy.
ItemPtr itemOf(const TestEntry& e) {
    ItemProperties p;
    p.itemIdentifier = e.identifier;
    p.parentItemIdentifier = e.parent;
    p.filename = e.name;
    p.contentType = e.folder ? UTType::folder() : UTType::data();
    p.capabilities = ItemCapabilities(e.capabilities);
    // The first part follows the contents, the second the name and place: a.txt in folder-1,
    // edited once, gives "2" and "a.txt|folder-1". A rename alters only the second part, and a
    // change of capabilities neither.
    p.itemVersion = ItemVersion{e.folder ? "folder" : std::to_string(e.version), e.name + "|" + e.parent};
    if (!e.folder) p.documentSize = e.size();
    // Moves on by one second with each edit, so the date is the same in every run and still
    // differs between versions.
    p.contentModificationDate = Date(std::chrono::seconds(1714557600 + e.version));
    return ItemTemplate::make(std::move(p));
}

Error offlineError() { return serverUnreachableError("The test drive is offline."); }

// Runs each task on its own thread; joins them all on destruction.
class Tasks {
public:
    ~Tasks() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            // The threads are taken out under the lock but joined outside it, so a task that calls
            // run() meanwhile cannot block the join.
            threads.swap(threads_);
        }
        // The last owner may be one of the tasks themselves (an enumerator released there).
        for (auto& t : threads) {
            // A thread that joins itself gets a deadlock error, so it is let go and finishes
            // alone.
            if (t.get_id() == std::this_thread::get_id()) t.detach();
            else t.join();
        }
    }
    void run(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        // Finished threads stay in the list until destruction; nothing collects them earlier.
        threads_.emplace_back(std::move(task));
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// Reads the shared drive from task threads. Tasks capture copies and shared pointers instead of
// `this`, so the enumerator may be released while one of them still runs.
class TestEnumerator final : public Enumerator {
public:
    TestEnumerator(std::string container, std::shared_ptr<Tasks> tasks) : container_(std::move(container)), tasks_(std::move(tasks)) {}

    void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page) override {
        tasks_->run([container = container_, observer] {
            TestDrive& drive = *test_drive();
            // Counted before the offline check, so listings that fail are counted as well.
            drive.countListing();
            if (drive.offline()) return observer->finishEnumeratingWithError(offlineError());
            // Lists nothing for the working set; its contents reach the host through
            // enumerateChanges() alone.
            if (container == kWorkingSetContainerItemIdentifier) {
                observer->didEnumerate({});
                return observer->finishEnumeratingUpTo(std::nullopt);
            }
            // The root has no entry of its own in the drive, so looking it up would wrongly report
            // it missing.
            if (container != kRoot) {
                auto self = drive.entry(container);
                if (!self || !self->folder) return observer->finishEnumeratingWithError(noSuchItemError());
            }
            std::vector<ItemPtr> items;
            // Children come in the order of their ids as text, so file-10 precedes file-2.
            for (const auto& e : drive.children(container)) items.push_back(itemOf(e));
            // Two pages when there is more than one item, to exercise paging.
            if (items.size() > 1) {
                // Five items go out as two and then three. A single item skips this step, and an
                // empty folder still gets one call with an empty list.
                std::vector<ItemPtr> first(items.begin(), items.begin() + static_cast<long>(items.size() / 2));
                observer->didEnumerate(std::move(first));
                items.erase(items.begin(), items.begin() + static_cast<long>(items.size() / 2));
            }
            observer->didEnumerate(std::move(items));
            observer->finishEnumeratingUpTo(std::nullopt);
        });
    }

    void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) override {
        // Changes are kept for the drive as a whole, so other containers get their anchor back
        // unchanged, at once and on the caller's thread.
        if (container_ != kWorkingSetContainerItemIdentifier) return observer->finishEnumeratingChanges(anchor, false);
        tasks_->run([observer, anchor] {
            TestDrive& drive = *test_drive();
            if (drive.offline()) return observer->finishEnumeratingWithError(offlineError());
            // Stays 0 when the anchor is not a number. Change numbers start at 101, so the host is
            // then told of every item and tombstone.
            int64_t since = 0;
            std::from_chars(anchor.data(), anchor.data() + anchor.size(), since);
            auto page = drive.changesSince(since);
            std::vector<ItemPtr> updated;
            for (const auto& e : page.updated) updated.push_back(itemOf(e));
            if (!updated.empty()) observer->didUpdate(std::move(updated));
            if (!page.deleted.empty()) observer->didDeleteItemsWithIdentifiers(page.deleted);
            // The page's cursor becomes the next anchor, and `more` tells the host to ask again
            // from there.
            observer->finishEnumeratingChanges(std::to_string(page.cursor), page.more);
        });
    }

    void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) override {
        tasks_->run([completion = std::move(completion)] {
            TestDrive& drive = *test_drive();
            // No anchor while offline, which keeps the caller from taking a position that the
            // drive did not confirm.
            if (drive.offline()) return completion(std::nullopt);
            completion(std::to_string(drive.cursor()));
        });
    }

    void invalidate() override {}

private:
    std::string container_;
    std::shared_ptr<Tasks> tasks_;
};

// Answers lookups, listings and fetches from the drive on task threads and refuses writes at once.
// A fetch has a cancel flag of its own; plain fetches also look at a flag shared by the whole
// extension, set at shutdown.
class TestExtension final : public ReplicatedExtension {
public:
    explicit TestExtension(Domain domain) : domain_(std::move(domain)) {}
    ~TestExtension() override {
        // Held fetches are released so that their threads can be joined.
        shuttingDown_->store(true);
        // The flag is set first, so a fetch woken here sees it and reports a cancellation instead
        // of going on. This body runs before tasks_ is destroyed, so the join does not wait for a
        // held fetch.
        test_drive()->holdFetches(false);
    }

    void invalidate() override {}

    std::shared_ptr<Progress> itemForIdentifier(const ItemIdentifier& identifier, ItemCompletion completion) override {
        auto progress = Progress::make(1);
        // Does not look at the offline switch, so single items can be looked up during an outage.
        tasks_->run([identifier, completion = std::move(completion)] {
            auto e = test_drive()->entry(identifier);
            if (!e) return completion(nullptr, noSuchItemError());
            completion(itemOf(*e), std::nullopt);
        });
        return progress;
    }

    std::shared_ptr<Enumerator> enumeratorForContainerItemIdentifier(const ItemIdentifier& container) override {
        // Sharing tasks_ means that an enumerator outliving the extension keeps the threads' owner
        // alive.
        return std::make_shared<TestEnumerator>(container, tasks_);
    }

    std::shared_ptr<Progress> fetchContents(const ItemIdentifier& identifier, std::optional<ItemVersion>,
                                            FetchContentsCompletion completion) override {
        auto progress = Progress::make(100);
        // A copy of the shared pointer, so the task can read the flag without touching the
        // extension. `mine` belongs to this one fetch.
        auto cancelled = shuttingDown_;
        auto mine = std::make_shared<std::atomic<bool>>(false);
        progress->setCancellationHandler([mine] {
            // Stored before wake(), or the woken task would find the flag unset and sleep again.
            mine->store(true);
            test_drive()->wake();
        });
        tasks_->run([identifier, completion = std::move(completion), cancelled, mine] {
            TestDrive& drive = *test_drive();
            // Counted before the wait, so a test can tell that a held fetch has begun.
            drive.countFetch();
            // The wait watches only this fetch's flag. Shutdown shows up as a lifted hold, hence
            // the second check.
            if (!drive.waitForFetchRelease(*mine) || cancelled->load())
                return completion(std::nullopt, nullptr, userCancelledError());
            // Checked after the wait, so an outage or removal that happens while the fetch is held
            // decides its result.
            if (drive.offline()) return completion(std::nullopt, nullptr, offlineError());
            auto e = drive.entry(identifier);
            if (!e || e->folder) return completion(std::nullopt, nullptr, noSuchItemError());
            static std::atomic<int> counter{0};
            // The process id keeps plug-ins in different processes apart, and the counter keeps
            // fetches in one process apart.
            const std::string path = "/tmp/fp-test-fetch-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
            {
                std::ofstream out(path, std::ios::binary | std::ios::trunc);
                if (e->generatedSize >= 0) {
                    std::string block(1 << 20, '\0');
                    // One block of 1 MiB is filled again and again, so a large file needs little
                    // memory. A file of 2.5 MiB takes two full rounds and one of half a block.
                    for (int64_t offset = 0; offset < e->generatedSize; offset += static_cast<int64_t>(block.size())) {
                        const int64_t n = std::min<int64_t>(static_cast<int64_t>(block.size()), e->generatedSize - offset);
                        for (int64_t i = 0; i < n; ++i) block[static_cast<size_t>(i)] = generatedByte(offset + i);
                        out.write(block.data(), n);
                    }
                } else {
                    out << e->content;
                }
            }
            // The inner scope has closed the stream by now, so the receiver finds every byte in
            // the file. The path is passed on and not removed here.
            completion(std::filesystem::path(path), itemOf(*e), std::nullopt);
        });
        return progress;
    }

    std::shared_ptr<Progress> fetchContentsObserved(const ItemIdentifier& identifier, std::optional<ItemVersion> version,
                                                    std::shared_ptr<FetchObserver> observer,
                                                    FetchContentsCompletion completion) override {
        // Read when the call comes in: switching streaming on later does not affect a fetch
        // already started.
        const auto streaming = test_drive()->streaming();
        if (!streaming) return fetchContents(identifier, std::move(version), std::move(completion));
        auto progress = Progress::make(100);
        auto mine = std::make_shared<std::atomic<bool>>(false);
        progress->setCancellationHandler([mine] {
            mine->store(true);
            test_drive()->wake();
        });
        // This path looks at neither holdFetches() nor setOffline(); tests steer it with
        // releaseTails(), `corrupt` and cancellation.
        tasks_->run([identifier, observer, completion = std::move(completion), mine, streaming = *streaming] {
            TestDrive& drive = *test_drive();
            drive.countFetch();
            auto e = drive.entry(identifier);
            if (!e || e->folder) return completion(std::nullopt, nullptr, noSuchItemError());
            // The whole contents are taken before the wait, so an edit made while the tail is held
            // cannot mix two versions in one file.
            std::string bytes = e->content;
            if (e->generatedSize >= 0) {
                bytes.resize(static_cast<size_t>(e->generatedSize));
                for (int64_t i = 0; i < e->generatedSize; ++i) bytes[static_cast<size_t>(i)] = generatedByte(i);
            }
            static std::atomic<int> counter{0};
            const std::string path = "/tmp/fp-test-stream-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            // Closes and removes the partial file before completing, so the host learns of the
            // failure only once the file is gone.
            const auto fail = [&](Error error) {
                out.close();
                std::filesystem::remove(path);
                completion(std::nullopt, nullptr, std::move(error));
            };
            // The stream has already created the file, so the observer is given a path that
            // exists, though still empty.
            observer->arriving(path, itemOf(*e));
            // Limited to the file's size: 10 head bytes of a 4-byte file give 4, and the tail is
            // then empty.
            const auto head = static_cast<size_t>(std::min<int64_t>(streaming.headBytes, static_cast<int64_t>(bytes.size())));
            // Flushed before written() is called; otherwise the host could look for bytes still
            // sitting in the stream's buffer.
            if (!out.write(bytes.data(), static_cast<std::streamsize>(head)).flush()) return fail(fileWriteUnknownError("write"));
            observer->written(static_cast<int64_t>(head));
            if (!drive.waitForTailRelease(*mine)) return fail(userCancelledError());
            if (!out.write(bytes.data() + head, static_cast<std::streamsize>(bytes.size() - head)).flush())
                return fail(fileWriteUnknownError("write"));
            // The count is a total, not a step: a head of 3 in a file of 10 bytes reports 3 and
            // then 10.
            observer->written(static_cast<int64_t>(bytes.size()));
            // Fails only after all bytes were reported, so the host may already have served them
            // when the error comes.
            if (streaming.corrupt) return fail(serverUnreachableError("The contents do not match their fingerprint."));
            out.close();
            completion(std::filesystem::path(path), itemOf(*e), std::nullopt);
        });
        return progress;
    }

    std::shared_ptr<Progress> createItem(ItemPtr, ItemFields, std::optional<std::filesystem::path>, CreateItemOptions,
                                         ItemChangeCompletion completion) override {
        // Runs on the caller's thread before the Progress is returned, so a caller cannot count on
        // having it when its completion runs.
        completion(nullptr, ItemFields(), false, fileWriteNoPermissionError("The test drive is read-only."));
        return Progress::make(1);
    }

    std::shared_ptr<Progress> modifyItem(ItemPtr, ItemVersion, ItemFields, std::optional<std::filesystem::path>,
                                         ModifyItemOptions, ItemChangeCompletion completion) override {
        completion(nullptr, ItemFields(), false, fileWriteNoPermissionError("The test drive is read-only."));
        return Progress::make(1);
    }

    std::shared_ptr<Progress> deleteItem(const ItemIdentifier&, ItemVersion, DeleteItemOptions,
                                         ErrorCompletion completion) override {
        completion(fileWriteNoPermissionError("The test drive is read-only."));
        return Progress::make(1);
    }

private:
    Domain domain_;
    // Owned together with the enumerators; the threads are joined when the last owner goes, which
    // may be after the extension itself.
    std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
    std::shared_ptr<std::atomic<bool>> shuttingDown_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace
}  // namespace fp::hosttest

FP_EXPORT_EXTENSION(fp::hosttest::TestExtension)
