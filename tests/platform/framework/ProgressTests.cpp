/*
 * Checks a progress object from one thread and then from many: the fraction and finish it derives
 * from its unit counts, and a cancellation handler that must run exactly once. The handler may be
 * installed before, after or during the cancel, and may call back into the same object. The
 * threaded tests check their totals only after joining their threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/framework/Progress.h"

namespace {

TEST(Progress, ReportsFractionAndFinish) {
    auto progress = fp::Progress::make(100);
    EXPECT_EQ(progress->fractionCompleted(), 0.0);
    EXPECT_FALSE(progress->isFinished());
    progress->setCompletedUnitCount(25);
    EXPECT_EQ(progress->fractionCompleted(), 0.25);
    progress->setCompletedUnitCount(100);
    EXPECT_TRUE(progress->isFinished());
    // A total of zero gives the fraction 0.0, with no division by zero, and does not count as
    // finished.
    EXPECT_EQ(fp::Progress(0).fractionCompleted(), 0.0);
    EXPECT_FALSE(fp::Progress(0).isFinished());
}

TEST(Progress, HandlerSetAfterCancelRunsAtOnce) {
    fp::Progress progress(1);
    progress.cancel();
    int runs = 0;
    // The cancel came first, so the handler runs inside this call. The second cancel below must
    // not run it again.
    progress.setCancellationHandler([&] { ++runs; });
    EXPECT_EQ(runs, 1);
    progress.cancel();
    EXPECT_EQ(runs, 1);
}

TEST(Progress, HandlerMayCallBackIntoTheProgress) {
    auto progress = fp::Progress::make(1);
    bool sawCancelled = false;
    // The handler takes a raw pointer because a shared one, stored inside the progress it points
    // to, could keep that object alive. The call would hang if cancel held a non-recursive lock
    // that isCancelled also needs.
    progress->setCancellationHandler([&, p = progress.get()] { sawCancelled = p->isCancelled(); });
    progress->cancel();
    EXPECT_TRUE(sawCancelled);
}

// Many threads cancel while others update and read: the handler runs exactly once and every
// reader sees a consistent value.
TEST(Progress, ConcurrentCancelRunsHandlerOnce) {
    auto progress = fp::Progress::make(1000);
    std::atomic<int> runs{0};
    progress->setCancellationHandler([&] { ++runs; });

    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([progress, t] {
            for (int i = 1; i <= 1000; ++i) {
                // Even threads write and odd ones read, four of each. Counts stay at or below the
                // total of 1000, so fractions stay within 0 and 1.
                if (t % 2 == 0) {
                    progress->setCompletedUnitCount(i);
                    progress->setTotalUnitCount(1000);
                } else {
                    double fraction = progress->fractionCompleted();
                    EXPECT_GE(fraction, 0.0);
                    EXPECT_LE(fraction, 1.0);
                    (void)progress->isFinished();
                }
                // All eight threads cancel halfway through, yet only one cancel may run the
                // handler.
                if (i == 500) progress->cancel();
            }
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(progress->isCancelled());
    // Each writer ends with 1000, so the last write leaves that value whichever thread makes it.
    EXPECT_EQ(progress->completedUnitCount(), 1000);
}

TEST(Progress, HandlerInstalledWhileCancellingRunsOnce) {
    // The order of the two threads varies by chance, so many rounds give both orders an
    // opportunity to occur.
    for (int round = 0; round < 50; ++round) {
        fp::Progress progress(1);
        std::atomic<int> runs{0};
        std::thread installer([&] { progress.setCancellationHandler([&] { ++runs; }); });
        std::thread canceller([&] { progress.cancel(); });
        installer.join();
        canceller.join();
        // Installed before the cancel: the cancel runs it; installed after: it runs at once.
        EXPECT_EQ(runs.load(), 1);
    }
}

}  // namespace
