/*
 * Checks the line protocol between manager and host, and the file that keeps requests until a host
 * takes them. The protocol tests work on strings alone: requests and replies are formatted and
 * parsed back, and a table of malformed lines is matched with exact error texts. The pending tests
 * run in a temporary home and follow a request from being recorded to being taken, including a
 * corrupt file and a removed domain. Recording works only for a registered domain, so those tests
 * add one first, except where the refusal itself is checked.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/platform/manager/ManagerTestSupport.h"
#include "platform/manager/HostProtocol.h"
#include "platform/manager/ManagerErrors.h"

namespace fp::test {
namespace {

// The text is compared exactly: keys in alphabetical order, no spaces, and one newline that ends
// the request.
TEST(HostProtocol, RequestLinesRoundTrip) {
    const HostRequest r{HostOp::reimport, "wendra", "NSFileProviderRootContainerItemIdentifier"};
    const std::string line = formatRequestLine(r);
    EXPECT_EQ(line, "{\"domain\":\"wendra\",\"item\":\"NSFileProviderRootContainerItemIdentifier\",\"op\":\"reimport\"}\n");
    auto parsed = parseRequestLine(line);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, r);
    // Quotes and line breaks inside an item stay inside one line.
    const HostRequest tricky{HostOp::signal, "wendra", "a\"b\nc"};
    const std::string trickyLine = formatRequestLine(tricky);
    // The first newline found is also the last character, so the one inside the item was escaped.
    // A raw newline would make a reader that stops at line ends cut the request short.
    EXPECT_EQ(trickyLine.find('\n'), trickyLine.size() - 1);
    EXPECT_EQ(*parseRequestLine(trickyLine), tricky);
}

struct BadLine {
    std::string line;
    std::string description;
};

class BadRequestLineTest : public ::testing::TestWithParam<BadLine> {};

TEST_P(BadRequestLineTest, IsAnErrorTheHostCanSendBack) {
    auto parsed = parseRequestLine(GetParam().line);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().localizedDescription(), GetParam().description);
    // The expected text goes through the JSON library as well, because descriptions may hold
    // quotes: "item" has to arrive as \"item\" inside the reply.
    EXPECT_EQ(errorReplyLine(parsed.error().localizedDescription()),
              "{\"error\":" + nlohmann::json(GetParam().description).dump() + ",\"ok\":false}\n");
}

// The cases fail at successive stages: no JSON, JSON that is not an object, a missing field, a
// field of the wrong type, an unknown op and a bad domain identifier. The last one, 70000 spaces,
// is no JSON either but is reported as too long, so the length is checked before parsing.
INSTANTIATE_TEST_SUITE_P(
    Lines, BadRequestLineTest,
    ::testing::Values(BadLine{"", "The request is not a JSON object."},
                      BadLine{"signal wendra", "The request is not a JSON object."},
                      BadLine{"[]", "The request is not a JSON object."},
                      BadLine{"{\"op\":\"signal\",\"domain\":\"wendra\"}", "The request has no text \"item\"."},
                      BadLine{"{\"op\":1,\"domain\":\"wendra\",\"item\":\"x\"}", "The request has no text \"op\"."},
                      BadLine{"{\"op\":\"delete\",\"domain\":\"wendra\",\"item\":\"x\"}", "The request's op \"delete\" is unknown."},
                      BadLine{"{\"op\":\"signal\",\"domain\":\"../x\",\"item\":\"x\"}", "The domain identifier contains \"/\"."},
                      BadLine{std::string(70000, ' '), "The request line is too long."}));

TEST(HostProtocol, ReplyLines) {
    EXPECT_EQ(okReplyLine(), "{\"ok\":true}\n");
    auto ok = parseReplyLine(okReplyLine());
    ASSERT_TRUE(ok.ok());
    // There are two layers of result. The outer one tells whether the line was a valid reply, the
    // inner one whether the host accepted the request. A refusal is therefore a good outer value
    // holding an error, while "hello" fails in the outer layer.
    EXPECT_TRUE(ok->ok());
    auto refused = parseReplyLine(errorReplyLine("no provider"));
    ASSERT_TRUE(refused.ok());
    ASSERT_FALSE(refused->ok());
    EXPECT_TRUE(refused->error().is(kFileProviderErrorDomain, ManagerErrorCode::cannotSynchronize));
    EXPECT_EQ(refused->error().localizedDescription(), "The file provider host could not take the request: no provider");
    EXPECT_FALSE(parseReplyLine("hello").ok());
}

// Recording a, b and a again yields {a, b}: an equal request is not stored twice, and the order of
// first recording is kept.
TEST_F(ManagerTest, PendingRequestsMergeAndAreTakenOnce) {
    ASSERT_TRUE(add(service, record("wendra")).ok());
    const HostRequest a{HostOp::signal, "wendra", kWorkingSetContainerItemIdentifier};
    const HostRequest b{HostOp::reimport, "wendra", kRootContainerItemIdentifier};
    ASSERT_TRUE(recordPendingRequest(locations, a).ok());
    ASSERT_TRUE(recordPendingRequest(locations, b).ok());
    ASSERT_TRUE(recordPendingRequest(locations, a).ok());  // already there
    EXPECT_EQ(mode(locations.pendingPath("wendra")), 0600u);

    auto taken = takePendingRequests(locations, "wendra");
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(*taken, (std::vector<HostRequest>{a, b}));
    // Taking removes the file, so a request is handed out once. A second take finds no file and
    // succeeds with an empty list.
    EXPECT_FALSE(exists(locations.pendingPath("wendra")));
    taken = takePendingRequests(locations, "wendra");
    ASSERT_TRUE(taken.ok());
    EXPECT_TRUE(taken->empty());
}

TEST_F(ManagerTest, PendingRequestForAnUnregisteredDomainIsRefused) {
    auto e = recordPendingRequest(locations, HostRequest{HostOp::signal, "wendra", "x"});
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(e.error().is(kFileProviderErrorDomain, ManagerErrorCode::providerDomainNotFound));
    // The refusal must come before any folder is created, or a stray request would leave state
    // behind for a domain nobody added.
    EXPECT_FALSE(exists(locations.domainFolder("wendra")));
}

TEST_F(ManagerTest, CorruptPendingFileIsMovedAsideWhenTaken) {
    ASSERT_TRUE(add(service, record("wendra")).ok());
    // This is valid JSON with an unknown op, so it is the content check that rejects it, not the
    // parser.
    writeFile(locations.pendingPath("wendra"), "{\"requests\":[{\"op\":\"explode\",\"item\":\"x\"}]}");
    // Recording reports the corrupt file and leaves it in place; the take below still finds the
    // same content.
    auto recorded = recordPendingRequest(locations, HostRequest{HostOp::signal, "wendra", "x"});
    ASSERT_FALSE(recorded.ok());
    EXPECT_TRUE(recorded.error().is(kCocoaErrorDomain, ManagerErrorCode::fileReadCorruptFile));

    auto taken = takePendingRequests(locations, "wendra");
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().localizedDescription(),
              "The file " + locations.pendingPath("wendra") + " is corrupt (unknown op \"explode\").");
    // Moving the file aside keeps its content for inspection and frees the path, which is why
    // recording works again below.
    EXPECT_TRUE(exists(locations.pendingPath("wendra") + ".corrupt"));
    // Requests are recorded again afterwards.
    EXPECT_TRUE(recordPendingRequest(locations, HostRequest{HostOp::signal, "wendra", "x"}).ok());
}

TEST_F(ManagerTest, RemovingADomainDropsItsPendingRequests) {
    ASSERT_TRUE(add(service, record("wendra")).ok());
    ASSERT_TRUE(recordPendingRequest(locations, HostRequest{HostOp::signal, "wendra", "x"}).ok());
    ASSERT_TRUE(remove(service, record("wendra"), RemoveMode::removeAll).ok());
    ASSERT_TRUE(add(service, record("wendra")).ok());
    // The domain is added again under the same identifier, and it must not inherit requests meant
    // for its predecessor.
    EXPECT_TRUE(takePendingRequests(locations, "wendra")->empty());
}

}  // namespace
}  // namespace fp::test
