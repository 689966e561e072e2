// Desktop notifications: notices grouped by kind in a window of quiet (by the host clock, so
// no test waits for it), shown from the notifier's own thread, which nothing else waits for;
// and shown through a session bus of the test's own to a notification service of its own.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/host/desktop/DesktopNotifier.h"
#include "platform/host/base/HostLog.h"
#include "platform/host/desktop/NoticeGroups.h"
#include "platform/host/desktop/SessionBusNotifications.h"
#include "tests/platform/host/DesktopSession.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

namespace fp::host {
namespace {

using namespace std::chrono_literals;
using hosttest::NotificationService;
using hosttest::SessionBus;
using wendra::test::eventually;

// Three layers are tested in turn: the grouping rules with times passed in, the notifier with a
// hand-moved clock and a recording sink, and the real sink on a private session bus. With a
// notifier, a test tells notices, moves the clock past the quiet period and then polls in real
// time until the notifier's thread has shown them. stop() brings out what is still grouped,
// whatever the clock says. Times are counted from t0, the clock's epoch, which is also where
// ManualClock starts.
const HostClock::SteadyTime t0{};

Notice parked(const std::string& file) { return {NoticeKind::notUploaded, file, "The drive is read-only."}; }

TEST(NoticeGroups, OneNoticeNamesItsFileOnceTheQuietPeriodPassed) {
    NoticeGroups groups;
    groups.add(parked("report.pdf"), t0);
    // The group closes two seconds after its last notice, and the limit is inclusive: nothing at
    // 1999 ms, the notification at 2000 ms.
    EXPECT_EQ(groups.nextDue(), t0 + 2s);
    EXPECT_TRUE(groups.takeDue(t0 + 1999ms).empty());
    const std::vector<Notification> expected{
        {"report.pdf could not be uploaded",
         "The drive is read-only. The change stays on this device until you change the file again."}};
    EXPECT_EQ(groups.takeDue(t0 + 2s), expected);
    // Taking a group removes it, and without groups there is no next due time.
    EXPECT_EQ(groups.nextDue(), std::nullopt);
}

TEST(NoticeGroups, ABurstIsOneNotificationPerKindWithTheCount) {
    NoticeGroups groups;
    for (int i = 0; i < 12; ++i) {
        std::string name = "photo-";
        name += std::to_string(i);
        // The twelve notices fall at 0, 100, up to 1100 ms, so this group closes at 1100 + 2000 =
        // 3100 ms. The conflict told at 500 ms closes by itself at 2500 ms.
        groups.add(parked(name + ".jpg"), t0 + i * 100ms);
    }
    groups.add({NoticeKind::conflictKept, "notes.txt", ""}, t0 + 500ms);
    // Each kind closes 2 s after its own last notice.
    EXPECT_EQ(groups.takeDue(t0 + 2500ms),
              (std::vector<Notification>{{"notes.txt was kept as a conflicted copy",
                                          "It was changed elsewhere too. Your version is kept beside it."}}));
    // Taking the conflict group must neither close the upload group early nor put it off.
    EXPECT_TRUE(groups.takeDue(t0 + 3099ms).empty());
    const auto burst = groups.takeDue(t0 + 3100ms);
    ASSERT_EQ(burst.size(), 1u);
    EXPECT_EQ(burst[0].summary, "12 files could not be uploaded");
}

TEST(NoticeGroups, ASteadyTrickleIsToldOnceTheLongestWaitPassed) {
    NoticeGroups groups;
    // One every 1.5 s never leaves 2 s of quiet: the group closes 10 s after its first.
    for (auto at = t0; at < t0 + 10s; at += 1500ms) groups.add(parked("f"), at);
    // The loop adds seven notices, at 0, 1.5, 3, 4.5, 6, 7.5 and 9 s. Quiet alone would close the
    // group at 9 + 2 = 11 s, so the limit of 10 s decides.
    EXPECT_EQ(groups.nextDue(), t0 + 10s);
    const auto told = groups.takeDue(t0 + 10s);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].summary, "7 files could not be uploaded");
    // A notice after the group was taken starts a new one with its own times: 10.5 + 2 = 12.5 s,
    // with nothing left over from the first group's longest wait.
    groups.add(parked("g"), t0 + 10500ms);
    EXPECT_EQ(groups.nextDue(), t0 + 12500ms);
}

