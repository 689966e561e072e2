// The cursor watcher against the scripted loopback server, with a recording domain service.
#include <gtest/gtest.h>

#include "agent/AreaSignature.h"
#include "tests/agent/AgentFixtures.h"
#include "agent/CursorWatcher.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TempDir.h"

namespace wendra {
namespace {

using test::logMessages;
using test::meBody;
using test::Reply;
using test::rootsBody;

// The recording service writes each platform call as a verb, a colon and a target, so these two
// strings are compared whole. A re-import aims at the root container and a signal at the working
// set. A test that expects one of them alone also proves the other was not called.
const std::string kReimport = std::string("reimport:") + fp::kRootContainerItemIdentifier;
const std::string kSignal = std::string("signal:") + fp::kWorkingSetContainerItemIdentifier;
const std::string kReimportLine = "access changed: Finder is re-reading everything";

class WatcherTest : public ::testing::Test {
protected:
    // The account has to be saved before a test ticks, because a tick without configuration sends
    // nothing. Root 12 carries the true flag and becomes the drive root, while 7 has no flag and
    // 30 has false. Together they give the signature "drive:12,12,30,7" that most tests here
    // expect.
    void SetUp() override {
        DriveShared::resetProcessState();
        service.setDomains({test::registeredDrive()});
        ASSERT_TRUE(DriveShared::saveConfig(test::accountConfig(server.baseUrl(), "secret-token")).ok());
        server.onAPI("GET", "/sync/roots", Reply{200, rootsBody({{12, true}, {7, std::nullopt}, {30, false}})});
        me(100);
    }

    // Calling this again replaces the earlier reply, which is how a test moves the cursor between
    // two ticks. Leaving out the key means the reply has none, which is different from a changed
    // key.
    void me(int64_t cursor, std::optional<std::string> key = std::nullopt) {
        server.onAPI("GET", "/me", Reply{200, meBody(cursor, std::move(key))});
    }

    // The path is given without the "/api/v1/files" prefix and must match exactly. Tests take the
    // count before and after a tick and compare the two, so earlier requests don't matter.
    size_t count(const std::string& method, const std::string& apiPath) const {
        size_t n = 0;
        for (const auto& r : server.requests())
            if (r.method == method && r.path == "/api/v1/files" + apiPath) ++n;
        return n;
    }

    // Ticks once and returns the platform calls and log lines it caused.
    std::pair<std::vector<std::string>, std::vector<std::string>> tickAndCollect() {
        // Calls are cleared, but the log is only measured. The lines returned are those added
        // after this point, so output from SetUp or from earlier ticks is left out.
        service.clearCalls();
        const size_t before = logMessages().size();
        watcher.tick();
        auto lines = logMessages();
        return {service.calls(), std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end())};
    }

