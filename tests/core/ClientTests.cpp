/*
 * Checks how DriveAPI builds its requests and how it sorts what comes back into errors. The URL
 * and user agent tests call the client's helpers directly, while the fixture tests script a reply
 * on a local server, send a request and then read either the recorded request or the returned
 * error. Errors fall into two main kinds: http for an answer that refuses, network for a server
 * that is busy, unreachable or cut off. Callers see the kind and the text, so both are compared
 * exactly where they are fixed.
 */
#include <gtest/gtest.h>

#include "core/DriveAPI.h"
#include "tests/support/ScriptedServer.h"

using namespace wendra;
using test::Reply;
using test::ScriptedServer;

namespace {

// Only the base address and the app version vary between tests. The token is fixed because later
// tests look for it in the header and make sure it is missing from error texts.
DriveConfig configFor(const std::string& base, std::optional<std::string> appVersion = std::nullopt) {
    return DriveConfig{base, "tok-123", "Mac", {}, {}, {}, {}, appVersion};
}

// The no-break space U+00A0 and the ideographic space U+3000 are trimmed like blanks and tabs. A
// version with nothing left after trimming counts as absent, so the agent has no "Tavrin/" part.
TEST(DriveAPIUserAgent, TrimsHorizontalSpace) {
    struct Case { std::optional<std::string> version; const char* agent; };
    for (const auto& c : {Case{{}, "WendraDrive-macOS"}, Case{"", "WendraDrive-macOS"},
                          Case{" \t\u3000 ", "WendraDrive-macOS"}, Case{" 3.4.1 ", "Tavrin/3.4.1 WendraDrive-macOS"},
                          Case{"\u00a03.4\t", "Tavrin/3.4 WendraDrive-macOS"}}) {
        EXPECT_EQ(DriveAPI::userAgent(configFor("x", c.version)), c.agent);
    }
}

// An item without a value is dropped, and with no items left there is no question mark either. In
// a value a space becomes %20, a plus sign %2B, and é the two UTF-8 bytes %C3%A9.
TEST(DriveAPIURL, StripsSlashesAndDropsAbsentQueryItems) {
    for (const char* base : {"http://h:1", "http://h:1/", "http://h:1//"}) {
        DriveAPI api(configFor(base));
        EXPECT_EQ(*api.url("/sync/roots"), "http://h:1/api/v1/files/sync/roots");
        EXPECT_EQ(*api.url("/x", {{"a", std::nullopt}}), "http://h:1/api/v1/files/x");
        EXPECT_EQ(*api.url("/x", {{"q", "a&b=c d+é"}}), "http://h:1/api/v1/files/x?q=a%26b%3Dc%20d%2B%C3%A9");
    }
}

// A base that can't form a URL is reported as a network error, the same kind as an unreachable
// server, not as a kind of its own.
TEST(DriveAPIURL, InvalidBaseFailsWithoutARequest) {
    for (const char* base : {"http://bad host", "", "ftp://h", "not a url"}) {
        DriveAPI api(configFor(base));
        auto r = api.request("GET", "/me");
        ASSERT_FALSE(r.ok()) << base;
        EXPECT_EQ(r.error().as<DriveAPIError>()->kind, DriveAPIError::Kind::network) << base;
    }
}

class ClientTest : public testing::Test {
protected:
    // The server must be declared before the client, whose initialiser reads its address. The
    // extra slash and the padded version send every fixture test through the trimming too.
    ScriptedServer server;
    DriveAPI api{configFor(server.baseUrl() + "/", " 2.0 ")};
};

TEST_F(ClientTest, SendsTheFixedHeaders) {
    server.onAPI("GET", "/me", Reply{200, "{}"});
    server.onAPI("PUT", "/raw", Reply{204, ""});
    server.onAPI("POST", "/json", Reply{200, "ok"});
    ASSERT_TRUE(api.request("GET", "/me").ok());
    auto empty = api.request("PUT", "/raw", {}, std::nullopt, std::string("bytes"));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, "");
    // When both a JSON and a raw body are given, the JSON one is sent and sets the content type.
    ASSERT_TRUE(api.request("POST", "/json", {}, nlohmann::json{{"a", 1}}, std::string("ignored")).ok());

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    const auto& get = requests[0];
    EXPECT_EQ(get.header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(get.header("Accept"), "application/json");
    EXPECT_EQ(get.header("X-Requested-With"), "XMLHttpRequest");
    EXPECT_EQ(get.header("User-Agent"), "Tavrin/2.0 WendraDrive-macOS");
    EXPECT_FALSE(get.hasHeader("Content-Type"));
    EXPECT_EQ(requests[1].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(requests[1].body, "bytes");
    EXPECT_EQ(requests[2].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[2].body, R"({"a":1})");
}

struct StatusCase {
    int status;
    std::string body;
    DriveAPIError::Kind kind;
    std::string text;
};

class StatusClassification : public ClientTest, public testing::WithParamInterface<StatusCase> {};

TEST_P(StatusClassification, GivesTheCaseAndText) {
    const auto& c = GetParam();
    server.onAPI("GET", "/x", Reply{c.status, c.body});
    auto r = api.request("GET", "/x");
    ASSERT_FALSE(r.ok());
    const auto* e = r.error().as<DriveAPIError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, c.kind);
    EXPECT_EQ(r.error().text(), c.text);
}

// Statuses 408, 429 and 503 mean a busy server and become network errors whose text ignores the
// message in the body. The others keep their number, redirects included. Their text ends with the
// JSON message, or with nothing after the colon when the body has none, as with the HTML page.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusClassification,
    testing::Values(
        StatusCase{409, R"({"message":"Name taken","conflict":"exists"})", DriveAPIError::Kind::http, "Wendra answered 409: Name taken"},
        StatusCase{404, "<html>nope</html>", DriveAPIError::Kind::http, "Wendra answered 404: "},
        StatusCase{499, "", DriveAPIError::Kind::http, "Wendra answered 499: "},
        StatusCase{302, "", DriveAPIError::Kind::http, "Wendra answered 302: "},
        StatusCase{503, R"({"message":"ignored"})", DriveAPIError::Kind::network, "Can't reach Wendra (Wendra is busy (503))"},
        StatusCase{408, "", DriveAPIError::Kind::network, "Can't reach Wendra (Wendra is busy (408))"},
        StatusCase{429, "", DriveAPIError::Kind::network, "Can't reach Wendra (Wendra is busy (429))"}),
    [](const auto& info) { return "status" + std::to_string(info.param.status); });

