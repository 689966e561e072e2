// The sync endpoints against the scripted loopback server: the exact request of every
// operation, what each returns, the drive-root bookkeeping of roots, and createFolder's
// reply checks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "core/DriveAPI.h"
#include "core/DriveShared.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TempDir.h"

namespace wendra {
namespace {

using nlohmann::json;
using test::Reply;
using test::ScriptedServer;

// Builds an item reply in the shape the server sends, with the item nested under "item".
// itemBody("file", 6, "a.txt") gives an undeleted file with id 6. The type is a free string, so it
// has to match the type in the path the reply is scripted for.
std::string itemBody(const std::string& type, int64_t id, const std::string& name) {
    return json{{"item", {{"type", type}, {"id", id}, {"name", name}, {"deleted", false}}}}.dump();
}

// Members are built in declaration order: api takes server.baseUrl(), so server has to stay above
// it. Each test gets its own home, server and client, and the request log therefore starts empty.
class EndpointsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The drive root is kept in process-wide state, so a value left by an earlier test would
        // otherwise show up here.
        DriveShared::resetProcessState();
        server.onAPI("GET", "/sync/roots", Reply{200, R"({"cursor":4,"roots":[]})"});
        // The listed item has no name and must still decode, since ReturnsTheDecodedReplies
        // expects it with id 6.
        server.onAPI("GET", "/sync/folders/3/children",
                     Reply{200, R"({"cursor":9,"items":[{"type":"file","id":6,"deleted":false}]})"});
        server.onAPI("GET", "/sync/items/folder/5", Reply{200, itemBody("folder", 5, "Plans")});
        server.onAPI("GET", "/sync/items/file/6", Reply{200, itemBody("file", 6, "a.txt")});
        server.onAPI("GET", "/sync/changes", Reply{200, R"({"cursor":10,"has_more":true,"items":[]})"});
        // The length 6 is passed explicitly because the bytes contain a NUL, at which a plain C
        // string would end after four bytes.
        server.onAPI("GET", "/files/6/thumbnail", Reply{200, std::string("\x89PNG\0\1", 6), "image/png"});
        // A successful reply without any bytes, which thumbnail has to report as "no image" and
        // not as an error.
        server.onAPI("GET", "/files/7/thumbnail", Reply{200, "", "image/png"});
        // Only the id comes back from the creation. The name and type that createFolder returns
        // can come only from the read-back at /sync/items/folder/5.
        server.onAPI("POST", "/folders", Reply{201, R"({"folder":{"id":5}})"});
        server.onAPI("PATCH", "/folders/5", Reply{200, "{}"});
        // The body is deliberately unusable: updateFile must take success from the status and the
        // item from the read-back, without decoding this reply.
        server.onAPI("PATCH", "/files/6", Reply{200, "not even JSON"});
        server.onAPI("DELETE", "/files/6", Reply{204, ""});
        server.onAPI("DELETE", "/folders/5", Reply{204, ""});
    }
    void TearDown() override { DriveShared::resetProcessState(); }

    test::TempHome home;
    ScriptedServer server;
    DriveAPI api{DriveConfig{server.baseUrl(), "tok", "Mac", {}, {}, {}, {}, {}}};
};

// One row of the request table: a call and the request it must put on the wire. The path is
// relative to /api/v1/files. An empty query also means that the URL carries no query part at all,
// and an unset body means neither body nor Content-Type.
struct RequestCase {
    std::string name;
    std::function<bool(DriveAPI&)> call;
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    std::optional<json> body;
    std::optional<std::string> readBack;  // the item fetched after the change
};

// Joins the scripted server and client of the fixture with a table row, so every row runs against
// freshly scripted routes.
class EndpointRequests : public EndpointsTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(EndpointRequests, SendsExactlyThisRequest) {
    const auto& c = GetParam();
    // The call has to succeed, read-back included, before the log is examined; a failure stops the
    // test here.
    ASSERT_TRUE(c.call(api));
    auto requests = server.requests();
    // The exact count catches repeated requests as well as a missing or needless read-back. The
    // fatal assertion also protects the indexing below.
    ASSERT_EQ(requests.size(), c.readBack ? 2u : 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, "/api/v1/files" + c.path);
    EXPECT_EQ(r.query, c.query);
    // Comparing the parsed map alone could not tell a bare "?" from no query, hence the separate
    // flag.
    EXPECT_EQ(r.hasQuery, !c.query.empty());
    if (c.body) {
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        // Both sides are compared as JSON values, so key order and the way "é" is escaped do not
        // matter, while a missing or additional key does.
        EXPECT_EQ(json::parse(r.body), *c.body);
    } else {
        EXPECT_FALSE(r.hasHeader("Content-Type"));
        EXPECT_EQ(r.body, "");
    }
    if (c.readBack) {
        EXPECT_EQ(requests[1].method, "GET");
        EXPECT_EQ(requests[1].path, "/api/v1/files" + *c.readBack);
        EXPECT_FALSE(requests[1].hasQuery);
    }
}

