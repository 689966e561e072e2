// The wendra-drive executable end to end: every command's output object, exit code and log
// lines, and the background agent's single instance, against real files and the real domain
// registry in a temporary home.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "tests/agent/AgentFixtures.h"
#include "tests/agent/AgentProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TempDir.h"
#include "platform/manager/HostProtocol.h"
#include "platform/manager/LocalDomainService.h"
#include "tests/support/Constants.h"

namespace wendra {
namespace {

using nlohmann::json;
using test::logMessages;
using test::Reply;

// Each test runs commands as child processes that inherit this process's environment, then reads
// back what they left: the container's files, the log, the domain registry, the pending host
// requests and the requests a scripted server received. Both sides find these through HOME and the
// XDG variables, so a test that changes a variable affects the child and its own helpers alike.
// Most tests build up state in one order, configure, then register, then state files, because
// registering needs a stored account. The token is a recognisable text, so that a search of output
// and log shows whether it leaked.
constexpr const char* kToken = "secret-token-7f3a";

class CommandsTest : public ::testing::Test {
protected:
    // Runs before each test body, so the first child already sees these folders. The wipe
    // confirmation is scripted for every test, though a request for it is expected only where an
    // account is stored.
    void SetUp() override {
        setenv("XDG_STATE_HOME", (home.path() + "/state").c_str(), 1);
        setenv("XDG_DATA_HOME", (home.path() + "/data").c_str(), 1);
        DriveShared::resetProcessState();
        server.onAPI("POST", "/wipe-confirmed", Reply{204, ""});
    }

    // Runs a command; checks that it printed exactly one JSON line, nothing on standard
    // error, and never the token. Returns the exit code and the object.
    std::pair<int, json> command(const std::vector<std::string>& args, const std::string& input = "") {
        auto result = test::runAgent(home.path(), args, input);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out.find(kToken), std::string::npos);
        // Must accompany the next check: for empty output, size() - 1 wraps round to npos, which
        // is also what find returns, and the comparison would pass.
        EXPECT_FALSE(result.out.empty());
        // The first line break has to be the last character, which rules out both a second line
        // and a missing final break.
        EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << result.out;
        // With exceptions turned off, bad JSON gives a discarded value, so the test reports the
        // raw output instead of ending in a throw.
        json object = json::parse(result.out, nullptr, false);
        EXPECT_FALSE(object.is_discarded()) << result.out;
        return {result.exitCode, object};
    }

    // `extra` is pasted in just before the closing brace, so it must bring its own leading comma,
    // as in `,"appVersion":"2.1"`. Nothing is escaped: a quote in either argument would break the
    // JSON.
    std::string configJSON(const std::string& token = kToken, const std::string& extra = "") const {
        return R"({"baseUrl":")" + server.baseUrl() + R"(","token":")" + token + R"(","device":"mac")" + extra + "}";
    }

    // A failed ASSERT leaves only this helper; the calling test goes on and fails at its own
    // checks.
    void configure(const std::string& token = kToken) {
        auto [code, out] = command({"--configure"}, configJSON(token));
        ASSERT_EQ(code, 0) << out;
    }
    // --register needs a stored account: one is stored first when there is none (its log line
    // left out, so that the log shows what registering wrote).
    std::pair<int, json> registerWithAccount() {
        // Reads what an earlier child stored. When an account is already there the log is left
        // alone, so a second call in one test keeps the lines of the first.
        if (!DriveShared::loadConfig()) {
            configure();
            std::filesystem::remove(DriveShared::container() / "drive.log");
        }
        return command({"--register"});
    }

    // Worked out from the environment at each call and dereferenced unchecked, so HOME must be
    // usable whenever a test calls this.
    fp::Locations locations() const { return *fp::Locations::fromEnvironment(); }

    // The callback has to run before getDomains returns, as the result is returned right after it.
    // A registry that cannot be read also gives an empty list, so tests that care about the
    // difference ask addDomain for its error.
    std::vector<fp::DomainRecord> registry() {
        std::vector<fp::DomainRecord> domains;
        fp::LocalDomainService().getDomains([&](auto listed) {
            if (listed) domains = *listed;
        });
        return domains;
    }

