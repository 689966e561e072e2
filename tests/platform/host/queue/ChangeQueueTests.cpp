// The change queue against a provider stand-in that keeps files in memory and answers every
// change from a thread of its own, some with errors from a script: retries and their backoff,
// the answers to refusals, a replica that cannot record an answer, and writers racing the queue.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/framework/ItemTemplate.h"
#include "platform/host/queue/ChangeQueue.h"
#include "platform/host/mount/ItemState.h"
#include "tests/support/Eventually.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace fp::host {
namespace {

using wendra::test::contents;
using wendra::test::eventually;

// Files in memory; the errors given to `answerWith` answer the next creations and
// modifications, in order; then the first `failures` changes are answered "server
// unreachable", and so is every creation of a file named `unreachableFor` (a server failing
// only those uploads); a new file named in `answerAs` is answered with that identifier
// (overwriting whatever had it). While `holding`, calls wait for release(); each call is
// named (the file name of a creation or modification, "delete " + identifier) and what was out
// when it came is recorded.
class MemoryProvider final : public ReplicatedExtension {
public:
    ~MemoryProvider() override {
        std::vector<std::thread> running;
        {
            std::lock_guard lock(mutex_);
            running.swap(threads_);
        }
        for (auto& t : running) t.join();
    }

    std::atomic<int> failures{0};
    std::atomic<int> calls{0};
    std::string unreachableFor;  // set before the queue starts

    int creationsOf(const std::string& name) {
        std::lock_guard lock(mutex_);
        return creations_[name];
    }

    void answerAs(const std::string& filename, const std::string& identifier) {
        std::lock_guard lock(mutex_);
        answerAs_[filename] = identifier;
    }

    void answerWith(std::vector<Error> errors) {
        std::lock_guard lock(mutex_);
        script_.insert(script_.end(), errors.begin(), errors.end());
    }

    std::map<std::string, std::string> files() {
        std::lock_guard lock(mutex_);
        return files_;
    }
    // The provider's name of each file, by identifier.
    std::map<std::string, std::string> names() {
        std::lock_guard lock(mutex_);
        return names_;
    }

    // Calls waiting for release(), by name.
    std::set<std::string> held() {
        std::lock_guard lock(mutex_);
        std::set<std::string> names;
        for (const auto& [name, answer] : held_) names.insert(name);
        return names;
    }
    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    // Answers what is held, and from now on every call at once.
    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        for (auto& [name, answer] : held_) threads_.emplace_back(std::move(answer));
        held_.clear();
    }
    // What was out (called, not answered) when the call named `name` came.
    std::set<std::string> outWhenCalled(const std::string& name) {
        std::lock_guard lock(mutex_);
        return outAtCall_[name];
    }
    size_t mostOut() {
        std::lock_guard lock(mutex_);
        return mostOut_;
    }