TEST(NoticeGroups, EachKindSaysWhatHappenedToOneFileAndToMany) {
    struct Case {
        Notice notice;
        Notification one;
        std::string many;  // the summary for three
    };
    // The third field of a notice is read according to its kind: the name of the copy, a reason,
    // or the folder where edits were kept. It may be empty, and the sentence then does without it.
    // `No room left` gains a full stop, while `The name is taken.` does not get a second one.
    const Case cases[] = {
        {{NoticeKind::conflictKept, "a.txt", "a (2).txt"},
         {"a.txt was kept as a conflicted copy", "It was changed elsewhere too. Your version is kept beside it as a (2).txt."},
         "3 files were kept as conflicted copies"},
        {{NoticeKind::notUploaded, "a.txt", "No room left"},
         {"a.txt could not be uploaded", "No room left. The change stays on this device until you change the file again."},
         "3 files could not be uploaded"},
        {{NoticeKind::changeRefused, "a.txt", "The name is taken."},
         {"Renaming or moving a.txt was refused", "The name is taken. It is back under the name and in the folder the server has."},
         "Renaming or moving 3 files was refused"},
        {{NoticeKind::deletionRefused, "a.txt", ""}, {"a.txt could not be deleted", "It is shown again."},
         "3 files could not be deleted"},
        {{NoticeKind::keptAside, "a.txt", "/data/refused"},
         {"a.txt no longer exists on the server", "Your edits were kept in /data/refused."},
         "3 files no longer exist on the server"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NoticeGroups::textOf(c.notice, 1), c.one) << c.one.summary;
        // For several files only the summary is compared, not the body.
        EXPECT_EQ(NoticeGroups::textOf(c.notice, 3).summary, c.many);
    }
}

// Steady time moves only when the test moves it.
class ManualClock final : public HostClock {
public:
    // Atomic because the test moves the time while the notifier's thread may be reading it.
    std::atomic<int64_t> steadyMs{0};
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }
    SteadyTime steadyNow() const override { return SteadyTime(std::chrono::milliseconds(steadyMs.load())); }
};

// What the notifier shows; `hold` keeps show() waiting until released, `fail` makes it fail.
struct Shown {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Notification> shown;  // guarded by mutex, as are the fields below
    // Counted on entry, before any holding or failing, so a test can tell that show() was reached
    // even when nothing was recorded.
    int calls = 0;
    bool hold = false;
    bool fail = false;

    // Returns a copy, so the caller can compare it without the lock while the notifier's thread
    // goes on recording.
    std::vector<Notification> snapshot() {
        std::lock_guard lock(mutex);
        return shown;
    }
    int callCount() {
        std::lock_guard lock(mutex);
        return calls;
    }
    void release() {
        {
            // The flag changes under the mutex so that a waiter cannot miss the wake-up between
            // testing `hold` and going to sleep.
            std::lock_guard lock(mutex);
            hold = false;
        }
        cv.notify_all();
    }
};

// The notifier owns the sink, while the results live in a Shown that the sink and the test share,
// so they can still be read after the notifier has stopped.
class RecordingSink final : public NotificationSink {
public:
    explicit RecordingSink(std::shared_ptr<Shown> shown) : shown_(std::move(shown)) {}
    bool show(const Notification& notification) override {
        std::unique_lock lock(shown_->mutex);
        ++shown_->calls;
        // Waiting gives the mutex up, so callCount() and snapshot() still work while show() is
        // held.
        shown_->cv.wait(lock, [&] { return !shown_->hold; });
        // A failed attempt has been counted but leaves nothing in `shown`.
        if (shown_->fail) return false;
        shown_->shown.push_back(notification);
        return true;
    }

private:
    const std::shared_ptr<Shown> shown_;
};