    // Order matters here: the domain is built on the service and the watcher on the domain, and
    // members are destroyed in reverse, so nothing outlives what it refers to.
    test::TempHome home;
    test::ScriptedServer server;
    test::RecordingDomainService service;
    DriveDomain domain{service, "/opt/wendra/WendraDriveProvider.so"};
    CursorWatcher watcher{domain};
};

struct SignatureCase {
    std::vector<test::RootSpec> roots;
    std::string signature;
};

class AreaSignatureTest : public ::testing::TestWithParam<SignatureCase> {};

// The roots pass through the real JSON decoding first, so an absent flag and a false one are both
// tested as they would arrive from the server.
TEST_P(AreaSignatureTest, NamesDriveRootThenIdsSortedAsText) {
    auto decoded = decode<RootsResponse>(rootsBody(GetParam().roots));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(areaSignature(*decoded), GetParam().signature);
}

// Ids are sorted as text, not as numbers: 12, 7 and 30 become 12,30,7, and 9 and 10 become 10,9.
// The drive root is named after "drive:" and stays in the list as well, hence the double 12. If no
// root has a true flag the prefix is "areas", also for an empty list. With two true flags, 8 and
// 3, the first one listed wins.
INSTANTIATE_TEST_SUITE_P(Roots, AreaSignatureTest,
                         ::testing::Values(SignatureCase{{{12, true}, {7, std::nullopt}, {30, false}}, "drive:12,12,30,7"},
                                           SignatureCase{{{9, std::nullopt}, {10, std::nullopt}}, "areas,10,9"},
                                           SignatureCase{{{5, false}, {8, true}, {3, true}}, "drive:8,3,5,8"},
                                           SignatureCase{{}, "areas"}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// With no stored signature the first check counts as a change, so the tick re-imports. The
// re-import takes the place of a signal, and the new signature and drive root are stored along the
// way.
TEST_F(WatcherTest, FirstTickRecordsCursorChecksAreasAndReimportsWithoutSignal) {
    auto [calls, lines] = tickAndCollect();
    EXPECT_EQ(calls, std::vector<std::string>{kReimport});
    EXPECT_EQ(lines, (std::vector<std::string>{"top-level areas changed (first run \u2192 drive:12,12,30,7)", kReimportLine}));
    EXPECT_EQ(test::containerFile("areas"), "drive:12,12,30,7");
    EXPECT_EQ(DriveShared::driveRootId(), 12);
    EXPECT_EQ(watcher.state(), (CursorWatcher::State{100, std::nullopt, 0}));
    // The poll comes before the areas check, so the first request recorded is the one for /me.
    auto me = server.requests().front();
    EXPECT_EQ(me.header("authorization"), "Bearer secret-token");
    EXPECT_FALSE(me.hasQuery);
}

// The first tick checks the areas and leaves the count at 0. Five quiet ticks raise it to 5
// without asking for the roots, and the sixth asks and sets it back to 0. The signature is
// unchanged, so that check causes neither a call nor a log line.
TEST_F(WatcherTest, StillCursorChecksAreasOnlyOnTheSixthTick) {
    watcher.tick();
    const size_t rootsAfterFirst = count("GET", "/sync/roots");
    for (int i = 1; i <= 5; ++i) {
        auto [calls, lines] = tickAndCollect();
        EXPECT_TRUE(calls.empty()) << "tick " << i;
        EXPECT_TRUE(lines.empty()) << "tick " << i;
        EXPECT_EQ(watcher.state().ticksSinceAreaCheck, i);
    }
    EXPECT_EQ(count("GET", "/sync/roots"), rootsAfterFirst);

    auto [calls, lines] = tickAndCollect();
    EXPECT_EQ(count("GET", "/sync/roots"), rootsAfterFirst + 1);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(watcher.state(), (CursorWatcher::State{100, std::nullopt, 0}));
}

// The second tick brings the count to 1, so the 0 at the end shows that the cursor move itself
// triggered a check. The signal follows only because that check found the areas unchanged.
TEST_F(WatcherTest, CursorMoveChecksAreasThenSignals) {
    watcher.tick();
    watcher.tick();
    me(101);
    const size_t roots = count("GET", "/sync/roots");
    auto [calls, lines] = tickAndCollect();
    EXPECT_EQ(count("GET", "/sync/roots"), roots + 1);
    EXPECT_EQ(calls, std::vector<std::string>{kSignal});
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(watcher.state(), (CursorWatcher::State{101, std::nullopt, 0}));
}

// The cursor moves together with the key, from 100 to 105, yet only the re-import is made. The
// count goes 0, 1, 2 over the three ticks because the key change skips the areas check.
TEST_F(WatcherTest, AccessKeyChangeReimportsInsteadOfCheckingAndSignalling) {
    me(100, "k1");
    watcher.tick();  // the first key is only recorded
    EXPECT_EQ(watcher.state().lastAccessKey, "k1");
    me(100);  // a reply without a key keeps the stored one
    watcher.tick();
    EXPECT_EQ(watcher.state().lastAccessKey, "k1");

    me(105, "k2");
    const size_t roots = count("GET", "/sync/roots");
    auto [calls, lines] = tickAndCollect();
    EXPECT_EQ(calls, std::vector<std::string>{kReimport});
    EXPECT_EQ(lines, std::vector<std::string>{kReimportLine});
    EXPECT_EQ(count("GET", "/sync/roots"), roots);
    EXPECT_EQ(watcher.state(), (CursorWatcher::State{105, "k2", 2}));  // no area check reset the count
}

// Dropping root 30 shortens the signature to "drive:12,12,7". The cursor has moved too, but the
// re-import replaces the signal, and the new cursor is still recorded.
TEST_F(WatcherTest, AreaChangeReimportsInsteadOfSignalling) {
    watcher.tick();
    server.onAPI("GET", "/sync/roots", Reply{200, rootsBody({{12, true}, {7, std::nullopt}})});
    me(101);
    auto [calls, lines] = tickAndCollect();
    EXPECT_EQ(calls, std::vector<std::string>{kReimport});
    EXPECT_EQ(lines, (std::vector<std::string>{"top-level areas changed (drive:12,12,30,7 \u2192 drive:12,12,7)", kReimportLine}));
    EXPECT_EQ(watcher.state().last, 101);
}

// The stored text is compared byte for byte, so one extra line feed is enough to cause a
// re-import. The check then rewrites the file without it.
TEST_F(WatcherTest, StoredSignatureWithTrailingLineFeedCountsAsChange) {
    ASSERT_TRUE(replaceFileAtomically(DriveShared::container() / "areas", "drive:12,12,30,7\n").ok());
    auto [calls, lines] = tickAndCollect();
    EXPECT_EQ(calls, std::vector<std::string>{kReimport});
    EXPECT_EQ(test::containerFile("areas"), "drive:12,12,30,7");
    ASSERT_FALSE(lines.empty());
    // The old line end is shown escaped: the entry stays one line.
    EXPECT_EQ(lines.front(), "top-level areas changed (drive:12,12,30,7\\n \u2192 drive:12,12,30,7)");
}

// The signature lives in a file, so a new watcher compares against what an earlier one stored. Its
// first tick therefore re-imports nothing when the areas are the same.
TEST_F(WatcherTest, UnchangedStoredSignatureMeansNoReimport) {
    ASSERT_TRUE(replaceFileAtomically(DriveShared::container() / "areas", "drive:12,12,30,7").ok());
    auto [calls, lines] = tickAndCollect();
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(watcher.state().last, 100);
}

// A failed listing must not be taken for an empty one, which would look like a change. No
// signature is written, but the cursor is recorded and the count stays at 0.
TEST_F(WatcherTest, FailedRootsListingReportsNoChangeAndKeepsCountReset) {
    server.onAPI("GET", "/sync/roots", Reply{503, ""});
    auto [calls, lines] = tickAndCollect();
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(test::containerFile("areas"));
    EXPECT_EQ(watcher.state(), (CursorWatcher::State{100, std::nullopt, 0}));
}

struct FailedPollCase {
    int status;
    std::string body;
};

class FailedPollTest : public WatcherTest, public ::testing::WithParamInterface<FailedPollCase> {};

// A failed poll doesn't even raise the tick count: the whole state is compared with the one
// before.
TEST_P(FailedPollTest, LeavesEverythingAsItWas) {
    watcher.tick();
    const auto before = watcher.state();
    server.onAPI("GET", "/me", Reply{GetParam().status, GetParam().body});
    auto [calls, lines] = tickAndCollect();
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(watcher.state(), before);
    EXPECT_TRUE(DriveShared::loadConfig().has_value());
    EXPECT_EQ(count("POST", "/wipe-confirmed"), 0u);
}

// A wipe needs both status 410 and "wipe":true in a readable body. The first three cases have the
// status without the flag, the next two the flag with another status. In the last, the cursor is a
// string, so a 200 reply fails to decode.
INSTANTIATE_TEST_SUITE_P(Replies, FailedPollTest,
                         ::testing::Values(FailedPollCase{410, R"({"message":"gone"})"},
                                           FailedPollCase{410, R"({"message":"gone","wipe":false})"},
                                           FailedPollCase{410, "<html>gone</html>"},
                                           FailedPollCase{401, R"({"message":"nope","wipe":true})"},
                                           FailedPollCase{503, R"({"wipe":true})"},
                                           FailedPollCase{200, R"({"cursor":"7"})"}),
                         [](const auto& info) { return "Status" + std::to_string(info.param.status) + "Case" + std::to_string(info.index); });

// The seen cursor is set so that its file exists and its removal means something.
TEST_F(WatcherTest, GoneWithWipeRemovesDomainConfirmsAndForgetsAccount) {
    watcher.tick();
    DriveShared::setSeenCursor(9);
    server.onAPI("GET", "/me", Reply{410, R"({"message":"gone","wipe":true})"});
    server.onAPI("POST", "/wipe-confirmed", Reply{204, ""});
    const auto before = watcher.state();

    auto [calls, lines] = tickAndCollect();
    EXPECT_EQ(calls, std::vector<std::string>{"remove:all"});
    EXPECT_EQ(lines, (std::vector<std::string>{"wipe requested by Wendra", "wipe done"}));
    EXPECT_EQ(count("POST", "/wipe-confirmed"), 1u);
    auto confirm = server.requests().back();
    EXPECT_TRUE(confirm.body.empty());
    EXPECT_FALSE(confirm.hasQuery);
    for (const char* name : {"config.json", "areas", "drive-root", "seen-cursor"})
        EXPECT_FALSE(test::containerFile(name)) << name;
    EXPECT_TRUE(service.domains().empty());
    EXPECT_EQ(watcher.state(), before);

    const size_t requests = server.requests().size();
    tickAndCollect();
    EXPECT_EQ(server.requests().size(), requests);  // nothing configured, nothing asked
}

// Removing the domain comes first, and its failure stops the wipe. The server is not told of a
// wipe that did not happen, and the account stays.
TEST_F(WatcherTest, WipeWhoseRemovalFailsKeepsAccountAndTellsServerNothing) {
    server.onAPI("GET", "/me", Reply{410, R"({"wipe":true})"});
    service.failRemove(fp::makeError("Test", 9, "The registry is locked."));
    auto [calls, lines] = tickAndCollect();
    EXPECT_EQ(calls, std::vector<std::string>{"remove:all"});
    EXPECT_EQ(lines, (std::vector<std::string>{"wipe requested by Wendra", "wipe failed: The registry is locked."}));
    EXPECT_EQ(count("POST", "/wipe-confirmed"), 0u);
    EXPECT_TRUE(DriveShared::loadConfig().has_value());
}

// With no domain registered there is nothing to remove, so no removal call is made. A refused
// confirmation doesn't hold back the deletion of the account.
TEST_F(WatcherTest, WipeCompletesWhenConfirmationFailsAndDomainIsAbsent) {
    service.setDomains({});
    server.onAPI("GET", "/me", Reply{410, R"({"wipe":true})"});
    server.onAPI("POST", "/wipe-confirmed", Reply{500, ""});
    auto [calls, lines] = tickAndCollect();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(lines, (std::vector<std::string>{"wipe requested by Wendra", "wipe done"}));
    EXPECT_FALSE(DriveShared::loadConfig());
}

// The second tick logs only the failed signal, with no line about changed areas. So the signature
// was stored on the first tick even though its re-import was refused.
TEST_F(WatcherTest, RefusedSignalAndReimportAreLoggedAndCursorStillRecorded) {
    service.failSignal(fp::makeError("Test", 4, "No host."));
    service.failReimport(fp::makeError("Test", 5, "Busy."));
    auto [calls1, lines1] = tickAndCollect();
    EXPECT_EQ(lines1.back(), "reimport failed: Busy.");
    me(101);
    auto [calls2, lines2] = tickAndCollect();
    EXPECT_EQ(lines2, std::vector<std::string>{"signal failed: No host."});
    EXPECT_EQ(watcher.state().last, 101);
}

TEST_F(WatcherTest, WithoutConfigurationTickDoesNothing) {
    DriveShared::clearConfig();
    auto [calls, lines] = tickAndCollect();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(watcher.state(), CursorWatcher::State{});
}

// The factory wraps the default one and keeps a second reference, so the client can be examined
// after the tick that used it.
TEST_F(WatcherTest, ChunkSizeFromPollReachesTheClient) {
    std::shared_ptr<DriveAPI> used;
    CursorWatcher probing(domain, [&](const DriveConfig& config) {
        used = CursorWatcher::defaultClientFactory()(config);
        return used;
    });
    probing.tick();
    ASSERT_TRUE(used);
    EXPECT_EQ(used->chunkSize(), 1048576);
}

}  // namespace
}  // namespace wendra