    void invalidate() override {}
    std::shared_ptr<Progress> itemForIdentifier(const ItemIdentifier&, ItemCompletion done) override {
        done(nullptr, noSuchItemError());
        return Progress::make(1);
    }
    std::shared_ptr<Enumerator> enumeratorForContainerItemIdentifier(const ItemIdentifier&) override { return nullptr; }
    std::shared_ptr<Progress> fetchContents(const ItemIdentifier&, std::optional<ItemVersion>,
                                            FetchContentsCompletion done) override {
        done(std::nullopt, nullptr, noSuchItemError());
        return Progress::make(1);
    }
    std::shared_ptr<Progress> createItem(ItemPtr item, ItemFields, std::optional<std::filesystem::path> contents,
                                         CreateItemOptions, ItemChangeCompletion done) override {
        later(item->filename(), [this, item, contents, done] {
            {
                std::lock_guard lock(mutex_);
                ++creations_[item->filename()];
            }
            if (auto error = scripted()) return done(nullptr, ItemFields(), false, std::move(*error));
            if (item->filename() == unreachableFor) return done(nullptr, ItemFields(), false, serverUnreachableError());
            if (failures.fetch_sub(1) > 0) return done(nullptr, ItemFields(), false, serverUnreachableError());
            std::string identifier;
            {
                std::lock_guard lock(mutex_);
                auto named = answerAs_.find(item->filename());
                identifier = named != answerAs_.end() ? named->second : "f" + std::to_string(next_++);
            }
            store(identifier, item->filename(), contents);
            done(itemFor(identifier, *item, 1), ItemFields(), false, std::nullopt);
        });
        return Progress::make(1);
    }
    std::shared_ptr<Progress> modifyItem(ItemPtr item, ItemVersion base, ItemFields, std::optional<std::filesystem::path> contents,
                                         ModifyItemOptions, ItemChangeCompletion done) override {
        later(item->filename(), [this, item, base, contents, done] {
            if (auto error = scripted()) return done(nullptr, ItemFields(), false, std::move(*error));
            if (failures.fetch_sub(1) > 0) return done(nullptr, ItemFields(), false, serverUnreachableError());
            store(item->itemIdentifier(), item->filename(), contents);
            done(itemFor(item->itemIdentifier(), *item, std::stoll(base.contentVersion) + 1), ItemFields(), false, std::nullopt);
        });
        return Progress::make(1);
    }
    std::shared_ptr<Progress> deleteItem(const ItemIdentifier& identifier, ItemVersion, DeleteItemOptions,
                                         ErrorCompletion done) override {
        later("delete " + identifier, [this, identifier, done] {
            std::lock_guard lock(mutex_);
            files_.erase(identifier);
            done({});
        });
        return Progress::make(1);
    }

private:
    void later(const std::string& name, std::function<void()> answer) {
        ++calls;
        std::lock_guard lock(mutex_);
        outAtCall_[name] = out_;
        out_.insert(name);
        mostOut_ = std::max(mostOut_, out_.size());
        auto answered = [this, name, answer = std::move(answer)] {
            {
                std::lock_guard lock(mutex_);
                out_.erase(name);
            }
            answer();
        };
        if (holding_) held_.emplace_back(name, std::move(answered));
        else threads_.emplace_back(std::move(answered));
    }
    std::optional<Error> scripted() {
        std::lock_guard lock(mutex_);
        if (script_.empty()) return std::nullopt;
        Error error = std::move(script_.front());
        script_.pop_front();
        return error;
    }
    void store(const std::string& identifier, const std::string& filename,
               const std::optional<std::filesystem::path>& contents) {
        const std::string bytes = contents ? wendra::test::contents(*contents) : std::string();
        std::lock_guard lock(mutex_);
        files_[identifier] = bytes;
        names_[identifier] = filename;
    }
    static ItemPtr itemFor(const std::string& identifier, const Item& from, int64_t version) {
        const auto type = from.contentType();
        return ItemTemplate::make({.itemIdentifier = identifier, .parentItemIdentifier = from.parentItemIdentifier(),
                                   .filename = from.filename(),
                                   .contentType = type && type->conforms(UTType::folder()) ? UTType::folder() : UTType::data(),
                                   .capabilities = ItemCapabilities(47),
                                   .itemVersion = {std::to_string(version), from.filename()}});
    }

    std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::map<std::string, std::string> files_;
    std::map<std::string, std::string> names_;
    std::deque<Error> script_;
    std::map<std::string, int> creations_;
    std::map<std::string, std::string> answerAs_;
    int next_ = 1;
    bool holding_ = false;
    std::vector<std::pair<std::string, std::function<void()>>> held_;
    std::set<std::string> out_;
    std::map<std::string, std::set<std::string>> outAtCall_;
    size_t mostOut_ = 0;
};

// Lets every change go; with `feedTo`, each change is followed by a change page that reaches
// the provider, as the feed does when only uploads fail.
class OpenGate final : public MutationGate {
public:
    std::atomic<ChangeQueue*> feedTo{nullptr};
    bool beginMutation(const MutationScope&) override { return true; }
    void endMutation(bool, const std::vector<std::string>&) override {
        if (auto* queue = feedTo.load()) queue->providerReachable();
    }
    void applyDelta(ReplicaDelta&&) override {}
};

// Wall time moves only when a test moves it; spans (the quiet period, the stop) pass as they do.
class ManualClock final : public HostClock {
public:
    std::atomic<int64_t> wallMs{1'800'000'000'000};
    WallTime wallNow() const override { return WallTime(std::chrono::milliseconds(wallMs.load())); }
    SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
};