class Notifier : public ::testing::Test {
protected:
    // The new sink takes whatever `shown` points to now, so a test that replaces or prepares it
    // must do so before calling this.
    void start() { notifier = DesktopNotifier::start(std::make_unique<RecordingSink>(shown), clock); }
    std::vector<std::string> summaries() {
        std::vector<std::string> s;
        for (const auto& n : shown->snapshot()) s.push_back(n.summary);
        return s;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<Shown> shown = std::make_shared<Shown>();
    std::shared_ptr<DesktopNotifier> notifier;
};

TEST_F(Notifier, ABurstIsShownOnceItsGroupCloses) {
    start();
    for (int i = 0; i < 12; ++i) notifier->tell(parked("f"));
    notifier->tell({NoticeKind::deletionRefused, "old.txt", ""});
    // All notices were told at 0, so this one step makes both groups due.
    clock->steadyMs = 2000;
    EXPECT_TRUE(eventually([&] { return shown->snapshot().size() == 2; })) << testing::PrintToString(summaries());
    EXPECT_EQ(summaries(), (std::vector<std::string>{"12 files could not be uploaded", "old.txt could not be deleted"}));
}

TEST_F(Notifier, TellingNeverWaitsForADesktopThatDoesNotAnswer) {
    // Set without the lock, which is fine only because no notifier thread exists yet.
    shown->hold = true;
    start();
    notifier->tell(parked("first.txt"));
    clock->steadyMs = 2000;
    // The first notice must have left its group before the flood begins. Otherwise it would be
    // counted with the later uploads, giving 10001 instead of 10000.
    ASSERT_TRUE(eventually([&] { return shown->callCount() == 1; }));
    // The desktop is stuck on the first: every notice of every kind is still taken at once,
    // and what waits meanwhile is one group per kind.
    const NoticeKind kinds[] = {NoticeKind::conflictKept, NoticeKind::notUploaded, NoticeKind::changeRefused,
                                NoticeKind::deletionRefused, NoticeKind::keptAside};
    // These are 50000 calls made while show() is held. If tell() waited for the sink, the loop
    // would never end, because the release comes after it.
    for (int i = 0; i < 10000; ++i)
        for (NoticeKind kind : kinds) notifier->tell({kind, "x", "/refused"});
    // The flood was told at 2000 ms, so its groups close at 4000 ms. With the first notification
    // that was held, the five kinds make six.
    clock->steadyMs = 4000;
    shown->release();
    EXPECT_TRUE(eventually([&] { return shown->snapshot().size() == 6; })) << testing::PrintToString(summaries());
    EXPECT_EQ(summaries(), (std::vector<std::string>{
                               "first.txt could not be uploaded", "10000 files were kept as conflicted copies",
                               "10000 files could not be uploaded", "Renaming or moving 10000 files was refused",
                               "10000 files could not be deleted", "10000 files no longer exist on the server"}));
}

TEST_F(Notifier, StopShowsWhatIsStillGroupedUntilTheFirstFailure) {
    for (const bool fail : {false, true}) {
        // Each round needs a fresh Shown, since calls and recorded notifications would otherwise
        // carry over from the round before.
        shown = std::make_shared<Shown>();
        shown->fail = fail;
        start();
        notifier->tell(parked("a"));
        notifier->tell({NoticeKind::conflictKept, "b", ""});
        notifier->tell({NoticeKind::keptAside, "c", "/refused"});
        // The clock still stands at 0, so no group is due and stop() alone brings them out. The
        // count is read straight afterwards without polling, so stop() must return only when the
        // showing is over. Three groups give three calls, or one when the first fails.
        notifier->stop();
        EXPECT_EQ(shown->callCount(), fail ? 1 : 3) << fail;
        notifier->tell(parked("late"));  // dropped: nothing shows it any more
        EXPECT_EQ(shown->callCount(), fail ? 1 : 3) << fail;
    }
}

// ---- Through a session bus of the test's own.

class DesktopBus : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(bus.address().empty()) << bus.error(); }
    // An empty address stands for having no session bus. The time-out limits an attempt, and the
    // test with hanging services passes a much shorter one than this default.
    std::unique_ptr<SessionBusNotifications> sink(std::optional<std::string> address, std::chrono::milliseconds timeout = 5s) {
        return std::make_unique<SessionBusNotifications>(domain, "Test Drive", std::move(address), timeout);
    }
    // The lines the host logged for `domain` since the test began.
    int logLines() {
        std::ifstream in(log);
        int n = 0;
        // The comparison adds 0 or 1 for a line. The brackets keep one domain name from matching
        // inside a longer one.
        for (std::string line; std::getline(in, line);) n += line.find("[" + domain + "]") != std::string::npos;
        return n;
    }

    wendra::test::TempDir folder{"fp-desktop"};
    SessionBus bus{folder.path()};
    // The running test's name serves as the domain, so its log lines can be told from those of
    // other tests. `log` below is built from `folder`, which must therefore be declared before it.
    const std::string domain = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string log = folder.path() + "/host.log";
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(DesktopBus, OneNoticeIsOneNotificationNamingTheFileAndABurstOneWithTheCount) {
    NotificationService service(bus.address());
    ASSERT_TRUE(eventually([&] { return service.ready(); }));
    auto notifier = DesktopNotifier::start(sink(bus.address()), clock);
    notifier->tell(parked("report.pdf"));
    clock->steadyMs = 2000;
    ASSERT_TRUE(eventually([&] { return service.received().size() == 1; }));
    const auto one = service.received()[0];
    EXPECT_EQ(one.app, "Test Drive");
    EXPECT_EQ(one.summary, "report.pdf could not be uploaded");
    EXPECT_EQ(one.body, "The drive is read-only. The change stays on this device until you change the file again.");

    for (int i = 0; i < 12; ++i) notifier->tell(parked("f"));
    // The burst was told at 2000 ms, so its two seconds of quiet end here.
    clock->steadyMs = 4000;
    ASSERT_TRUE(eventually([&] { return service.received().size() == 2; }));
    EXPECT_EQ(service.received()[1].summary, "12 files could not be uploaded");
    // stop() would show anything still grouped, so a count that stays at two proves that nothing
    // was left over or shown twice.
    notifier->stop();
    EXPECT_EQ(service.received().size(), 2u);
}

