// What bounds the client's exchanges: the length of a reply, one wait per operation for a
// server that never answers, the caller's cancellation; and a listing read page by page.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>
#include <thread>

#include "core/DriveAPI.h"
#include "core/OperationScope.h"
#include "tests/support/Eventually.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/Silence.h"
#include "core/TransferErrors.h"

using namespace wendra;
using test::Reply;
using test::ScriptedServer;
using test::Silence;

namespace {

DriveConfig configFor(const std::string& base) { return DriveConfig{base, "tok-123", "Mac", {}, {}, {}, {}, {}}; }

// Takes the platform error out of a network error so that tests can compare it directly. Any other
// error becomes a placeholder that carries its text, so a failed comparison shows what really
// happened.
PlatformError underlying(const Error& error) {
    const auto* e = error.as<DriveAPIError>();
    if (!e || e->kind != DriveAPIError::Kind::network) return PlatformError{"not a network error", 0, error.text()};
    return e->underlying;
}

// item(1) gives {"type":"file","id":1,"name":"f1","deleted":false}, one element for a hand-built
// listing.
std::string item(int64_t id) {
    return R"({"type":"file","id":)" + std::to_string(id) + R"(,"name":"f)" + std::to_string(id) + R"(","deleted":false})";
}

TEST(ReplyLimits, AReplyThatNeverEndsStopsAtTheLimit) {
    ScriptedServer server;
    // Spaces are allowed before a JSON value, so a parser has no reason to give up early; only the
    // length limit can end this reply.
    Reply endless{200, std::string(4096, ' ')};
    endless.endless = true;
    server.onAPI("GET", "/me", endless);
    server.onAPI("GET", "/sync/folders/7/children", endless);
    SessionConfiguration configuration;
    // The two limits differ on purpose: the error of /me has to name 65536 and that of the listing
    // 1 << 20, which shows that each kind of reply uses its own.
    configuration.maxReplyBytes = 65536;
    configuration.maxListingBytes = 1 << 20;
    DriveAPI api(configFor(server.baseUrl()), configuration);

    auto me = api.get<MeResponse>("/me");
    ASSERT_FALSE(me.ok());
    EXPECT_EQ(underlying(me.error()), replyTooLongError(65536));

    size_t pages = 0;
    auto listing = api.listChildren(7, 100, [&](std::vector<SyncItem>) -> Result<void> {
        ++pages;
        return {};
    });
    ASSERT_FALSE(listing.ok());
    EXPECT_EQ(underlying(listing.error()), replyTooLongError(1 << 20));
    // No item was ever complete, so the page callback must not have run, not even with an empty
    // page.
    EXPECT_EQ(pages, 0u);
}

// Checks both sides of the boundary for a body of 1000 bytes: an expected size of 999 fails and
// leaves no file at the target, while 1000 succeeds.
TEST(ReplyLimits, ADownloadLongerThanItsExpectedSizeFails) {
    ScriptedServer server;
    server.onAPI("GET", "/files/5/download", Reply{200, std::string(1000, 'x'), "application/octet-stream"});
    DriveAPI api(configFor(server.baseUrl()));
    const auto directory = std::filesystem::temp_directory_path();
    // The process id keeps test processes that run at the same time from sharing a target file.
    const auto to = directory / ("limits-test-" + std::to_string(::getpid()));
    auto done = api.download(5, std::nullopt, std::nullopt, to, 999);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(underlying(done.error()), replyTooLongError(999));
    EXPECT_FALSE(std::filesystem::exists(to));
    ASSERT_TRUE(api.download(5, std::nullopt, std::nullopt, to, 1000).ok());
    std::filesystem::remove(to);
}

TEST(Listing, ArrivesInPagesWithItsCursor) {
    ScriptedServer server;
    std::string body = R"({"items":[)";
    for (int i = 1; i <= 2500; ++i) {
        if (i > 1) body += ',';
        body += item(i);
    }
    body += R"(],"cursor":42})";
    server.onAPI("GET", "/sync/folders/7/children", Reply{200, body});
    // The first item is valid and the second has a string as its id, so the error has to point at
    // index 1.
    server.onAPI("GET", "/sync/folders/8/children", Reply{200, R"({"items":[)" + item(1) + R"(,{"id":"x"}]})"});
    server.onAPI("GET", "/sync/folders/9/children", Reply{404, R"({"message":"No such folder"})"});
    DriveAPI api(configFor(server.baseUrl()));

    std::vector<size_t> sizes;
    int64_t last = 0;
    auto cursor = api.listChildren(7, 1000, [&](std::vector<SyncItem> items) -> Result<void> {
        sizes.push_back(items.size());
        // last runs on across the pages, so a lost, repeated or reordered item shows up even at a
        // page boundary.
        for (const auto& i : items) EXPECT_EQ(i.id, ++last);
        return {};
    });
    ASSERT_TRUE(cursor.ok()) << cursor.error().text();
    EXPECT_EQ(*cursor, 42);
    // 2500 items at 1000 a page: two full pages, then the remaining 500.
    EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));

    auto bad = api.listChildren(8, 1000, [](std::vector<SyncItem>) -> Result<void> { return {}; });
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().is<DecodingError>());
    // The log says which item spoilt the listing.
    ASSERT_TRUE(bad.error().as<DecodingError>());
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    EXPECT_EQ(bad.error().as<DecodingError>()->detail.rfind("items[1]: ", 0), 0u) << bad.error().text();

    auto missing = api.listChildren(9, 1000, [](std::vector<SyncItem>) -> Result<void> { return {}; });
    ASSERT_FALSE(missing.ok());
    ASSERT_TRUE(missing.error().as<DriveAPIError>());
    EXPECT_TRUE(missing.error().as<DriveAPIError>()->isHTTP(404));
}