// What the queue told the user.
class ToldNotices final : public Notices {
public:
    void tell(Notice notice) override {
        std::lock_guard lock(mutex_);
        told_.push_back(std::move(notice));
    }
    std::vector<Notice> told() {
        std::lock_guard lock(mutex_);
        return told_;
    }

private:
    std::mutex mutex_;
    std::vector<Notice> told_;  // guarded by mutex_
};

class ChangeQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = Replica::open(dir / "replica.sqlite", "Drive");
        ASSERT_TRUE(r.ok());
        replica = std::move(*r);
        auto c = ContentCache::open(dir / "contents", *replica, int64_t{1} << 30);
        ASSERT_TRUE(c.ok());
        cache = std::move(*c);
    }
    void TearDown() override {
        gate.feedTo = nullptr;
        if (queue) queue->stop();
    }
    void start(QueueOptions options, std::shared_ptr<const HostClock> clock = HostClock::system()) {
        queue = ChangeQueue::create("test", provider, replica, cache, gate,
                                    QueuePaths{dir / "refused", dir / "status.json"}, options, std::move(clock), notices);
        queue->start();
    }

    // What the mount does for open(O_TRUNC), write and close.
    void write(int64_t localId, const std::string& bytes) {
        const bool beingSent = queue->beginWriting(localId);
        ASSERT_EQ(replica->contentsChanging(localId, 1, 0).error, 0);
        const int fd = cache->openWritable(localId, true, beingSent);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ASSERT_TRUE(replica->contentsWritten(localId, static_cast<int64_t>(bytes.size()), 1, queue->readyAfterWriteMs(localId)).ok());
        ::close(fd);
        cache->release(localId);
        queue->endWriting(localId);
    }
    int64_t newFile(const std::string& name, const std::string& bytes, int64_t parentId = kRootLocalId) {
        ReplicaDelta delta;
        // Held back until its writer is done, as the mount does.
        auto created = replica->createLocal(parentId, name, false, 1, std::numeric_limits<int64_t>::max(), delta);
        EXPECT_EQ(created.error, 0);
        if (!created.node) return 0;
        write(created.node->localId, bytes);
        return created.node->localId;
    }

    bool sent(int64_t localId) {
        const auto node = replica->node(localId);
        return node && node->identifier;
    }

    // Moves the queue's clock to when `localId`'s change may go again, and wakes the queue.
    void untilReady(int64_t localId) {
        const auto change = replica->pendingChange(localId);
        ASSERT_TRUE(change);
        clock->wallMs = change->readyAtMs;
        queue->wake();
    }

    wendra::test::TempDir temp{"fp-queue"};
    const std::filesystem::path dir = temp.path();
    // The queue's clock, when a test drives it.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<ToldNotices> notices = std::make_shared<ToldNotices>();
    std::shared_ptr<Replica> replica;
    std::shared_ptr<ContentCache> cache;
    MemoryProvider provider;
    OpenGate gate;
    std::shared_ptr<ChangeQueue> queue;
};

TEST_F(ChangeQueueTest, AnUnreachableProviderIsAskedAgainUntilItTakesTheChange) {
    provider.failures = 3;
    start({.quietPeriod = std::chrono::milliseconds(10), .firstRetry = std::chrono::milliseconds(20),
           .maxRetry = std::chrono::milliseconds(80)});
    const int64_t local = newFile("a.txt", "hello");
    queue->wake();
    ASSERT_TRUE(eventually([&] { return queue->idle(); }));
    EXPECT_EQ(provider.calls, 4);
    const auto node = replica->node(local);
    ASSERT_TRUE(node && node->identifier);
    EXPECT_EQ(provider.files()[*node->identifier], "hello");
    EXPECT_EQ(replica->queueStatus().pending, 0);
    EXPECT_TRUE(eventually([&] { return contents(dir / "status.json").find("\"pending\":0") != std::string::npos; }))
        << contents(dir / "status.json");
}