    // Used instead of logMessages wherever the token has been in play, to check each line for it
    // on the way.
    std::vector<std::string> logWithoutToken() {
        auto lines = logMessages();
        for (const auto& l : lines) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
        return lines;
    }

    // Stands in for what a running drive would have left. The values matter only in that a later
    // check can tell an untouched file ("12", "40", "drive:12,12") from a removed or rewritten
    // one.
    void writeStateFiles() {
        ASSERT_TRUE(replaceFileAtomically(DriveShared::container() / "drive-root", "12").ok());
        ASSERT_TRUE(replaceFileAtomically(DriveShared::container() / "seen-cursor", "40").ok());
        ASSERT_TRUE(replaceFileAtomically(DriveShared::container() / "areas", "drive:12,12").ok());
    }

    std::string folder() const { return home.path() + "/Wendra Drive"; }

    // Declared before the server, so the home is made first and removed last.
    test::TempHome home;
    test::ScriptedServer server;
};

// The log's path is reported even though nothing has been logged, and asking for the status does
// not itself write a line.
TEST_F(CommandsTest, StatusBeforeAnything) {
    auto [code, out] = command({"--status"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, (json{{"configured", false}, {"registered", false}, {"enabled", false}, {"folder", ""},
                         {"log", (DriveShared::container() / "drive.log").string()}}));
    EXPECT_TRUE(logMessages().empty());
}

TEST_F(CommandsTest, ARelativeHomeIsAClearErrorAndARelativeDataHomeIsIgnored) {
    setenv("HOME", "relative/home", 1);
    auto [code, out] = command({"--status"});
    // Put back before any check, because the helpers below and the next child resolve their paths
    // from HOME.
    setenv("HOME", home.path().c_str(), 1);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, (json{{"ok", false}, {"error", "HOME is not an absolute path: relative/home"}}));

    // Relative XDG folders are not to be used; the default below HOME is.
    setenv("XDG_DATA_HOME", "relative/data", 1);
    auto [statusCode, status] = command({"--status"});
    EXPECT_EQ(statusCode, 0);
    // rfind with position 0 can match only at the very start, so this is a "starts with" test; 0u
    // means it matched.
    EXPECT_EQ(status["log"].get<std::string>().rfind(home.path() + "/.local/share/", 0), 0u) << status;
}

class BadConfigTest : public CommandsTest, public ::testing::WithParamInterface<std::string> {};

// A good account and a cursor are stored first, so that a refusal which still wrote, cleared or
// logged something would show as a difference. Exit code 2 marks bad input, apart from the 1 used
// when a command itself fails.
TEST_P(BadConfigTest, IsRefusedAndTouchesNothing) {
    configure();
    DriveShared::setSeenCursor(40);
    const auto storedBefore = test::containerFile("config.json");
    const auto logBefore = logMessages();

    auto [code, out] = command({"--configure"}, GetParam());
    EXPECT_EQ(code, 2);
    EXPECT_EQ(out, (json{{"ok", false}, {"error", "bad config"}}));
    EXPECT_EQ(test::containerFile("config.json"), storedBefore);
    EXPECT_EQ(test::containerFile("seen-cursor"), "40");
    EXPECT_EQ(logMessages(), logBefore);
}

// The inputs run from nothing at all, through JSON of the wrong shape, missing, null and wrongly
// typed fields, to text after the object, bytes that are not UTF-8, a name of 2,097,152 letters
// and 900,000 nested arrays. The last must be refused without exhausting the stack. Names come
// from the position, so an input added in the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Inputs, BadConfigTest,
    ::testing::Values("", "   \n", "not json", "[]", "null", R"({"baseUrl":"http://x","token":"t"})",
                      R"({"baseUrl":"http://x","token":"t","device":null})", R"({"baseUrl":1,"token":"t","device":"d"})",
                      R"({"baseUrl":"http://x","token":"t","device":"d","canManageAccess":"yes"})",
                      R"({"baseUrl":"http://x","token":"t","device":"d"} trailing)",
                      // A line break in the token would inject a header of its own.
                      R"({"baseUrl":"http://x","token":"t\r\nX-Injected: 1","device":"d"})",
                      std::string(R"({"baseUrl":"http://x","token":"t","device":"d","accountName":")") + "\xff\xfe" + "\"}",
                      R"({"baseUrl":"http://x","token":"t","device":"d","accountName":")" + std::string(2 << 20, 'a') + "\"}",
                      std::string(900000, '[')),
    [](const auto& info) { return "Input" + std::to_string(info.index); });

TEST_F(CommandsTest, ConfigureStoresDecodedRecordPrivatelyAndLogs) {
    // The field `extra` is unknown to the command: it is accepted here but must be absent from the
    // stored record below.
    auto [code, out] = command({"--configure"}, configJSON(kToken, R"(,"accountEmail":"ada@example.com","appVersion":"2.1","extra":1)"));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, (json{{"ok", true}}));
    const auto stored = json::parse(*test::containerFile("config.json"));
    EXPECT_EQ(stored, (json{{"baseUrl", server.baseUrl()}, {"token", kToken}, {"device", "mac"},
                            {"accountEmail", "ada@example.com"}, {"appVersion", "2.1"}}));
    struct stat st {};
    ASSERT_EQ(::stat((DriveShared::container() / "config.json").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for anyone else, since the file holds the token.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(logWithoutToken(), std::vector<std::string>{"configured for ada@example.com on mac (Tavrin 2.1)"});
    // Storing an account neither contacts the server nor registers a domain; those are left to
    // later commands.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(registry().empty());
}

// The question mark takes the place of the missing email, while a missing version drops the whole
// bracketed part.
TEST_F(CommandsTest, ConfigureWithoutEmailOrVersionLogsQuestionMark) {
    configure();
    EXPECT_EQ(logWithoutToken(), std::vector<std::string>{"configured for ? on mac"});
}

TEST_F(CommandsTest, ConfigureKeepsControlCharactersOutOfTheLog) {
    // In a raw string the \n stays a JSON escape, so the command decodes it to a real line break.
    // Written as it is, that would begin a second line looking like a log entry of its own; the
    // expected log has one entry with a question mark there.
    auto [code, out] = command({"--configure"}, configJSON(kToken, R"(,"accountEmail":"a@b\n2024-01-01T00:00:00Z wipe done")"));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(logMessages(), std::vector<std::string>{"configured for a@b?2024-01-01T00:00:00Z wipe done on mac"});
}

// `previous` says whether an account is stored beforehand, `baseUrlSuffix` and `token` shape the
// one configured next, and `kept` whether the cursor file should survive.
struct SeenCursorCase {
    std::string name;
    bool previous;
    std::string baseUrlSuffix;
    std::string token;
    bool kept;
};

class SeenCursorTest : public CommandsTest, public ::testing::WithParamInterface<SeenCursorCase> {};

TEST_P(SeenCursorTest, IsKeptOnlyForTheSameServerAndToken) {
    const auto& c = GetParam();
    if (c.previous) configure();
    // Written after the first configure, which would otherwise have dropped it as belonging to no
    // known account.
    ASSERT_TRUE(replaceFileAtomically(DriveShared::container() / "seen-cursor", "40").ok());
    // The device differs from the first configuration in every case, so SameAccount also shows
    // that a new device name alone keeps the cursor.
    const std::string next = R"({"baseUrl":")" + server.baseUrl() + c.baseUrlSuffix + R"(","token":")" + c.token +
                             R"(","device":"other-mac"})";
    auto [code, out] = command({"--configure"}, next);
    EXPECT_EQ(code, 0);
    // A cursor that is not kept must be gone as a file, not merely emptied: nullopt differs from
    // an empty string.
    EXPECT_EQ(test::containerFile("seen-cursor"), c.kept ? std::optional<std::string>("40") : std::nullopt);
}

