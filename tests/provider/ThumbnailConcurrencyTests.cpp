// Thumbnail batches under concurrency: the server holds each reply until the test releases it,
// so the order in which replies arrive, and when cancellation happens, are the test's choice.
#include <map>
#include <set>

#include "tests/provider/ProviderTestSupport.h"

namespace wendra::test {
namespace {

// Replies to GET /files/N/thumbnail with "PNG-N" once N is released, counting requests in flight.
class GatedThumbnails {
public:
    explicit GatedThumbnails(ScriptedServer& server, int files) {
        for (int id = 1; id <= files; ++id) {
            server.onAPI("GET", "/files/" + std::to_string(id) + "/thumbnail", [this, id](const RecordedRequest&) {
                std::unique_lock lock(mutex_);
                ++arrived_[id];
                maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
                changed_.notify_all();
                if (onArrival_) onArrival_(id);
                // The deadline only keeps a broken build from hanging the run.
                changed_.wait_for(lock, std::chrono::seconds(20), [&] { return released_.count(id) > 0; });
                --inFlight_;
                ++answered_;
                return Reply{200, "PNG-" + std::to_string(id), "image/png"};
            });
        }
    }
    // Every handler has let go of the lock before its reply left; taking it here orders their
    // last touch before the destruction, a hand-off the sanitizer cannot see through the socket.
    ~GatedThumbnails() { std::lock_guard lock(mutex_); }
    GatedThumbnails(const GatedThumbnails&) = delete;
    GatedThumbnails& operator=(const GatedThumbnails&) = delete;

    void release(int id) {
        std::lock_guard lock(mutex_);
        released_.insert(id);
        changed_.notify_all();
    }
    void waitUntilArrived(int id) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_.count(id) > 0; });
    }
    // Runs under the gate's lock when request N arrives, before it waits for its release.
    void onArrival(std::function<void(int)> hook) {
        std::lock_guard lock(mutex_);
        onArrival_ = std::move(hook);
    }
    int answered() const {
        std::lock_guard lock(mutex_);
        return answered_;
    }
    int maxInFlight() const {
        std::lock_guard lock(mutex_);
        return maxInFlight_;
    }
    std::map<int, int> arrivals() const {
        std::lock_guard lock(mutex_);
        return arrived_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, int> arrived_;
    std::set<int> released_;
    int inFlight_ = 0;
    int maxInFlight_ = 0;
    int answered_ = 0;
    std::function<void(int)> onArrival_;
};

// Collects a batch's per-item reports; the test waits for a given item to be reported.
class Reports {
public:
    fp::ThumbnailProviding::PerThumbnailCompletion perItem() {
        return [this](const fp::ItemIdentifier& id, std::optional<std::string> image, std::optional<fp::Error> error) {
            std::lock_guard lock(mutex_);
            order_.push_back(id);
            images_[id] = image;
            errors_[id] = error;
            changed_.notify_all();
        };
    }
    std::function<void(fp::Expected<void>)> final() {
        return [this](fp::Expected<void> finished) {
            std::lock_guard lock(mutex_);
            finals_.push_back(finished ? std::nullopt : std::optional<fp::Error>(finished.error()));
            changed_.notify_all();
        };
    }
    void waitForItem(const fp::ItemIdentifier& id) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return images_.count(id) > 0; });
    }
    std::vector<std::optional<fp::Error>> waitForFinal() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !finals_.empty(); });
        return finals_;
    }
    std::vector<fp::ItemIdentifier> order() const {
        std::lock_guard lock(mutex_);
        return order_;
    }
    std::optional<std::string> image(const fp::ItemIdentifier& id) const {
        std::lock_guard lock(mutex_);
        return images_.at(id);
    }
    std::optional<fp::Error> error(const fp::ItemIdentifier& id) const {
        std::lock_guard lock(mutex_);
        return errors_.at(id);
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<fp::ItemIdentifier> order_;
    std::map<fp::ItemIdentifier, std::optional<std::string>> images_;
    std::map<fp::ItemIdentifier, std::optional<fp::Error>> errors_;
    std::vector<std::optional<fp::Error>> finals_;
};

std::string fileId(int id) { return "f:" + std::to_string(id); }

using ThumbnailConcurrencyTest = ProviderTest;