TEST_F(ChangeQueueTest, AChangeFeedThatReachesTheProviderEndsTheBackoff) {
    provider.failures = 1;
    start({.quietPeriod = std::chrono::milliseconds(10), .firstRetry = std::chrono::minutes(10),
           .maxRetry = std::chrono::minutes(10)});
    newFile("a.txt", "hello");
    queue->wake();
    ASSERT_TRUE(eventually([&] { return provider.calls == 1; }));
    ASSERT_TRUE(eventually([&] { return contents(dir / "status.json").find("retryInSeconds") != std::string::npos; }));
    queue->providerReachable();
    EXPECT_TRUE(eventually([&] { return queue->idle(); }, std::chrono::seconds(10)));
}

TEST_F(ChangeQueueTest, AnUploadThatKeepsFailingBacksOffAloneWhileOthersGoOut) {
    provider.unreachableFor = "stuck.txt";
    // One out at a time, so that the feed page after the other file always follows the failure.
    start({.quietPeriod = std::chrono::milliseconds(10), .firstRetry = std::chrono::seconds(1),
           .maxRetry = std::chrono::seconds(60), .maxInFlight = 1},
          clock);
    gate.feedTo = queue.get();
    const int64_t stuck = newFile("stuck.txt", "stuck");
    const int64_t other = newFile("other.txt", "other");
    queue->wake();
    // The file behind it goes out; the feed pages that reach the provider meanwhile retry the
    // failing one once, then no more: its failure is its own.
    ASSERT_TRUE(eventually([&] { return sent(other); }));
    EXPECT_EQ(provider.creationsOf("stuck.txt"), 2);
    // Each further attempt waits its own backoff: doubled, capped, from the upper half.
    for (int attempts = 2; attempts < 12; ++attempts) {
        const auto change = replica->pendingChange(stuck);
        ASSERT_TRUE(change);
        ASSERT_EQ(change->attempts, attempts);
        const int64_t full = std::min<int64_t>(60000, int64_t{1000} << (attempts - 1));
        const int64_t wait = change->readyAtMs - clock->wallMs;
        EXPECT_GE(wait, full / 2) << attempts;
        EXPECT_LE(wait, full) << attempts;
        clock->wallMs = change->readyAtMs;
        queue->wake();
        ASSERT_TRUE(eventually([&] {
            const auto c = replica->pendingChange(stuck);
            return c && c->attempts == attempts + 1 && c->readyAtMs > clock->wallMs;
        }));
    }
    // Nothing else was sent of it: a file made now goes out past it, after those attempts only.
    const int64_t last = newFile("last.txt", "last");
    queue->wake();
    ASSERT_TRUE(eventually([&] { return sent(last); }));
    EXPECT_EQ(provider.creationsOf("stuck.txt"), 12);
    EXPECT_FALSE(sent(stuck));
}

TEST_F(ChangeQueueTest, WritersRacingTheQueueLoseNoBytes) {
    provider.failures = 2;
    start({.quietPeriod = std::chrono::milliseconds(5), .firstRetry = std::chrono::milliseconds(5),
           .maxRetry = std::chrono::milliseconds(20)});
    constexpr int kWriters = 4;
    constexpr int kFiles = 12;
    std::vector<std::vector<int64_t>> made(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kFiles; ++i) {
                const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i) + ".txt";
                made[w].push_back(newFile(name, name + " first\n"));
                queue->wake();
                // Rewrite an earlier file, possibly while it is being sent.
                const int64_t again = made[w][static_cast<size_t>(i) / 2];
                write(again, "rewritten by " + std::to_string(w) + " at " + std::to_string(i) + "\n");
            }
        });
    }
    for (auto& t : writers) t.join();
    queue->wake();
    ASSERT_TRUE(eventually([&] { return queue->idle(); }));
    const auto files = provider.files();
    for (const auto& ids : made) {
        for (int64_t id : ids) {
            const auto node = replica->node(id);
            ASSERT_TRUE(node && node->identifier) << id;
            EXPECT_EQ(files.at(*node->identifier), contents(cache->pathOf(id))) << node->filename;
        }
    }
}