// A server whose two routes are held back once silence has begun. held() lists the paths that
// arrived, which lets the tests prove that a later request was never sent.
class SilentServer : public testing::Test {
protected:
    SilentServer() {
        server.onAPI("GET", "/me", silence.answer(Reply{200, "{}"}));
        server.onAPI("GET", "/sync/items/file/3", silence.answer(Reply{200, "{}"}));
        silence.begin();
    }
    ScriptedServer server;
    Silence silence;
};

TEST_F(SilentServer, AnOperationWaitsOnceThenEveryLaterExchangeFailsAtOnce) {
    SessionConfiguration configuration;
    configuration.requestTimeout = std::chrono::seconds(1);
    DriveAPI api(configFor(server.baseUrl()), configuration);
    // The scope has to span both calls, since it is what joins them into one operation. The first
    // uses up the wait of one second and ends with curl's timeout; the second fails at once with
    // waitedOutError, and held() shows only /me.
    OperationScope operation;
    auto me = api.get<MeResponse>("/me");
    ASSERT_FALSE(me.ok());
    EXPECT_EQ(underlying(me.error()).code, CURLE_OPERATION_TIMEDOUT);
    auto item = api.item("file", 3);
    ASSERT_FALSE(item.ok());
    EXPECT_EQ(underlying(item.error()), waitedOutError());
    EXPECT_EQ(silence.held(), std::vector<std::string>{"/api/v1/files/me"});
}

TEST_F(SilentServer, ACancelledOperationStopsItsExchangeAndSendsNoOther) {
    DriveAPI api(configFor(server.baseUrl()));
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::thread canceller([&] {
        // Waits until the request has reached the server, so the cancellation hits a running
        // exchange and not one that has yet to start. The flag is set even if this wait fails, so
        // the main thread is still released.
        EXPECT_TRUE(test::eventually([&] { return !silence.held().empty(); }));
        cancelled->store(true);
    });
    // The scope gets the flag that the other thread sets. It stays set afterwards, which is why
    // the second call fails with the same error without sending anything.
    OperationScope operation(cancelled);
    auto me = api.get<MeResponse>("/me");
    // Joined before the assertions, since a fatal one would leave the test with the thread still
    // joinable.
    canceller.join();
    ASSERT_FALSE(me.ok());
    EXPECT_EQ(underlying(me.error()), cancelledError());
    auto item = api.item("file", 3);
    ASSERT_FALSE(item.ok());
    EXPECT_EQ(underlying(item.error()), cancelledError());
    EXPECT_EQ(silence.held(), std::vector<std::string>{"/api/v1/files/me"});
}

}  // namespace