TEST_F(DesktopBus, TextIsEscapedOnlyForAServiceThatReadsMarkup) {
    NotificationService service(bus.address());
    ASSERT_TRUE(eventually([&] { return service.ready(); }));
    for (const bool markup : {false, true}) {
        service.setMarkup(markup);
        // A new sink is made in each round, after the service has changed, so nothing learned
        // about the service in the round before can carry over.
        auto shower = sink(bus.address());
        // show() is called directly, without a notifier, so its result is there on return and
        // needs no polling. The byte 0xFF is never valid in UTF-8 and is expected back as U+FFFD,
        // which is EF BF BD.
        ASSERT_TRUE(shower->show({"<b> & \xff.txt", "Kept in <b> & co."}));
        ASSERT_FALSE(service.received().empty());
        // The summary is plain text by definition; bytes D-Bus cannot carry are replaced.
        EXPECT_EQ(service.received().back().summary, "<b> & \xEF\xBF\xBD.txt");
        // Only the body depends on markup: the same `<b> &` is expected unescaped in the summary
        // in both rounds.
        EXPECT_EQ(service.received().back().body, markup ? "Kept in &lt;b&gt; &amp; co." : "Kept in <b> & co.");
    }
}

TEST_F(DesktopBus, WithoutABusOrServiceNothingIsShownNothingWaitsAndTheLogSaysSoOnce) {
    // A socket that takes connections and never answers: a bus that hangs.
    const std::string silentPath = folder.path() + "/silent";
    const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copying at most one byte less than the field holds leaves the last zero of the cleared
    // structure as the terminator.
    std::strncpy(sa.sun_path, silentPath.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Nobody calls accept, yet a client's connect succeeds while the queue has room, so the client
    // gets as far as waiting for an answer.
    ASSERT_EQ(::listen(silent, 16), 0);

    struct Case {
        const char* label;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        {"no session bus", std::nullopt},
        {"no socket", "unix:path=" + folder.path() + "/none"},
        {"a bus that never answers", "unix:path=" + silentPath},
        {"no notification service", bus.address()},
    };
    logToFile(log);
    int lines = 0;
    for (const auto& c : cases) {
        // Two rounds of every kind, then a stop with more grouped: each attempt ends by its
        // time-out, and none waits for the one before.
        auto notifier = DesktopNotifier::start(sink(c.address, 300ms), clock);
        // The clock moves to 2000 and then 4000 ms without waiting for the notifier to act, so the
        // number of attempts may vary between runs. The number of log lines may not.
        for (int round = 1; round <= 2; ++round) {
            notifier->tell(parked("a"));
            notifier->tell({NoticeKind::conflictKept, "b", ""});
            clock->steadyMs = round * 2000;
        }
        notifier->tell(parked("c"));
        notifier->stop();
        // The cases share one domain and one log file, so the total must grow by exactly one per
        // case, ending at four. It is read after stop(), when the notifier has made its last
        // attempt.
        EXPECT_EQ(logLines(), ++lines) << c.label;
        // Time goes back only once this notifier has stopped, so the next case starts from 0
        // again.
        clock->steadyMs = 0;
    }
    logToFile("");
    ::close(silent);
}

}  // namespace
}  // namespace fp::host