// The host died while a new file was written: its bytes are in the cache, the replica never
// heard their size. The queue learns it from the cached file before sending anything.
TEST_F(ChangeQueueTest, TheSizeOfAFileWhoseWriterDiedIsRecoveredOnStart) {
    ReplicaDelta delta;
    const auto created = replica->createLocal(kRootLocalId, "draft.txt", false, 1, std::numeric_limits<int64_t>::max(), delta);
    ASSERT_EQ(created.error, 0);
    const int64_t draft = created.node->localId;
    ASSERT_EQ(replica->contentsChanging(draft, 1, std::numeric_limits<int64_t>::max()).error, 0);
    const int fd = cache->openWritable(draft, true, false);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "unsent bytes", 12), 12);
    ::close(fd);
    cache->release(draft);
    ASSERT_EQ(replica->node(draft)->size.value_or(0), 0);

    // Every attempt fails: what the node says comes from the recovery alone.
    constexpr int kFailures = 1000;
    provider.failures = kFailures;
    start({.quietPeriod = std::chrono::milliseconds(5), .firstRetry = std::chrono::milliseconds(5),
           .maxRetry = std::chrono::milliseconds(20)});
    ASSERT_TRUE(eventually([&] { return provider.failures.load() < kFailures; }));
    EXPECT_EQ(replica->node(draft)->size, 12);
}

// The provider answers a new file with the identifier of a file whose edit has not gone yet
// (this one even writes the new file's bytes over it): the answer is not taken, the edit
// still reaches its file, and the new file keeps its bytes here, parked once tried enough.
TEST_F(ChangeQueueTest, AnAnswerNamingAnEditedFileLosesNeitherEdit) {
    start({.quietPeriod = std::chrono::milliseconds(5), .firstRetry = std::chrono::milliseconds(5),
           .maxRetry = std::chrono::milliseconds(20)});
    const int64_t doc = newFile("doc.txt", "first");
    queue->wake();
    ASSERT_TRUE(eventually([&] { return queue->idle(); }));
    const std::string docIdentifier = replica->node(doc)->identifier.value_or("");
    ASSERT_FALSE(docIdentifier.empty());

    // Edited, and still open, while another new file goes out.
    ASSERT_FALSE(queue->beginWriting(doc));
    ASSERT_EQ(replica->contentsChanging(doc, 1, 0).error, 0);
    const int fd = cache->openWritable(doc, true, false);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "my edit", 7), 7);
    ASSERT_TRUE(replica->contentsWritten(doc, 7, 1, 0).ok());
    ::close(fd);
    cache->release(doc);
    provider.answerAs("other.txt", docIdentifier);
    const int64_t other = newFile("other.txt", "other bytes");
    queue->wake();
    ASSERT_TRUE(eventually([&] { return replica->queueStatus().parked == 1; }));
    queue->endWriting(doc);
    ASSERT_TRUE(eventually([&] { return queue->idle(); }));

    EXPECT_EQ(provider.files()[docIdentifier], "my edit");
    EXPECT_EQ(replica->nodeByIdentifier(docIdentifier)->localId, doc);
    ASSERT_TRUE(replica->node(other));
    EXPECT_FALSE(replica->node(other)->identifier);
    EXPECT_EQ(contents(cache->pathOf(other)), "other bytes");
}

constexpr QueueOptions kQuick{.quietPeriod = std::chrono::milliseconds(5), .firstRetry = std::chrono::milliseconds(5),
                              .maxRetry = std::chrono::milliseconds(20)};

// The name and the provider's name for a copy are both taken: the new file goes out under a
// free name instead, its bytes unchanged.
TEST_F(ChangeQueueTest, ANewFileWhoseNameIsTakenGoesOutUnderAFreeName) {
    provider.answerWith({filenameCollisionError()});
    start(kQuick);
    const int64_t local = newFile("notes.txt", "hello");
    queue->wake();
    ASSERT_TRUE(eventually([&] { return queue->idle(); }));
    const auto node = replica->node(local);
    ASSERT_TRUE(node && node->identifier);
    EXPECT_EQ(node->displayName, "notes (2).txt");
    EXPECT_EQ(provider.names()[*node->identifier], "notes (2).txt");
    EXPECT_EQ(provider.files()[*node->identifier], "hello");
    EXPECT_EQ(provider.creationsOf("notes.txt"), 1);
}