TEST_F(ClientTest, RefusalBodyIsKept) {
    server.onAPI("GET", "/x", Reply{409, R"({"message":"m","conflict":"stale"})"});
    auto r = api.request("GET", "/x");
    EXPECT_EQ(r.error().as<DriveAPIError>()->conflict(), "stale");
}

TEST_F(ClientTest, RedirectsAreNotFollowed) {
    ScriptedServer elsewhere;
    server.onAPI("GET", "/me", Reply{302, "", "text/plain"});
    auto r = api.request("GET", "/me");
    EXPECT_TRUE(r.error().as<DriveAPIError>()->isHTTP(302));
    EXPECT_TRUE(elsewhere.requests().empty());
}

// The status is 200 and the body is valid JSON, so the failure comes from fitting it to
// MeResponse. It keeps its own type and is not turned into a DriveAPIError.
TEST_F(ClientTest, TypedGetFailsWithTheDecodingFailure) {
    server.onAPI("GET", "/me", Reply{200, R"({"user":{"id":1,"name":"A"},"chunk_size":1,"cursor":1})"});
    auto r = api.get<MeResponse>("/me");
    EXPECT_TRUE(r.error().is<DecodingError>());
}

TEST_F(ClientTest, TransportFailuresAreNetworkErrors) {
    // The final true makes the server drop the connection partway through the body, so a success
    // status alone is not enough.
    server.onAPI("GET", "/cut", Reply{200, std::string(100000, 'x'), "application/json", {}, true});
    auto cut = api.request("GET", "/cut");
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().as<DriveAPIError>()->kind, DriveAPIError::Kind::network);

    // The server is gone at the end of the inner block, leaving a port number that was just valid
    // but now has no listener.
    int port = 0;
    { ScriptedServer gone; port = gone.port(); }
    DriveAPI refused(configFor("http://127.0.0.1:" + std::to_string(port)));
    auto r = refused.request("GET", "/me");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().as<DriveAPIError>()->kind, DriveAPIError::Kind::network);
    EXPECT_TRUE(r.error().text().starts_with("Can't reach Wendra (")) << r.error().text();
    EXPECT_EQ(r.error().text().find("tok-123"), std::string::npos);
}

// A hundred requests in a row must share one connection, so the client has to keep it open between
// calls.
TEST_F(ClientTest, ConnectionsAreReused) {
    server.onAPI("GET", "/me", Reply{200, "{}"});
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(api.request("GET", "/me").ok());
    EXPECT_EQ(server.connectionsOpened(), 1u);
}

TEST(DriveAPIErrorText, FixedTexts) {
    EXPECT_EQ(Error(DriveAPIError::notConfigured()).text(), "Wendra Drive isn't connected");
    EXPECT_EQ(Error(DriveAPIError::localChanged()).text(), "The file changed while it was uploading");
    EXPECT_EQ(Error(DriveAPIError::http(0)).text(), "Wendra answered 0: ");
}

}  // namespace
