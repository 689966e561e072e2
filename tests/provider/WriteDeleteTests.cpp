// Deleting items against the scripted loopback server: the request per kind, the server's
// refusals and missing items, top-level folders, and the log lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/provider/WriteFixture.h"
#include "tests/support/ScriptedServer.h"

namespace wendra::test {
namespace {

using nlohmann::json;

// Each row scripts the server's look-up and delete replies for one identifier, and the
// parameterized test turns them into routes. The test then deletes the item twice, with default
// options and with the recursive one, and compares the answer, the requests other than GET and the
// new log lines. The extension is restarted before each pass because that is what moves the start
// of the new log lines. A second fixture never connects, to cover a deletion without a stored
// account.
struct DeleteCase {
    std::string name;
    std::string identifier;
    std::string baseVersion;
    // Without a cursor, a folder's DELETE carries no known_cursor and a refusal's log line shows
    // "?" instead of the number.
    std::optional<int64_t> seenCursor;
    std::optional<Reply> itemReply;    // GET of the item; absent: the item below
    std::optional<Reply> deleteReply;  // absent: 204
    std::vector<std::string> requests;  // after the item look-up, "METHOD path?query"
    // Domain and code; absent means the deletion has to succeed.
    std::optional<std::pair<std::string, int64_t>> error;
    // An empty list is an expectation too: an item already gone and a refused top-level folder
    // must log nothing.
    std::vector<std::string> lines;
};

const Reply kFile{200, R"({"item":{"type":"file","id":6,"parent_id":3,"name":"a.txt","version_id":57,"deleted":false}})"};
const Reply kFolder{200, R"({"item":{"type":"folder","id":5,"parent_id":3,"name":"Plans","deleted":false}})"};
// Has no parent_id, and kProjectTop below adds a project_id; both must be refused after the
// look-up, before any DELETE.
const Reply kStudio{200, R"({"item":{"type":"folder","id":9,"name":"Studio","deleted":false}})"};
const Reply kProjectTop{200, R"({"item":{"type":"folder","id":10,"project_id":501,"name":"Harbor","deleted":false}})"};
const Reply kRefused{409, R"({"message":"changed since your copy","conflict":"changed"})"};

class DeleteTest : public WriteTest, public ::testing::WithParamInterface<DeleteCase> {
protected:
    void SetUp() override {
        WriteTest::SetUp();
        // Has to follow WriteTest::SetUp, which resets the process state, and points the stored
        // account at this test's server.
        connect(server.baseUrl());
    }
    ScriptedServer server;
};

TEST_P(DeleteTest, AnswersOnceWithTheExpectedRequestsAndLines) {
    const auto& c = GetParam();
    DriveShared::setSeenCursor(c.seenCursor);
    const auto parsed = DriveID::parse(c.identifier);
    // An identifier that doesn't parse gets no routes; "f:6" gets GET /sync/items/file/6 and
    // DELETE /files/6.
    if (parsed) {
        const std::string path = "/sync/items/" + parsed->type + "/" + std::to_string(parsed->id);
        server.onAPI("GET", path, c.itemReply.value_or(parsed->type == "file" ? kFile : kFolder));
        const std::string target = (parsed->type == "file" ? "/files/" : "/folders/") + std::to_string(parsed->id);
        server.onAPI("DELETE", target, c.deleteReply.value_or(Reply{204, ""}));
    }
    // Both passes share one set of expectations, so the recursive option may change neither
    // requests nor answer.
    for (const auto options : {fp::DeleteItemOptions(), fp::DeleteItemOptions::recursive}) {
        // Drops the first pass's requests; the routes scripted above have to remain for the
        // second.
        server.clear();
        startExtension();
        auto o = remove(c.identifier, c.baseVersion, options);
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.completed, 1);
        EXPECT_EQ(o.total, 1);
        if (c.error) {
            ASSERT_TRUE(isError(o.error, c.error->first.c_str(), c.error->second)) << (o.error ? o.error->code : 0);
            // Every error reads as words, never as a domain and a code.
            EXPECT_EQ(o.error->localizedDescription().find("Domain"), std::string::npos);
        } else {
            // The streamed code is evaluated only when the expectation fails, which is exactly
            // when there is an error to read.
            EXPECT_FALSE(o.error) << o.error->code;
        }
        std::vector<std::string> sent;
        for (const auto& r : server.requests()) {
            // Look-ups are left out, so a row's requests list only what would change the server.
            if (r.method == "GET") continue;
            std::string query;
            for (const auto& [k, v] : r.query) query += (query.empty() ? "?" : "&") + k + "=" + v;
            // Catches a bare "?" sent with no parameters, which the rebuilt query string alone
            // would hide.
            EXPECT_EQ(r.hasQuery, !query.empty());
            // Cuts the API prefix: "/api/v1/files/files/6" becomes "/files/6".
            sent.push_back(r.method + " " + r.path.substr(std::string("/api/v1/files").size()) + query);
        }
        EXPECT_EQ(sent, c.requests);
        EXPECT_EQ(newLogLines(), c.lines);
    }
}

// Shared by the server's 409 refusals and by the top-level folders that are refused without a
// DELETE.
const std::pair<std::string, int64_t> kRejected{fp::kFileProviderErrorDomain, -1006};

// Files send their base version and folders the cursor. "57a" is dropped whole, not cut to 57. A
// 404 from either call counts as success, while a look-up failing with 503 doesn't stop the
// deletion and only makes the log fall back to "f:6".
INSTANTIATE_TEST_SUITE_P(
    Table, DeleteTest,
    ::testing::Values(
        DeleteCase{"FileWithBaseVersion", "f:6", "57", 40, {}, {}, {"DELETE /files/6?base_version_id=57"}, {}, {"deleted a.txt"}},
        DeleteCase{"FileWithNonNumericBaseVersion", "f:6", "57a", 40, {}, {}, {"DELETE /files/6"}, {}, {"deleted a.txt"}},
        DeleteCase{"FileRefused", "f:6", "56", 40, {}, kRefused, {"DELETE /files/6?base_version_id=56"}, kRejected,
                   {"delete f:6 refused: changed elsewhere since cursor 40"}},
        DeleteCase{"FileRefusedWithoutCursor", "f:6", "56", std::nullopt, {}, Reply{409, ""}, {"DELETE /files/6?base_version_id=56"},
                   kRejected, {"delete f:6 refused: changed elsewhere since cursor ?"}},
        DeleteCase{"StaleIsARefusalToo", "d:5", "folder", 40, {}, Reply{409, R"({"message":"stale","conflict":"stale"})"},
                   {"DELETE /folders/5?known_cursor=40"}, kRejected, {"delete d:5 refused: changed elsewhere since cursor 40"}},
        DeleteCase{"FileAlreadyGone", "f:6", "57", 40, {}, Reply{404, R"({"message":"No such file"})"}, {"DELETE /files/6?base_version_id=57"},
                   {}, {}},
        DeleteCase{"FileWhoseLookUpFails", "f:6", "57", 40, Reply{503, ""}, {}, {"DELETE /files/6?base_version_id=57"}, {}, {"deleted f:6"}},
        DeleteCase{"FileOtherFailure", "f:6", "57", 40, {}, Reply{500, ""}, {"DELETE /files/6?base_version_id=57"},
                   std::make_pair(std::string(fp::kFileProviderErrorDomain), -1004),
                   {"delete f:6 failed: Can't reach Wendra (Wendra is busy (500))"}},
        DeleteCase{"FileForbidden", "f:6", "57", 40, {}, Reply{403, R"({"message":"view only"})"}, {"DELETE /files/6?base_version_id=57"},
                   std::make_pair(std::string(fp::kCocoaErrorDomain), 513), {"delete f:6 failed: Wendra answered 403: view only"}},
        DeleteCase{"Folder", "d:5", "folder", 40, {}, {}, {"DELETE /folders/5?known_cursor=40"}, {}, {"deleted folder Plans"}},
        DeleteCase{"FolderWithoutCursor", "d:5", "folder", std::nullopt, {}, {}, {"DELETE /folders/5"}, {}, {"deleted folder Plans"}},
        DeleteCase{"FolderAlreadyGone", "d:5", "folder", 40, Reply{404, ""}, {}, {}, {}, {}},
        DeleteCase{"StudioFolder", "d:9", "folder", 40, kStudio, {}, {}, kRejected, {}},
        DeleteCase{"ProjectTopFolder", "d:10", "folder", 40, kProjectTop, {}, {}, kRejected, {}},
        DeleteCase{"Projects", "projects", "v", 40, {}, {}, {}, kRejected, {}},
        DeleteCase{"Root", fp::kRootContainerItemIdentifier, "v", 40, {}, {}, {}, kRejected, {}}),
    [](const auto& info) { return info.param.name; });

// Derives from WriteTest directly, so no account is saved and the test has to start the extension
// itself.
class DeleteWithoutConfiguration : public WriteTest {};

TEST_F(DeleteWithoutConfiguration, FailsAsNotConnected) {
    startExtension();
    auto o = remove("f:6", "57");
    EXPECT_EQ(o.calls, 1);
    ASSERT_TRUE(isError(o.error, fp::kFileProviderErrorDomain, -1000));
    EXPECT_EQ(newLogLines(), std::vector<std::string>{"delete f:6 failed: Wendra Drive isn't connected"});
}

}  // namespace
}  // namespace wendra::test