// Changed elsewhere, and the name for a conflicted copy is taken too: the local edit goes
// out as a new file beside the item.
TEST_F(ChangeQueueTest, AnEditWhoseConflictedCopyNameIsTakenBecomesANewFileBesideIt) {
    start(kQuick);
    const int64_t doc = newFile("doc.txt", "first");
    queue->wake();
    ASSERT_TRUE(eventually([&] { return queue->idle(); }));
    const std::string docIdentifier = replica->node(doc)->identifier.value_or("");
    ASSERT_FALSE(docIdentifier.empty());

    provider.answerWith({filenameCollisionError()});
    write(doc, "my edit");
    queue->wake();
    ASSERT_TRUE(eventually([&] {
        const auto copy = replica->child(kRootLocalId, "doc (2).txt");
        return copy && copy->identifier && queue->idle();
    }));
    const auto copy = replica->child(kRootLocalId, "doc (2).txt");
    EXPECT_EQ(provider.files()[*copy->identifier], "my edit");
    EXPECT_EQ(provider.names()[*copy->identifier], "doc (2).txt");
    EXPECT_EQ(provider.files()[docIdentifier], "first");
    EXPECT_EQ(contents(cache->pathOf(copy->localId)), "my edit");
    EXPECT_FALSE(replica->pendingChange(doc));
    EXPECT_EQ(notices->told(), (std::vector<Notice>{{NoticeKind::conflictKept, "doc.txt", "doc (2).txt"}}));
    // The desktop shows the copy as a conflict once it has landed too, the original as in
    // step, and the copy as the user's own file once they rename it.
    EXPECT_EQ(stateOf(*copy, *replica, *queue).state, SyncState::conflict);
    EXPECT_EQ(stateOf(*replica->node(doc), *replica, *queue).state, SyncState::cloudOnly);
    ReplicaDelta delta;
    ASSERT_EQ(replica->renameLocal(copy->localId, kRootLocalId, "doc mine.txt", true, delta).error, 0);
    EXPECT_EQ(stateOf(*replica->node(copy->localId), *replica, *queue).state, SyncState::waiting);
    queue->wake();
    ASSERT_TRUE(eventually([&] { return queue->idle(); }));
    EXPECT_NE(stateOf(*replica->node(copy->localId), *replica, *queue).state, SyncState::conflict);
}

// A generic write failure is retried, each time after its backoff; the fifth parks the
// change, which then waits (shown in the status) while the queue goes on past it.
TEST_F(ChangeQueueTest, AChangeFailingFiveTimesIsParked) {
    provider.answerWith(std::vector<Error>(5, fileWriteUnknownError()));
    start(kQuick, clock);
    const int64_t stuck = newFile("stuck.txt", "stuck");
    queue->wake();
    for (int attempts = 1; attempts < 5; ++attempts) {
        // Held back: its failure is recorded, then its backoff.
        ASSERT_TRUE(eventually([&] {
            const auto c = replica->pendingChange(stuck);
            return c && c->attempts == attempts && c->readyAtMs > clock->wallMs;
        }));
        EXPECT_FALSE(replica->pendingChange(stuck)->parked) << attempts;
        untilReady(stuck);
    }
    ASSERT_TRUE(eventually([&] {
        const auto c = replica->pendingChange(stuck);
        return c && c->parked;
    }));
    EXPECT_EQ(replica->pendingChange(stuck)->attempts, 5);
    clock->wallMs += 3600'000;
    const int64_t next = newFile("next.txt", "next");
    queue->wake();
    ASSERT_TRUE(eventually([&] { return sent(next) && queue->idle(); }));
    EXPECT_EQ(provider.creationsOf("stuck.txt"), 5);
    EXPECT_FALSE(sent(stuck));
    // Told once, when it was parked.
    EXPECT_EQ(notices->told(),
              (std::vector<Notice>{{NoticeKind::notUploaded, "stuck.txt", fileWriteUnknownError().localizedDescription()}}));
    EXPECT_TRUE(eventually([&] { return contents(dir / "status.json").find("\"parked\":1") != std::string::npos; }))
        << contents(dir / "status.json");
}

