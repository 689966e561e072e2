// The connection's rules as a table: which failures make a domain offline or in need of
// sign-in, what each state keeps (since when, the provider's words, the code beside them),
// and when the host asks again.
#include <gtest/gtest.h>

#include "platform/host/queue/rules/Connection.h"

namespace fp::host {
namespace {

using R = Reachability;
// A fixed base in milliseconds; the times below are offsets from it, so no result depends on the
// real clock.
constexpr int64_t kT0 = 1'800'000'000'000;

// One outcome fed to the rules, followed by the state expected right after it.
struct Step {
    const char* what;
    std::optional<Error> failure;  // absent: the provider answered
    int64_t atMs;
    R state;
    std::optional<int64_t> sinceMs;
    std::optional<std::string> reason;
    std::optional<int64_t> nextTryMs;
};

// Two unreachable errors with different words, so the steps can tell whether the latest words or
// the first ones were kept.
const Error kBusy = serverUnreachableError("Can't reach Wendra (Wendra is busy (503))");
const Error kDown = serverUnreachableError("Can't reach Wendra (Couldn't connect to server)");
const Error kRefused = notAuthenticatedError("Wendra answered 401: Sign in again: the token is missing or not valid");

TEST(ConnectionRules, FollowTheOutcomesOfProviderCalls) {
    // The rows form one story and can't be reordered: each starts from the state the row before it
    // left. The second failure in a row, at kT0 + 3000, waits 4000 and so is due at kT0 + 7000,
    // while since stays at kT0 + 10. Once sign-in is needed, a network failure moves the next try
    // but neither the since nor the words.
    const std::vector<Step> steps = {
        {"a first answer: online since then", std::nullopt, kT0, R::online, kT0, std::nullopt, std::nullopt},
        {"a name taken says nothing of the connection", filenameCollisionError("taken"), kT0 + 1, R::online, kT0,
         std::nullopt, std::nullopt},
        {"busy: offline, tried again in 2 s", kBusy, kT0 + 10, R::offline, kT0 + 10, kBusy.localizedDescription(),
         kT0 + 10 + 2000},
        {"still down: since stays, the words follow, the wait doubles", kDown, kT0 + 3000, R::offline, kT0 + 10,
         kDown.localizedDescription(), kT0 + 3000 + 4000},
        {"answered: online again, since now", std::nullopt, kT0 + 9000, R::online, kT0 + 9000, std::nullopt,
         std::nullopt},
        {"the account refused: sign-in needed, asked again in a minute", kRefused, kT0 + 10000, R::signInNeeded,
         kT0 + 10000, kRefused.localizedDescription(), kT0 + 10000 + 60000},
        {"the network gone too: still sign-in needed, its words stay", kDown, kT0 + 20000, R::signInNeeded,
         kT0 + 10000, kRefused.localizedDescription(), kT0 + 20000 + 60000},
        {"a new token answered: online", std::nullopt, kT0 + 30000, R::online, kT0 + 30000, std::nullopt,
         std::nullopt},
    };
    ConnectionState s;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // The rules return a new state instead of changing the one given, so the result has to be
        // assigned back for the next step to build on it.
        s = step.failure ? ConnectionRules::failed(s, *step.failure, step.atMs) : ConnectionRules::reached(s, step.atMs);
        EXPECT_EQ(s.state, step.state);
        EXPECT_EQ(s.sinceMs, step.sinceMs);
        // While online these fields are not compared, so the empty reason and next try in the
        // online rows check nothing.
        if (s.state != R::online) {
            EXPECT_EQ(s.reason, step.reason);
            EXPECT_EQ(s.nextTryMs, step.nextTryMs);
            EXPECT_EQ(s.errorDomain, std::string(kFileProviderErrorDomain));
        }
    }
}

TEST(ConnectionRules, OfflineProbesBackOffToAMinute) {
    std::vector<int64_t> waits;
    for (int failures = 1; failures <= 8; ++failures)
        waits.push_back(ConnectionRules::probeDelay(R::offline, failures).count());
    // The wait is 2000 doubled for each further failure: the fifth gives 32000, and the sixth
    // would give 64000 but is capped at 60000.
    EXPECT_EQ(waits, (std::vector<int64_t>{2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
    // Sign-in skips the doubling and waits the full minute from the first failure.
    EXPECT_EQ(ConnectionRules::probeDelay(R::signInNeeded, 1).count(), 60000);
}

TEST(Connection, HoldsChangesOnlyWhileSignInIsNeededAndTellsItsListeners) {
    int64_t now = kT0;
    // The clock is a lambda reading now by reference, so adding to now below moves the
    // connection's time without sleeping.
    Connection connection([&] { return now; });
    std::vector<std::pair<R, R>> heard;
    connection.addListener([&](const ConnectionState& before, const ConnectionState& after) {
        heard.emplace_back(before.state, after.state);
    });
    connection.failed(kBusy);
    // Being offline does not hold changes back; the refusal of the account further down does.
    EXPECT_FALSE(connection.holdsChanges());
    EXPECT_EQ(connection.probeDueIn(), std::chrono::milliseconds(2000));
    now += 2500;
    // The wait was 2000 and 2500 have passed, so the probe is overdue by 500 and the answer is
    // zero, not a negative time.
    EXPECT_EQ(connection.probeDueIn(), std::chrono::milliseconds(0));
    // Marking a probe as begun pushes the next one a full wait ahead, so it isn't due again at
    // once. It does not count as a failure: the wait stays 2000 instead of growing to 4000.
    connection.probing();
    EXPECT_EQ(connection.probeDueIn(), std::chrono::milliseconds(2000));
    connection.failed(kRefused);
    EXPECT_TRUE(connection.holdsChanges());
    connection.reached();
    EXPECT_FALSE(connection.holdsChanges());
    // Online there is no probe to wait for, which is an empty answer and differs from zero,
    // meaning due now.
    EXPECT_EQ(connection.probeDueIn(), std::nullopt);
    connection.reached();  // nothing new: nobody hears of it
    // Three changes of state are heard from the five calls made: neither probing() nor the second
    // reached() adds an entry.
    EXPECT_EQ(heard, (std::vector<std::pair<R, R>>{
                         {R::online, R::offline}, {R::offline, R::signInNeeded},
                         {R::signInNeeded, R::online}}));
}

}  // namespace
}  // namespace fp::host