// Typed empty optionals for the table. They have static storage, so the lambdas can use them
// without a capture and still convert to std::function.
std::optional<int64_t> none = std::nullopt;
std::optional<std::string> noName = std::nullopt;

// The rows pin down several easily confused details. Folders move with "parent_id" but files with
// "folder_id". A known cursor travels in the body of POST and PATCH but in the query of DELETE.
// Cursor 0 is sent and not left out, and an update without changes still sends {} and reads the
// item back. Each row's name becomes part of the test name, so it must be unique and consist of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, EndpointRequests,
    ::testing::Values(
        RequestCase{"roots", [](DriveAPI& a) { return a.roots().ok(); }, "GET", "/sync/roots", {}, {}, {}},
        RequestCase{"children", [](DriveAPI& a) { return a.children(3).ok(); }, "GET", "/sync/folders/3/children", {}, {}, {}},
        RequestCase{"item", [](DriveAPI& a) { return a.item("file", 6).ok(); }, "GET", "/sync/items/file/6", {}, {}, {}},
        RequestCase{"changesFromZero", [](DriveAPI& a) { return a.changes(0).ok(); }, "GET", "/sync/changes",
                    {{"cursor", "0"}, {"limit", "1000"}}, {}, {}},
        RequestCase{"changes", [](DriveAPI& a) { return a.changes(123456789012).ok(); }, "GET", "/sync/changes",
                    {{"cursor", "123456789012"}, {"limit", "1000"}}, {}, {}},
        RequestCase{"thumbnailWithoutVersion", [](DriveAPI& a) { return a.thumbnail(6, none, 128).ok(); }, "GET",
                    "/files/6/thumbnail", {{"size", "128"}}, {}, {}},
        RequestCase{"thumbnailWithVersion", [](DriveAPI& a) { return a.thumbnail(6, 4, 64).ok(); }, "GET",
                    "/files/6/thumbnail", {{"version", "4"}, {"size", "64"}}, {}, {}},
        RequestCase{"createFolder", [](DriveAPI& a) { return a.createFolder(3, "Neu é", none).ok(); }, "POST", "/folders",
                    {}, json{{"parent_id", 3}, {"name", "Neu é"}}, "/sync/items/folder/5"},
        RequestCase{"createFolderWithCursor", [](DriveAPI& a) { return a.createFolder(3, "Neu", 77).ok(); }, "POST",
                    "/folders", {}, json{{"parent_id", 3}, {"name", "Neu"}, {"known_cursor", 77}}, "/sync/items/folder/5"},
        RequestCase{"renameFolder", [](DriveAPI& a) { return a.updateFolder(5, "R", none, none).ok(); }, "PATCH",
                    "/folders/5", {}, json{{"name", "R"}}, "/sync/items/folder/5"},
        RequestCase{"moveFolder", [](DriveAPI& a) { return a.updateFolder(5, noName, 8, 77).ok(); }, "PATCH",
                    "/folders/5", {}, json{{"parent_id", 8}, {"known_cursor", 77}}, "/sync/items/folder/5"},
        RequestCase{"emptyFolderUpdate", [](DriveAPI& a) { return a.updateFolder(5, noName, none, none).ok(); }, "PATCH",
                    "/folders/5", {}, json::object(), "/sync/items/folder/5"},
        RequestCase{"renameFile", [](DriveAPI& a) { return a.updateFile(6, "n.txt", none, none).ok(); }, "PATCH",
                    "/files/6", {}, json{{"name", "n.txt"}}, "/sync/items/file/6"},
        RequestCase{"moveFile", [](DriveAPI& a) { return a.updateFile(6, noName, 9, 70).ok(); }, "PATCH", "/files/6", {},
                    json{{"folder_id", 9}, {"known_cursor", 70}}, "/sync/items/file/6"},
        RequestCase{"deleteFile", [](DriveAPI& a) { return a.deleteFile(6, none).ok(); }, "DELETE", "/files/6", {}, {}, {}},
        RequestCase{"deleteFileVersion", [](DriveAPI& a) { return a.deleteFile(6, 12).ok(); }, "DELETE", "/files/6",
                    {{"base_version_id", "12"}}, {}, {}},
        RequestCase{"deleteFolder", [](DriveAPI& a) { return a.deleteFolder(5, none).ok(); }, "DELETE", "/folders/5", {},
                    {}, {}},
        RequestCase{"deleteFolderWithCursor", [](DriveAPI& a) { return a.deleteFolder(5, 33).ok(); }, "DELETE",
                    "/folders/5", {{"known_cursor", "33"}}, {}, {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(EndpointsTest, ReturnsTheDecodedReplies) {
    auto listing = api.children(3);
    ASSERT_TRUE(listing) << listing.error().text();
    EXPECT_EQ(listing->cursor, 9);
    ASSERT_EQ(listing->items.size(), 1u);
    EXPECT_EQ(listing->items[0].id, 6);

    auto page = api.changes(3);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->cursor, 10);
    EXPECT_TRUE(page->has_more);

    auto image = api.thumbnail(6, std::nullopt, 32);
    ASSERT_TRUE(image);
    // There are two layers: the Result says whether the request worked, the optional inside it
    // whether there is an image. File 6 gives all six bytes, the NUL included; file 7 gives a
    // successful Result holding nullopt.
    EXPECT_EQ(*image, std::optional<std::string>(std::string("\x89PNG\0\1", 6)));
    auto empty = api.thumbnail(7, std::nullopt, 32);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, std::nullopt);

    // Both calls run while the list is built, before the first check. They share one body because
    // both read back folder 5, whose scripted name is "Plans".
    for (auto created : {api.createFolder(3, "Plans", std::nullopt), api.updateFolder(5, "Plans", {}, {})}) {
        ASSERT_TRUE(created) << created.error().text();
        EXPECT_EQ(created->type, "folder");
        EXPECT_EQ(created->name, "Plans");
    }
    auto renamed = api.updateFile(6, "a.txt", {}, {});
    ASSERT_TRUE(renamed) << renamed.error().text();
    EXPECT_EQ(renamed->id, 6);
    EXPECT_TRUE(api.deleteFile(6, {}).ok());
}

// A refused change must end the operation: its own error is returned and the item is not fetched.
TEST_F(EndpointsTest, RefusalsPassThroughWithoutReadBack) {
    // Scripting a route again overrides what SetUp registered for it, which is how the tests below
    // vary a single reply.
    server.onAPI("PATCH", "/files/6", Reply{409, R"({"message":"Name taken","conflict":"exists"})"});
    server.onAPI("DELETE", "/folders/5", Reply{503, ""});
    auto refused = api.updateFile(6, "b.txt", {}, 4);
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().is<DriveAPIError>());
    EXPECT_EQ(refused.error().as<DriveAPIError>()->conflict(), "exists");
    // The text combines the status with the server's "message", while "conflict" is available
    // separately through conflict().
    EXPECT_EQ(refused.error().text(), "Wendra answered 409: Name taken");
    auto busy = api.deleteFolder(5, {});
    ASSERT_FALSE(busy);
    // A 503 is reported as the distinct busy error, even with an empty body.
    EXPECT_EQ(*busy.error().as<DriveAPIError>(), DriveAPIError::busy(503));
    // One request for each of the two refused calls: neither a read-back nor a second attempt.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(EndpointsTest, ItemRepliesThatDoNotDecodeFailWithTheDecodingError) {
    // Valid JSON in the right envelope, but the item lacks "name" and "deleted", so the failure
    // has to come from decoding the item and not from parsing.
    server.onAPI("GET", "/sync/items/file/6", Reply{200, R"({"item":{"type":"file","id":6}})"});
    auto result = api.item("file", 6);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<DecodingError>()) << result.error().text();
}