TEST_F(ThumbnailConcurrencyTest, TenFilesAtMostFourInFlightReportedInArrivalOrder) {
    GatedThumbnails gate(server, 10);
    Reports reports;
    std::vector<fp::ItemIdentifier> ids;
    for (int id = 1; id <= 10; ++id) ids.push_back(fileId(id));
    auto progress = ext().fetchThumbnails(ids, {32, 32}, reports.perItem(), reports.final());
    EXPECT_EQ(progress->totalUnitCount(), 10);

    // Each release is of a request already in flight; the next one starts as a slot frees.
    const std::vector<int> replyOrder{3, 1, 4, 2, 7, 5, 8, 6, 10, 9};
    std::vector<fp::ItemIdentifier> expected;
    for (int id : replyOrder) {
        gate.waitUntilArrived(id);
        gate.release(id);
        reports.waitForItem(fileId(id));
        expected.push_back(fileId(id));
    }
    const auto finals = reports.waitForFinal();
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0], std::nullopt);
    EXPECT_EQ(reports.order(), expected);
    for (int id = 1; id <= 10; ++id) EXPECT_EQ(reports.image(fileId(id)), "PNG-" + std::to_string(id));
    EXPECT_LE(gate.maxInFlight(), 4);
    for (const auto& [id, count] : gate.arrivals()) EXPECT_EQ(count, 1) << id;
    EXPECT_EQ(progress->completedUnitCount(), 10);
}

TEST_F(ThumbnailConcurrencyTest, CancelledAfterFiveStartedReportsOnlyThoseFive) {
    GatedThumbnails gate(server, 10);
    Reports reports;
    std::vector<fp::ItemIdentifier> ids;
    for (int id = 1; id <= 10; ++id) ids.push_back(fileId(id));
    std::promise<std::shared_ptr<fp::Progress>> progressSlot;
    auto progressFuture = progressSlot.get_future().share();
    // The fifth request cancels before it is answered, so no sixth can start after it.
    gate.onArrival([&](int id) {
        if (id == 5) progressFuture.get()->cancel();
    });
    gate.release(5);
    auto progress = ext().fetchThumbnails(ids, {32, 32}, reports.perItem(), reports.final());
    progressSlot.set_value(progress);

    gate.waitUntilArrived(1);
    gate.release(1);
    gate.waitUntilArrived(5);
    for (int id : {2, 3, 4}) gate.release(id);
    const auto finals = reports.waitForFinal();
    ASSERT_EQ(finals.size(), 1u);
    ASSERT_TRUE(finals[0]);
    EXPECT_TRUE(finals[0]->is(fp::kCocoaErrorDomain, fp::CocoaErrorCode::userCancelled));
    const auto order = reports.order();
    EXPECT_EQ(std::set<fp::ItemIdentifier>(order.begin(), order.end()),
              (std::set<fp::ItemIdentifier>{"f:1", "f:2", "f:3", "f:4", "f:5"}));
    EXPECT_EQ(order.size(), 5u);
    EXPECT_EQ(gate.arrivals(), (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}));
    EXPECT_EQ(progress->completedUnitCount(), 5);
}

// Many batches at once hold only part of the interactive pool: a look-up is still answered
// while every thumbnail reply is held back.
TEST_F(ThumbnailConcurrencyTest, ManyBatchesLeaveRoomForLookups) {
    constexpr int kBatches = 12;
    GatedThumbnails gate(server, kBatches);
    server.onAPI("GET", "/sync/items/folder/5",
                  Reply{200, R"({"item":{"type":"folder","id":5,"parent_id":1,"name":"A","deleted":false}})"});
    std::vector<std::unique_ptr<Reports>> batches;
    for (int id = 1; id <= kBatches; ++id) {
        batches.push_back(std::make_unique<Reports>());
        (void)ext().fetchThumbnails({fileId(id)}, {32, 32}, batches.back()->perItem(), batches.back()->final());
    }
    gate.waitUntilArrived(1);
    EXPECT_EQ(lookup("d:5").error, std::nullopt);
    EXPECT_EQ(gate.answered(), 0);
    EXPECT_LT(static_cast<int>(gate.arrivals().size()), kBatches);  // later batches are still waiting their turn

    for (int id = 1; id <= kBatches; ++id) gate.release(id);
    for (int id = 1; id <= kBatches; ++id) {
        auto& reports = *batches[static_cast<size_t>(id - 1)];
        const auto finals = reports.waitForFinal();
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_EQ(finals[0], std::nullopt);
        EXPECT_EQ(reports.order(), std::vector<fp::ItemIdentifier>{fileId(id)});
        EXPECT_EQ(reports.image(fileId(id)), "PNG-" + std::to_string(id));
    }
}

}  // namespace
}  // namespace wendra::test