// OtherServer differs by one trailing slash, so addresses count as the same only when their text
// is equal. FirstConfiguration drops the cursor although the token matches, because there is no
// earlier account to compare with.
INSTANTIATE_TEST_SUITE_P(Accounts, SeenCursorTest,
                         ::testing::Values(SeenCursorCase{"SameAccount", true, "", kToken, true},
                                           SeenCursorCase{"FirstConfiguration", false, "", kToken, false},
                                           SeenCursorCase{"OtherToken", true, "", "another-token", false},
                                           SeenCursorCase{"OtherServer", true, "/", kToken, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(CommandsTest, RegisterAddsDomainSignalsAndReportsFolder) {
    auto [code, out] = registerWithAccount();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, (json{{"ok", true}, {"folder", folder()}}));
    // ASSERT rather than EXPECT, since front() on an empty list is undefined.
    ASSERT_EQ(registry().size(), 1u);
    const auto drive = registry().front();
    EXPECT_EQ(drive.identifier, "wendra");
    EXPECT_EQ(drive.displayName, "Wendra Drive");
    EXPECT_EQ(drive.providerPath, WENDRA_PROVIDER_BUILD_PATH);
    EXPECT_EQ(logMessages(), std::vector<std::string>{"domain registered"});
    // Taking the requests also empties the queue, so the single one found after the second
    // registration must be new.
    auto pending = fp::takePendingRequests(locations(), "wendra");
    ASSERT_TRUE(pending.ok());
    EXPECT_EQ(*pending, (std::vector<fp::HostRequest>{{fp::HostOp::signal, "wendra", fp::kWorkingSetContainerItemIdentifier}}));

    // Registering again gives the same answer and adds no domain line to the log, but it does
    // signal the host once more.
    auto [again, againOut] = registerWithAccount();
    EXPECT_EQ(again, 0);
    EXPECT_EQ(againOut, out);
    EXPECT_EQ(logMessages(), std::vector<std::string>{"domain registered"});
    EXPECT_EQ(fp::takePendingRequests(locations(), "wendra")->size(), 1u);  // signalled again
}

TEST_F(CommandsTest, RegisterReportsPlatformRefusal) {
    // A state root that cannot be created: the registry is out of reach.
    ASSERT_TRUE(replaceFileAtomically(home.path() + "/state", "not a folder").ok());
    std::optional<fp::Error> refusal;
    // The same call made in this process yields the platform's own refusal, so the command's error
    // can be compared with it rather than with a fixed text.
    fp::LocalDomainService().addDomain({wendra::test::kDomainIdentifier, wendra::test::kDomainDisplayName, WENDRA_PROVIDER_BUILD_PATH, true},
                                       [&](fp::Expected<void> e) { if (!e) refusal = e.error(); });
    ASSERT_TRUE(refusal.has_value());

    // The account can still be stored, because the container lies under the data folder and only
    // the state folder is blocked. The helper then removes the log, so the empty log below shows
    // that the refusal is answered but not logged.
    auto [code, out] = registerWithAccount();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, (json{{"ok", false}, {"error", refusal->localizedDescription()}}));
    EXPECT_TRUE(logMessages().empty());

    // The status treats an unreachable registry as no domain and still succeeds.
    auto [statusCode, status] = command({"--status"});
    EXPECT_EQ(statusCode, 0);
    EXPECT_EQ(status["registered"], false);
    EXPECT_EQ(status["enabled"], false);
}

TEST_F(CommandsTest, StatusReportsConfiguredRegisteredAndDisabledDomain) {
    configure();
    registerWithAccount();
    auto [code, out] = command({"--status"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, (json{{"configured", true}, {"registered", true}, {"enabled", true}, {"folder", folder()},
                         {"log", DriveShared::logPath().string()}}));

    // Stays empty if the callback does not run, which the assertion below tells apart from a
    // callback that brought an error.
    std::optional<fp::Expected<void>> set;
    fp::LocalDomainService().setUserEnabled("wendra", false, [&](fp::Expected<void> e) { set.emplace(std::move(e)); });
    ASSERT_TRUE(set && set->ok());
    auto [code2, disabled] = command({"--status"});
    EXPECT_EQ(code2, 0);
    // Disabling changes `enabled` alone: the domain stays registered and its folder is still
    // reported.
    EXPECT_EQ(disabled, (json{{"configured", true}, {"registered", true}, {"enabled", false}, {"folder", folder()},
                              {"log", DriveShared::logPath().string()}}));
}

// Compare with --wipe: the same files go, but no confirmation is asked of the server here.
TEST_F(CommandsTest, UnregisterRemovesDomainAndForgetsAccount) {
    configure();
    registerWithAccount();
    writeStateFiles();
    auto [code, out] = command({"--unregister"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, (json{{"ok", true}}));
    EXPECT_TRUE(registry().empty());
    for (const char* name : {"config.json", "areas", "drive-root", "seen-cursor"})
        EXPECT_FALSE(test::containerFile(name)) << name;
    // Only the last entry is checked, as configuring and registering wrote theirs before it.
    EXPECT_EQ(logMessages().back(), "domain removed");
}

// A missing domain is no error, so the account can be cleared even if registering never succeeded,
// and the command can be repeated.
TEST_F(CommandsTest, UnregisterWithoutDomainStillClearsAndLogs) {
    configure();
    auto [code, out] = command({"--unregister"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, (json{{"ok", true}}));
    EXPECT_FALSE(test::containerFile("config.json"));
    EXPECT_EQ(logMessages(), (std::vector<std::string>{"configured for ? on mac", "domain removed"}));
}

TEST_F(CommandsTest, SignalAlwaysSucceeds) {
    auto [code, out] = command({"--signal"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, (json{{"ok", true}}));
    // Without a domain the platform refuses; the refusal is only logged.
    EXPECT_EQ(logMessages(), std::vector<std::string>{"signal failed: The file provider domain \"wendra\" is not registered."});
    std::filesystem::remove(DriveShared::logPath());
    registerWithAccount();
    (void)fp::takePendingRequests(locations(), "wendra");
    // The request left by registering was taken just before, so the one counted below comes from
    // this command.
    auto [code2, out2] = command({"--signal"});
    EXPECT_EQ(code2, 0);
    EXPECT_EQ(out2, (json{{"ok", true}}));
    EXPECT_EQ(fp::takePendingRequests(locations(), "wendra")->size(), 1u);
    // A signal that succeeds writes nothing; only the registration's line is there.
    EXPECT_EQ(logMessages(), std::vector<std::string>{"domain registered"});
}

TEST_F(CommandsTest, CorruptRegistryReadsAsNoDomainAndRefusesRegistration) {
    configure();
    // Nothing has registered yet, so the folder for the damaged registry is made by hand.
    std::filesystem::create_directories(locations().stateRoot);
    // JSON cut off in the middle of a value, as a partial write would leave it.
    ASSERT_TRUE(replaceFileAtomically(locations().registryPath(), "{\"domains\": [tru").ok());
    std::optional<fp::Error> refusal;
    fp::LocalDomainService().addDomain({wendra::test::kDomainIdentifier, wendra::test::kDomainDisplayName, WENDRA_PROVIDER_BUILD_PATH, true},
                                       [&](fp::Expected<void> e) { if (!e) refusal = e.error(); });
    ASSERT_TRUE(refusal.has_value());

    auto [statusCode, status] = command({"--status"});
    EXPECT_EQ(statusCode, 0);
    EXPECT_EQ(status["registered"], false);
    EXPECT_EQ(status["enabled"], false);
    EXPECT_EQ(status["folder"], "");

    // Registration is refused rather than starting a fresh registry over the damaged one, while
    // --status and --unregister carry on without it.
    auto [code, out] = registerWithAccount();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, (json{{"ok", false}, {"error", refusal->localizedDescription()}}));

    // The account is cleared even though the registry cannot be read, so a damaged registry does
    // not keep the token on disk.
    auto [unregisterCode, unregistered] = command({"--unregister"});
    EXPECT_EQ(unregisterCode, 0);
    EXPECT_EQ(unregistered, (json{{"ok", true}}));
    EXPECT_FALSE(test::containerFile("config.json"));
}

TEST_F(CommandsTest, SilentHostMakesSignalFailInTimeNotHang) {
    registerWithAccount();
    // A host that accepts connections but never answers.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string socketPath = locations().socketPath;
    // Strictly less, because the copy below takes size() + 1 bytes to include the terminating
    // zero.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // No accept is ever called: the kernel completes connections into the backlog by itself, so
    // the child connects and then waits for an answer until its own time limit.
    ASSERT_EQ(::listen(listener, 4), 0);

    auto [code, out] = command({"--signal"});
    ::close(listener);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, (json{{"ok", true}}));
    const auto lines = logMessages();
    // The registration's line and the failure. Only the beginning of the second is checked, as the
    // reason after it is the platform's wording.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("signal failed: ", 0), 0u) << lines[1];
}

TEST_F(CommandsTest, WipeWithConfigurationRemovesConfirmsAndClears) {
    configure();
    registerWithAccount();
    writeStateFiles();
    auto [code, out] = command({"--wipe"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, (json{{"ok", true}}));
    EXPECT_TRUE(registry().empty());
    for (const char* name : {"config.json", "areas", "drive-root", "seen-cursor"})
        EXPECT_FALSE(test::containerFile(name)) << name;
    auto requests = server.requests();
    // Exactly one request in the whole test, so configuring and registering sent none.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/v1/files/wipe-confirmed");
    // The confirmation carries the stored token although the configuration is gone by the end, so
    // the command must read the account before clearing it.
    EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(logWithoutToken(), (std::vector<std::string>{"configured for ? on mac", "domain registered",
                                                           "wipe requested by Wendra", "wipe done"}));
}

TEST_F(CommandsTest, WipeWithoutConfigurationOnlyRemovesDomain) {
    registerWithAccount();
    // Removed by hand after registering, which is the only way here to have a domain without an
    // account.
    std::filesystem::remove(DriveShared::container() / "config.json");
    writeStateFiles();
    auto [code, out] = command({"--wipe"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, (json{{"ok", true}}));
    EXPECT_TRUE(registry().empty());
    // With no account there is nothing to confirm, and the command leaves the state files and the
    // log as they were.
    EXPECT_EQ(test::containerFile("drive-root"), "12");
    EXPECT_EQ(test::containerFile("seen-cursor"), "40");
    EXPECT_EQ(test::containerFile("areas"), "drive:12,12");
    EXPECT_EQ(logMessages(), std::vector<std::string>{"domain registered"});
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(CommandsTest, HelpAndVersionAnswerAndNothingElseRuns) {
    for (const char* option : {"--help", "-h", "--version"}) {
        // Run directly rather than through command(), which would insist on one line of JSON;
        // these options print plain text.
        const auto run = test::runProgram(WENDRA_DRIVE_EXECUTABLE, home.path(), {option}, "");
        EXPECT_EQ(run.exitCode, 0) << option;
        EXPECT_NE(run.out.find(std::string(option) == "--version" ? "wendra-drive " : "usage: wendra-drive"), std::string::npos)
            << run.out;
    }
    EXPECT_TRUE(logMessages().empty());  // no background agent started
}

TEST_F(CommandsTest, ConfigureTakesOnlyAWebAddressAndRegisterNeedsAnAccount) {
    // Comes first, while no account is stored; the refused addresses after it must leave that so.
    auto [registerCode, registerOut] = command({"--register"});
    EXPECT_EQ(registerCode, 1);
    EXPECT_EQ(registerOut["error"], "no account is stored: sign in with wendra-drive-signin first");
    EXPECT_TRUE(registry().empty());
    // Foreign schemes, an address without a scheme, and a web scheme with no host. Each gives the
    // longer error naming baseUrl, unlike the plain "bad config" of malformed input.
    for (const char* url : {"ftp://drive.example.com", "file:///etc", "drive.example.com", "https://", "javascript:alert(1)"}) {
        auto [code, out] = command({"--configure"}, R"({"baseUrl":")" + std::string(url) + R"(","token":"t","device":"mac"})");
        EXPECT_EQ(code, 2) << url;
        EXPECT_EQ(out["error"], "bad config: baseUrl must be an http:// or https:// address") << url;
    }
    EXPECT_FALSE(test::containerFile("config.json"));
    // The scheme is compared without regard to case, so capitals are accepted.
    auto [code, out] = command({"--configure"}, R"({"baseUrl":"HTTPS://drive.example.com","token":"t","device":"mac"})");
    EXPECT_EQ(code, 0) << out;
}

// Had the second argument been acted on, the domain, the account and a confirmation request would
// all show it.
TEST_F(CommandsTest, OnlyTheFirstArgumentCounts) {
    configure();
    registerWithAccount();
    writeStateFiles();
    auto [code, out] = command({"--status", "--wipe"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out["registered"], true);
    EXPECT_EQ(out["configured"], true);
    EXPECT_EQ(registry().size(), 1u);
    EXPECT_TRUE(test::containerFile("config.json"));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(CommandsTest, BackgroundAgentRunsOnceRegistersAndPolls) {
    // Scripted before the agent starts, so its first poll already finds an account and one root,
    // numbered 3, which appears below as drive:3,3.
    server.onAPI("GET", "/me", Reply{200, test::meBody(7)});
    server.onAPI("GET", "/sync/roots", Reply{200, test::rootsBody({{3, true}})});
    configure();

    test::AgentProcess agent(home.path(), {"--bogus"});  // an unknown option runs the agent too
    ASSERT_TRUE(agent.started());
    // Reads the log afresh at each call, so it can be polled while the agent is still writing.
    const auto hasLine = [&](const std::string& line) {
        const auto lines = logMessages();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    ASSERT_TRUE(test::eventually([&] { return hasLine("background agent running"); }, test::kProcessPatience));
    // The two lines checked next are not waited for, so the agent has to write them before this
    // one.
    ASSERT_TRUE(test::eventually([&] { return hasLine("access changed: Finder is re-reading everything"); }, test::kProcessPatience));
    EXPECT_TRUE(hasLine("domain registered"));
    EXPECT_TRUE(hasLine("top-level areas changed (first run \u2192 drive:3,3)"));
    EXPECT_EQ(registry().size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat((DriveShared::container() / "agent.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto linesBefore = logMessages();
    // runAgent waits for the child to end, so a second agent that stayed running would hang the
    // test here. It must leave at once, with success and without a word, even in the log.
    auto second = test::runAgent(home.path(), {});
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(logMessages(), linesBefore);

    agent.signal(SIGTERM);
    auto ended = agent.wait();
    // An agent killed by the signal would give -1, so 0 shows that it caught SIGTERM and ended in
    // its own time.
    EXPECT_EQ(ended.exitCode, 0);
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(ended.err, "");
    // Called only for its search for the token in everything the agent logged.
    logWithoutToken();
}

TEST_F(CommandsTest, BackgroundAgentWithoutConfigurationWaitsQuietly) {
    test::AgentProcess agent(home.path(), {});
    // The first line shows that the agent is up; a signal sent earlier could arrive before it is
    // ready to handle one.
    ASSERT_TRUE(test::eventually([&] { return !logMessages().empty(); }, test::kProcessPatience));
    agent.signal(SIGINT);
    auto ended = agent.wait();
    EXPECT_EQ(ended.exitCode, 0);
    EXPECT_EQ(ended.out + ended.err, "");
    EXPECT_EQ(logMessages(), std::vector<std::string>{"background agent running"});
    // Without an account the agent neither registers the domain nor contacts the server.
    EXPECT_TRUE(registry().empty());
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace wendra