// A reply to POST /folders from which no folder id can be taken. decodingError tells the two
// outcomes apart: true where the body is not JSON, false where it parses but has no integer at
// folder.id.
struct CreateReplyCase {
    std::string name;
    std::string body;
    bool decodingError;
};

class CreateFolderReply : public EndpointsTest, public ::testing::WithParamInterface<CreateReplyCase> {};

TEST_P(CreateFolderReply, WithoutAnIntegerFolderIdFails) {
    server.onAPI("POST", "/folders", Reply{200, GetParam().body});
    auto result = api.createFolder(3, "X", std::nullopt);
    ASSERT_FALSE(result);
    if (GetParam().decodingError) {
        EXPECT_TRUE(result.error().is<DecodingError>()) << result.error().text();
    } else {
        ASSERT_TRUE(result.error().is<DriveAPIError>()) << result.error().text();
        // The server answered 200, yet the client reports HTTP 500: a reply that is JSON but lacks
        // a usable id is treated as a server failure.
        EXPECT_EQ(*result.error().as<DriveAPIError>(), DriveAPIError::http(500));
    }
    EXPECT_EQ(server.requests().size(), 1u);  // no read-back
}

// The id must be a real JSON integer: "5" is not converted and 5.5 is not cut to 5. The empty body
// belongs with the non-JSON cases, since an empty text is not a JSON value.
INSTANTIATE_TEST_SUITE_P(Table, CreateFolderReply,
                         ::testing::Values(CreateReplyCase{"idAsString", R"({"folder":{"id":"5"}})", false},
                                           CreateReplyCase{"fractionalId", R"({"folder":{"id":5.5}})", false},
                                           CreateReplyCase{"nullId", R"({"folder":{"id":null}})", false},
                                           CreateReplyCase{"folderNotObject", R"({"folder":5})", false},
                                           CreateReplyCase{"noFolder", R"({"id":5})", false},
                                           CreateReplyCase{"notAnObject", R"([5])", false},
                                           CreateReplyCase{"emptyBody", "", true},
                                           CreateReplyCase{"notJSON", "<html>", true}),
                         [](const auto& info) { return info.param.name; });