// The provider took the change but the replica refused to record its answer: the change is
// not lost; it stays queued with its failure and goes again after its backoff.
TEST_F(ChangeQueueTest, AnAnswerTheReplicaCannotRecordIsSentAgain) {
    // Another connection to the same database makes it refuse the write that records an
    // identifier, as a database that cannot be written does.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "replica.sqlite").c_str(), &db), SQLITE_OK);
    const auto exec = [&](const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); };
    ASSERT_EQ(exec("CREATE TRIGGER refuse BEFORE UPDATE OF identifier ON items "
                   "BEGIN SELECT RAISE(ABORT, 'cannot write'); END"),
              SQLITE_OK);
    start(kQuick, clock);
    const int64_t local = newFile("a.txt", "hello");
    queue->wake();
    ASSERT_TRUE(eventually([&] {
        const auto c = replica->pendingChange(local);
        return c && c->attempts == 1 && c->readyAtMs > clock->wallMs;
    }));
    EXPECT_EQ(provider.creationsOf("a.txt"), 1);
    EXPECT_FALSE(replica->pendingChange(local)->parked);
    EXPECT_FALSE(sent(local));

    ASSERT_EQ(exec("DROP TRIGGER refuse"), SQLITE_OK);
    ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
    untilReady(local);
    ASSERT_TRUE(eventually([&] { return sent(local) && queue->idle(); }));
    EXPECT_EQ(provider.creationsOf("a.txt"), 2);
    EXPECT_EQ(provider.files()[*replica->node(local)->identifier], "hello");
    EXPECT_EQ(replica->queueStatus().pending, 0);
}

}  // namespace
}  // namespace fp::host