// The creation itself succeeds here with 201. The result is still the 404 of the second request,
// so an error from createFolder does not prove that no folder was created.
TEST_F(EndpointsTest, CreatedFolderWhoseReadBackFailsReportsTheReadBackError) {
    server.onAPI("GET", "/sync/items/folder/5", Reply{404, ""});
    auto result = api.createFolder(3, "X", std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(*result.error().as<DriveAPIError>(), DriveAPIError::http(404));
}

// Builds one entry of the roots list. An unset drive leaves the key out, whereas passing nullptr
// gives an optional that holds JSON null, so the key is present with a null value.
json root(const std::string& kind, int64_t folderId, std::optional<json> drive) {
    json r = {{"kind", kind}, {"folder", {{"type", "folder"}, {"id", folderId}, {"deleted", false}}}};
    if (drive) r["drive"] = *drive;
    return r;
}

std::string rootsBody(std::vector<json> roots) { return json{{"cursor", 4}, {"roots", roots}}.dump(); }

// Of the roots 10 (drive false), 20 and 30 (both true), 20 must be recorded: neither the first
// entry of the list nor the last drive.
TEST_F(EndpointsTest, RootsRecordTheFirstDriveRoot) {
    server.onAPI("GET", "/sync/roots",
                 Reply{200, rootsBody({root("studio", 10, false), root("project", 20, true), root("project", 30, true)})});
    auto result = api.roots();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->roots.size(), 3u);
    EXPECT_EQ(DriveShared::driveRootId(), 20);

    // An unchanged drive root is not written again.
    struct stat before {};
    ASSERT_EQ(stat((DriveShared::container() / "drive-root").c_str(), &before), 0);
    ASSERT_TRUE(api.roots());
    struct stat after {};
    ASSERT_EQ(stat((DriveShared::container() / "drive-root").c_str(), &after), 0);
    // The inode would change if the file were replaced by a new one, the modification time if it
    // were rewritten in place. Together they cover both ways of writing.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);

    // With the in-memory state dropped, the 20 must come from what was stored on disk.
    DriveShared::resetProcessState();
    EXPECT_EQ(DriveShared::driveRootId(), 20);
}

// Starts from a recorded root, so that clearing is visible. Both a null and a false "drive" have
// to count as "not the drive".
TEST_F(EndpointsTest, RootsWithoutADriveClearTheDriveRoot) {
    DriveShared::setDriveRootId(99);
    server.onAPI("GET", "/sync/roots", Reply{200, rootsBody({root("studio", 10, nullptr), root("project", 20, false)})});
    ASSERT_TRUE(api.roots());
    EXPECT_EQ(DriveShared::driveRootId(), std::nullopt);
    // The second round covers clearing when nothing is recorded any more, which must succeed as
    // well.
    ASSERT_TRUE(api.roots());
    EXPECT_EQ(DriveShared::driveRootId(), std::nullopt);
    // After the reset an old 99 would reappear if only the memory had been cleared; the file has
    // to be gone too.
    DriveShared::resetProcessState();
    EXPECT_EQ(DriveShared::driveRootId(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(DriveShared::container() / "drive-root"));
}

TEST_F(EndpointsTest, FailedRootsLeaveTheDriveRoot) {
    DriveShared::setDriveRootId(99);
    // The reply lacks "cursor" and so fails to decode. Its empty list must not be taken as "there
    // is no drive", which would clear the recorded 99.
    server.onAPI("GET", "/sync/roots", Reply{200, R"({"roots":[]})"});
    auto result = api.roots();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<DecodingError>());
    EXPECT_EQ(DriveShared::driveRootId(), 99);
}

}  // namespace
}  // namespace wendra