namespace fp::host {
namespace {

// Which changes go out together: the provider holds every call until the first ones are all
// out (and, when the case does more while they are held, the ones that go beside them then),
// then answers everything; what had to wait was not called while what it waits for was out.
class ConcurrentChangesTest;
struct ConcurrencyCase {
    const char* name;
    // Known to the provider beforehand: folders d1..d5 at the top, files f1 ("a" in d1), f2
    // ("b" in d2) and f3 ("e" in d3). Then the local changes, in queue order.
    std::function<void(ConcurrentChangesTest&)> changes;
    std::set<std::string> firstOut;
    std::function<void(ConcurrentChangesTest&)> whileOut;  // may be empty
    std::set<std::string> thenOut;
    std::vector<std::pair<std::string, std::string>> waitsFor;  // (call, call it came after)
};

class ConcurrentChangesTest : public ChangeQueueTest, public ::testing::WithParamInterface<ConcurrencyCase> {
public:
    using ChangeQueueTest::newFile;
    using ChangeQueueTest::write;
    // A writer on the file, as the mount has while it is open.
    void openForWriting(const std::string& identifier) {
        writer = local(identifier);
        EXPECT_FALSE(queue->beginWriting(writer));
    }
    void closeWriter() { queue->endWriting(writer); }
    int64_t writer = 0;
    int64_t local(const std::string& identifier) { return replica->nodeByIdentifier(identifier)->localId; }
    int64_t newFolder(const std::string& name, int64_t parentId) {
        ReplicaDelta delta;
        auto created = replica->createLocal(parentId, name, true, 1, 0, delta);
        EXPECT_EQ(created.error, 0);
        return created.node ? created.node->localId : 0;
    }
    void remove(const std::string& identifier) {
        ReplicaDelta delta;
        EXPECT_EQ(replica->removeLocal(local(identifier), delta).error, 0);
    }
    void rename(const std::string& identifier, const std::string& name) {
        ReplicaDelta delta;
        const auto node = replica->nodeByIdentifier(identifier);
        EXPECT_EQ(replica->renameLocal(node->localId, node->parentId, name, true, delta).error, 0);
    }
};

ItemPtr known(const std::string& id, const std::string& parent, const std::string& name, bool isFolder) {
    return ItemTemplate::make({.itemIdentifier = id, .parentItemIdentifier = parent, .filename = name,
                               .contentType = isFolder ? UTType::folder() : UTType::data(),
                               .capabilities = ItemCapabilities(47), .itemVersion = {"1", name}});
}

TEST_P(ConcurrentChangesTest, UnrelatedChangesGoOutTogetherAndRelatedOnesWait) {
    const auto& c = GetParam();
    std::vector<ItemPtr> items;
    for (int i = 1; i <= 5; ++i) {
        const std::string name = "d" + std::to_string(i);
        items.push_back(known(name, kRootContainerItemIdentifier, name, true));
    }
    items.push_back(known("f1", "d1", "a", false));
    items.push_back(known("f2", "d2", "b", false));
    items.push_back(known("f3", "d3", "e", false));
    ASSERT_TRUE(replica->applyChanges(items, {}, std::nullopt).ok());
    provider.hold();
    start({.quietPeriod = std::chrono::milliseconds(10), .firstRetry = std::chrono::milliseconds(20),
           .maxRetry = std::chrono::milliseconds(80), .maxInFlight = 4});
    c.changes(*this);
    queue->wake();
    ASSERT_TRUE(eventually([&] { return provider.held() == c.firstOut; })) << ::testing::PrintToString(provider.held());
    if (c.whileOut) {
        c.whileOut(*this);
        ASSERT_TRUE(eventually([&] { return provider.held() == c.thenOut; })) << ::testing::PrintToString(provider.held());
    }
    provider.release();
    ASSERT_TRUE(eventually([&] { return queue->idle(); }));
    EXPECT_EQ(replica->queueStatus().pending, 0);
    EXPECT_LE(provider.mostOut(), 4u);
    for (const auto& [call, after] : c.waitsFor) EXPECT_FALSE(provider.outWhenCalled(call).count(after)) << call << " beside " << after;
}

INSTANTIATE_TEST_SUITE_P(
    Queue, ConcurrentChangesTest,
    ::testing::Values(
        ConcurrencyCase{"FourCreationsInFourFolders",
                        [](ConcurrentChangesTest& q) {
                            for (int i = 1; i <= 5; ++i) {
                                const std::string n = std::to_string(i);
                                q.newFile(std::string("n").append(n), "x", q.local(std::string("d").append(n)));
                            }
                        },
                        {"n1", "n2", "n3", "n4"},
                        {},
                        {},
                        // The fifth takes the first place freed, beside the others still out:
                        // that it waited shows in what was held and in the most out at once.
                        {}},
        ConcurrencyCase{"AChildWaitsForItsFoldersCreation",
                        [](ConcurrentChangesTest& q) {
                            const int64_t made = q.newFolder("new", kRootLocalId);
                            q.newFile("x", "x", made);
                            q.newFile("y", "y", q.local("d1"));
                        },
                        {"new", "y"},
                        {},
                        {},
                        {{"x", "new"}}},
        ConcurrencyCase{"ARenameAndACreationWaitForAnEarlierDeletion",
                        [](ConcurrentChangesTest& q) {
                            q.remove("f1");
                            q.rename("f2", "c");
                            q.newFile("z", "z", q.local("d3"));
                        },
                        {"delete f1"},
                        {},
                        {},
                        {{"c", "delete f1"}, {"z", "delete f1"}, {"z", "c"}}},
        // An editor's save while the original is open: the original's deletion waits for its
        // writer, the rename onto its name goes first; once the writer is gone the deletion
        // still waits for that rename, whose refusal looks the name's holder up.
        ConcurrencyCase{"ADeletionLetGoByItsWriterWaitsForARenameOut",
                        [](ConcurrentChangesTest& q) {
                            q.openForWriting("f1");
                            q.remove("f1");
                            q.rename("f2", "c");
                        },
                        {"c"},
                        [](ConcurrentChangesTest& q) {
                            q.closeWriter();
                            q.write(q.local("f3"), "edited");  // unrelated, goes beside
                        },
                        {"c", "e"},
                        {{"delete f1", "c"}}},
        ConcurrencyCase{"CreationsInOneFolderGoTogether",
                        [](ConcurrentChangesTest& q) {
                            q.newFile("p", "p", q.local("d1"));
                            q.newFile("q", "q", q.local("d1"));
                            q.newFile("r", "r", q.local("d2"));
                        },
                        {"p", "q", "r"},
                        {},
                        {},
                        {}},
        ConcurrencyCase{"AFolderDeletionGoesAloneAfterWhatCameBefore",
                        [](ConcurrentChangesTest& q) {
                            q.newFile("s", "s", q.local("d1"));
                            q.remove("d4");
                            q.newFile("u", "u", q.local("d5"));
                        },
                        {"s"},
                        {},
                        {},
                        {{"delete d4", "s"}, {"u", "delete d4"}}}),
    [](const ::testing::TestParamInfo<ConcurrencyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fp::host
