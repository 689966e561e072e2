// The development server spoken to over HTTP: tokens, every endpoint, conflicts, the change
// feed's paging, the chunk store, faults, the wipe, the admin interface and persistence.
#include <cctype>
#include <filesystem>
#include <set>

#include "devserver/PngImage.h"
#include "tests/devserver/DevServerFixture.h"
#include "tests/support/TempDir.h"

namespace wendra::devserver::test {
namespace {

using nlohmann::json;

// Test names from a case's text: letters and digits kept, everything else "_".
std::string caseName(std::string text) {
    // gtest accepts only letters, digits and underscores in a parameterised name, so
    // "GET/api/v1/files/me" becomes "GET_api_v1_files_me". Two texts that differ only in
    // punctuation would end up with the same name, which gtest refuses.
    for (auto& c : text) {
        // The cast matters for bytes above 0x7F: where char is signed they are negative, and
        // std::isalnum is undefined for such values.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return text;
}

// ----- Tokens --------------------------------------------------------------------------------

struct TokenCase {
    const char* method;
    const char* path;
};

// The fixture already brings in testing::Test, so the parameter comes from WithParamInterface.
// TestWithParam would add a second Test base. The other parameterised classes here are built the
// same way.
class TokenTest : public DevServerTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(TokenTest, RefusesMissingOrWrongTokensWithAMessage) {
    const auto& c = GetParam();
    // The cast gives the list one element type; with a bare nullptr beside string literals the
    // type could not be deduced. The admin token is in the list because it must not open the file
    // API either.
    for (const char* token : {static_cast<const char*>(nullptr), "wrong", "account-token-for-test", kAdminToken}) {
        Answer answer = call(c.method, c.path, "{}", token);
        EXPECT_EQ(answer.status, 401) << c.path << " with " << (token ? token : "no token");
        EXPECT_EQ(answer.json["message"], "Sign in again: the token is missing or not valid");
    }
    // Only "not 401" is asked for, since the endpoints answer the same "{}" body in different ways
    // once the token is accepted, and one of the paths doesn't exist.
    EXPECT_NE(call(c.method, c.path, "{}", kToken).status, 401);
}

// The last path names no endpoint, yet a bad token still gets 401 there. The token is therefore
// judged before the endpoint is looked up, and moving that check into the single endpoints would
// break this case.
INSTANTIATE_TEST_SUITE_P(Endpoints, TokenTest,
                         ::testing::Values(TokenCase{"GET", "/api/v1/files/me"}, TokenCase{"GET", "/api/v1/files/sync/roots"},
                                           TokenCase{"GET", "/api/v1/files/sync/changes?cursor=0"},
                                           TokenCase{"GET", "/api/v1/files/files/2/download"},
                                           TokenCase{"POST", "/api/v1/files/folders"}, TokenCase{"POST", "/api/v1/files/uploads"},
                                           TokenCase{"DELETE", "/api/v1/files/files/2"},
                                           TokenCase{"GET", "/api/v1/files/no/such/endpoint"}),
                         [](const auto& info) { return caseName(std::string(info.param.method) + info.param.path); });

TEST_F(DevServerTest, ARevokedTokenIsRefusedAndTheNewOneTakesItsPlace) {
    // The two refused attempts come first and must leave the token as it was: an empty token is a
    // bad request, and the account's own token has no right to replace itself.
    EXPECT_EQ(call("POST", "/admin/token", R"({"token":""})", kAdminToken).status, 400);
    EXPECT_EQ(call("POST", "/admin/token", R"({"token":"the-new-token"})", kToken).status, 401);
    ASSERT_EQ(call("POST", "/admin/token", R"({"token":"the-new-token"})", kAdminToken).status, 204);
    // The old token stops working at once and gets the same message as one that was never valid.
    // The admin token is separate and outlives the change.
    Answer old = call("GET", "/api/v1/files/me", "", kToken);
    EXPECT_EQ(old.status, 401);
    EXPECT_EQ(old.json["message"], "Sign in again: the token is missing or not valid");
    EXPECT_EQ(call("GET", "/api/v1/files/me", "", "the-new-token").status, 200);
    EXPECT_EQ(call("GET", "/admin/state", "", kAdminToken).status, 200);
}

TEST_F(DevServerTest, BasicSchemeIsNotABearerToken) {
    // The header is written by hand to keep the valid token and change only the scheme word, so
    // the 401 can come from nothing but "Basic".
    httplib::Headers headers{{"Authorization", std::string("Basic ") + kToken}};
    auto result = client->Get("/api/v1/files/me", headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 401);
}

TEST_F(DevServerTest, AdminInterfaceNeedsTheAdminToken) {
    // The counterpart of TokenTest: there the admin token is refused by the file API, here the
    // account token is refused by the admin interface.
    EXPECT_EQ(call("GET", "/admin/state", "", kToken).status, 401);
    Answer state = call("GET", "/admin/state", "", kAdminToken);
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(state.json["cursor"], cursor());
}

// ----- Reading -------------------------------------------------------------------------------

TEST_F(DevServerTest, MeDescribesTheUserChunkSizeCursorAndAccessKey) {
    Answer me = api("GET", "/me");
    ASSERT_EQ(me.status, 200);
    // The whole object is compared, so an extra key would fail as much as a missing one. The extra
    // parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(me.json["user"], (json{{"id", 1}, {"name", "Alex Rivera"}, {"email", "alex@studio.example"}}));
    EXPECT_EQ(me.json["chunk_size"], kChunkSize);
    EXPECT_EQ(me.json["cursor"], drive().cursor());
    EXPECT_EQ(me.json["access_key"], drive().accessKey());
}

TEST_F(DevServerTest, RootsListStudioThenProjectsAndMarkTheDriveArea) {
    Answer roots = api("GET", "/sync/roots");
    ASSERT_EQ(roots.status, 200);
    ASSERT_EQ(roots.json["roots"].size(), 3u);
    EXPECT_EQ(roots.json["roots"][0]["kind"], "studio");
    EXPECT_EQ(roots.json["roots"][0]["folder"]["name"], "Studio");
    // The key itself must be missing; a null value would still count as contained. An area has no
    // parent, and the studio belongs to no project.
    EXPECT_FALSE(roots.json["roots"][0]["folder"].contains("parent_id"));
    EXPECT_FALSE(roots.json["roots"][0]["folder"].contains("project_id"));
    EXPECT_EQ(roots.json["roots"][1]["kind"], "project");
    EXPECT_TRUE(roots.json["roots"][1]["folder"].contains("project_id"));
    // Before a drive area is chosen no root carries the key at all, not even as false.
    for (const auto& root : roots.json["roots"]) EXPECT_FALSE(root.contains("drive"));

    const int64_t before = cursor();
    const int64_t harbor = idOf("Harbor Renovation");
    ASSERT_TRUE(drive().adminSetDriveArea(harbor).ok());
    // Choosing the drive area counts as a change, so a client that follows the cursor has a reason
    // to read the roots again.
    EXPECT_GT(cursor(), before);
    roots = api("GET", "/sync/roots");
    EXPECT_EQ(roots.json["roots"][1]["drive"], true);
    EXPECT_FALSE(roots.json["roots"][0].contains("drive"));
}

TEST_F(DevServerTest, ChildrenListFoldersFirstAndOnlyLiveItems) {
    const int64_t studio = idOf("Studio");
    // Deleted beforehand so that the exact list at the end also proves that deleted items are left
    // out, not merely flagged.
    ASSERT_TRUE(drive().adminDelete("file", idOf("Studio/Welcome.txt")).ok());
    Answer children = api("GET", "/sync/folders/" + std::to_string(studio) + "/children");
    ASSERT_EQ(children.status, 200);
    EXPECT_EQ(children.json["cursor"], cursor());
    std::vector<std::string> names;
    for (const auto& item : children.json["items"]) {
        names.push_back(item["name"]);
        EXPECT_EQ(item["parent_id"], studio);
        EXPECT_EQ(item["deleted"], false);
    }
    // By name alone "Templates" would come last; it leads because folders go before files. The
    // files then follow in name order, without the deleted Welcome.txt.
    EXPECT_EQ(names, (std::vector<std::string>{"Templates", "Brand Guidelines.md", "Budget 2024.csv", "Logo.png"}));
}

TEST_F(DevServerTest, ItemsCarryTheWireFieldsOfFilesAndFolders) {
    // The text is 79 bytes long, so with 64-byte chunks it is stored as two chunks of 64 and 15
    // bytes. The seed must hold exactly this text for the size and hash checks to pass.
    const std::string welcome = "Welcome to the Studio folder.\nEverything here is shared with the whole studio.\n";
    Answer file = api("GET", "/sync/items/file/" + std::to_string(idOf("Studio/Welcome.txt")));
    ASSERT_EQ(file.status, 200);
    const json& item = file.json["item"];
    EXPECT_EQ(item["type"], "file");
    EXPECT_EQ(item["name"], "Welcome.txt");
    EXPECT_EQ(item["size"], welcome.size());
    EXPECT_EQ(item["mime"], "text/plain");
    EXPECT_EQ(item["version_number"], 1);
    // The content hash isn't the hash of the bytes. Each chunk is hashed, the hex digests are
    // joined in order and the joined text is hashed again: here 64 + 64 hex characters go into the
    // outer hash.
    EXPECT_EQ(item["content_hash"], sha256Hex(sha256Hex(welcome.substr(0, 64)) + sha256Hex(welcome.substr(64))));
    EXPECT_EQ(item["root_id"], idOf("Studio"));
    EXPECT_EQ(item["deleted"], false);
    EXPECT_TRUE(item["updated_at"].is_string());
    EXPECT_TRUE(item["modified_at"].is_string());

    // Both files come from the seed with their state already set, one locked by another person and
    // one open for viewing only. The refusal tests further down rely on the same two files.
    Answer locked = api("GET", "/sync/items/file/" + std::to_string(idOf("Studio/Budget 2024.csv")));
    EXPECT_EQ(locked.json["item"]["locked_by"], (json{{"id", 2}, {"name", "Sam Okafor"}}));
    Answer viewOnly = api("GET", "/sync/items/file/" + std::to_string(idOf("Harbor Renovation/Contract.txt")));
    EXPECT_EQ(viewOnly.json["item"]["access"], "view");
}

struct MissingCase {
    const char* path;
};
class NotFoundTest : public DevServerTest, public ::testing::WithParamInterface<MissingCase> {};

// Type and id must match together: file/1 fails because 1 is a folder, and folder/2 because 2 is a
// file. The twenty-digit id is too large for int64 and must still answer 404 rather than wrap
// round to some real id. A version that isn't one of the file's own is also not found.
TEST_P(NotFoundTest, AnswersNotFoundWithAMessage) {
    // Has to run before the request, as the paths with id 6 test a folder that existed and was
    // then deleted.
    ASSERT_TRUE(drive().adminDelete("folder", idOf("Studio/Templates")).ok());
    Answer answer = api("GET", GetParam().path);
    EXPECT_EQ(answer.status, 404) << GetParam().path;
    EXPECT_TRUE(answer.json["message"].is_string());
}

// Studio is 1, Welcome.txt 2, Templates 6 (deleted by the test), ids above 1000 are unused.
INSTANTIATE_TEST_SUITE_P(Paths, NotFoundTest,
                         ::testing::Values(MissingCase{"/sync/items/file/1"}, MissingCase{"/sync/items/folder/2"},
                                           MissingCase{"/sync/items/folder/6"}, MissingCase{"/sync/items/thing/1"},
                                           MissingCase{"/sync/items/file/99999999999999999999"},
                                           MissingCase{"/sync/folders/6/children"}, MissingCase{"/sync/folders/2/children"},
                                           MissingCase{"/files/1234/download"}, MissingCase{"/files/2/download?version=1"},
                                           MissingCase{"/files/1234/thumbnail?size=64"}),
                         [](const auto& info) { return caseName(info.param.path); });

// ----- Change feed ---------------------------------------------------------------------------

TEST_F(DevServerTest, ChangeFeedPagesByLimitAndEndsAtTheCursor) {
    // Taken before the changes, so the feed holds just the six made below: five new folders and
    // one deleted file. At two items a page that makes three pages.
    const int64_t since = cursor();
    const int64_t studio = idOf("Studio");
    std::set<int64_t> expected;
    for (int i = 0; i < 5; ++i) expected.insert(drive().adminCreateFolder(studio, "New " + std::to_string(i)).body["item"]["id"].get<int64_t>());
    const int64_t welcome = idOf("Studio/Welcome.txt");
    ASSERT_TRUE(drive().adminDelete("file", welcome).ok());
    expected.insert(welcome);

    std::set<int64_t> seen;
    int64_t at = since;
    int pages = 0;
    // Starts as true so that at least one page is read; has_more from each answer then decides
    // whether to go on. The third page is full as well, yet must say that nothing follows, or a
    // fourth page would be counted.
    for (bool more = true; more; ++pages) {
        Answer page = api("GET", "/sync/changes?cursor=" + std::to_string(at) + "&limit=2");
        ASSERT_EQ(page.status, 200);
        more = page.json["has_more"].get<bool>();
        EXPECT_LE(page.json["items"].size(), 2u);
        for (const auto& item : page.json["items"]) {
            // insert() reports false for an id already in the set, so an item that appears on two
            // pages is caught here.
            EXPECT_TRUE(seen.insert(item["id"].get<int64_t>()).second) << "item twice: " << item;
            // A deleted item stays in the feed with its flag set; that is how a client learns to
            // remove it.
            if (item["id"] == welcome) {
                EXPECT_EQ(item["deleted"], true);
            }
        }
        // The cursor must move forward on every page. If it stood still, the next request would
        // ask for the same page and the loop could go on without end.
        EXPECT_GT(page.json["cursor"].get<int64_t>(), at);
        at = page.json["cursor"].get<int64_t>();
        EXPECT_EQ(page.json["access_key"], drive().accessKey());
    }
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(at, cursor());

    // Asking from the end is no error: the page is empty and the cursor comes back unchanged, so a
    // client can poll with the same value.
    Answer quiet = api("GET", "/sync/changes?cursor=" + std::to_string(at) + "&limit=1000");
    EXPECT_EQ(quiet.json["items"].size(), 0u);
    EXPECT_EQ(quiet.json["has_more"], false);
    EXPECT_EQ(quiet.json["cursor"], at);
}

TEST_F(DevServerTest, ChangeFeedFromZeroOrFromTheFutureHoldsEveryItem) {
    const size_t all = api("GET", "/sync/changes?cursor=0&limit=1000").json["items"].size();
    EXPECT_EQ(all, 24u);  // the seed's areas, folders and files
    // A cursor ahead of the server's own can't be continued from, so the answer is the same full
    // list as from 0. The cursor in the answer falls back to the server's real one, which puts the
    // client in step again.
    Answer future = api("GET", "/sync/changes?cursor=" + std::to_string(cursor() + 100) + "&limit=1000");
    EXPECT_EQ(future.json["items"].size(), all);
    EXPECT_EQ(future.json["cursor"], cursor());
}

TEST_F(DevServerTest, ChangeFeedRefusesBadQueries) {
    // The empty query shows that the cursor is required. The others show that it must be a whole
    // number that isn't negative, and that a limit must be a number of at least 1.
    for (const char* query : {"", "?cursor=abc", "?cursor=-1", "?cursor=1&limit=0", "?cursor=1&limit=x", "?cursor=1.5"}) {
        Answer answer = api("GET", std::string("/sync/changes") + query);
        EXPECT_EQ(answer.status, 400) << query;
        EXPECT_TRUE(answer.json["message"].is_string());
    }
}

// ----- Creating, renaming, moving, deleting ----------------------------------------------------

TEST_F(DevServerTest, CreateFolderAnswersWithTheNewFolderAndMovesTheCursor) {
    const int64_t studio = idOf("Studio");
    const int64_t before = cursor();
    // The name is sent as a plain "e" followed by a combining accent, six bytes in all. Stored
    // with the single composed character it has five, so the answer's name differs from the one
    // sent.
    Answer created = api("POST", "/folders", {{"parent_id", studio}, {"name", "Cafe\xCC\x81"}, {"known_cursor", before}});
    ASSERT_EQ(created.status, 201) << created.body;
    const json& folder = created.json["folder"];
    EXPECT_EQ(folder["name"], "Caf\xC3\xA9");  // stored in NFC
    EXPECT_EQ(folder["parent_id"], studio);
    // One new folder is exactly one step of the cursor.
    EXPECT_EQ(cursor(), before + 1);
    // The folder in the creation answer and the item read back afterwards must be equal field by
    // field, so a client can use either.
    EXPECT_EQ(api("GET", "/sync/items/folder/" + std::to_string(folder["id"].get<int64_t>())).json["item"], folder);
}

struct RefusalCase {
    // Selects the setup inside the test body by plain text comparison. A name that no branch there
    // knows would send the default request unchanged, so a new case needs a branch as well as a
    // table row.
    const char* name;
    int status;
    const char* conflict;  // "" for none
};

class CreateFolderRefusalTest : public DevServerTest, public ::testing::WithParamInterface<RefusalCase> {};

// Starts from a request that would succeed, a folder "Fresh" in Studio, and lets each kind spoil
// one thing about it. The refusal can then be put down to that one thing.
TEST_P(CreateFolderRefusalTest, RefusesWithTheRightStatusAndConflict) {
    const auto& c = GetParam();
    // Read before any setup runs. Only the "stale" kind sends this old value; the others send a
    // cursor read after their setup.
    const int64_t known = cursor();
    int64_t parent = idOf("Studio");
    std::string name = "Fresh";
    const std::string kind = c.name;
    // Renaming changes the parent folder itself, which is what makes the older cursor stale. A
    // change to something inside it would not do.
    if (kind == "stale") {
        parent = idOf("Studio/Templates");
        drive().adminRename("folder", parent, "Patterns");
    }
    if (kind == "exists") name = "Templates";
    // The two spellings differ in bytes but are the same name once composed, so the second must
    // clash with the first.
    if (kind == "exists-canonical") {
        drive().adminCreateFolder(parent, "Caf\xC3\xA9");
        name = "Cafe\xCC\x81";
    }
    if (kind == "gone") {
        parent = idOf("Studio/Templates");
        drive().adminDelete("folder", parent);
    }
    if (kind == "view") {
        parent = idOf("Studio/Templates");
        drive().adminSetAccess("folder", parent, "view");
    }
    if (kind == "bad-name") name = "a/b";
    // With a fresh cursor, the "gone" and "view" kinds can't be refused as stale, and their own
    // 404 and 403 come through.
    const int64_t sent = (kind == "stale") ? known : cursor();
    Answer answer = api("POST", "/folders", {{"parent_id", parent}, {"name", name}, {"known_cursor", sent}});
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (*c.conflict) {
        EXPECT_EQ(answer.json["conflict"], c.conflict);
    } else {
        // A refusal that isn't a conflict leaves the key out entirely instead of sending it empty.
        EXPECT_FALSE(answer.json.contains("conflict"));
    }
    EXPECT_TRUE(answer.json["message"].is_string());
}

INSTANTIATE_TEST_SUITE_P(Kinds, CreateFolderRefusalTest,
                         ::testing::Values(RefusalCase{"stale", 409, "stale"}, RefusalCase{"exists", 409, "exists"},
                                           RefusalCase{"exists-canonical", 409, "exists"}, RefusalCase{"gone", 404, ""},
                                           RefusalCase{"view", 403, ""}, RefusalCase{"bad-name", 400, ""}),
                         [](const auto& info) { return caseName(info.param.name); });

// What puts an item into a folder is stale only when the folder itself changed since the view
// it was made on: others' entries made, renamed or deleted there meanwhile can only clash with
// it by name, and a name taken meanwhile is refused as taken.
TEST_F(DevServerTest, ChangesBesideANewEntryDoNotMakeItStale) {
    const int64_t templates = idOf("Studio/Templates");
    const int64_t known = cursor();
    // Covers an entry made, renamed and deleted inside the folder, plus a new folder whose name is
    // wanted again below. The folder's own name, place and access stay as they were.
    drive().adminCreateFile(templates, "Theirs.txt", std::string("theirs"));
    drive().adminRename("file", idOf("Studio/Templates/Invoice Template.txt"), "Invoice.txt");
    drive().adminDelete("file", idOf("Studio/Templates/Theirs.txt"));
    drive().adminCreateFolder(templates, "Taken");
    // Makes sure that the cursor sent below really is out of date; otherwise the test would pass
    // without showing anything.
    ASSERT_GT(cursor(), known);

    Answer folder = api("POST", "/folders", {{"parent_id", templates}, {"name", "Mine"}, {"known_cursor", known}});
    EXPECT_EQ(folder.status, 201) << folder.body;
    Answer file = upload({{"folder_id", templates}, {"name", "Mine.txt"}, {"known_cursor", known}}, "mine");
    EXPECT_EQ(file.status, 200) << file.body;
    // Moving a file in follows the same rule as creating one: the target folder and the file
    // itself are unchanged since the known cursor, so the old value is accepted.
    Answer moved = api("PATCH", "/files/" + std::to_string(idOf("Studio/Welcome.txt")),
                       {{"folder_id", templates}, {"known_cursor", known}});
    EXPECT_EQ(moved.status, 200) << moved.body;
    // Both requests are sent before the loop body runs. The second is a file whose name belongs to
    // a folder, so files and folders in one parent share their names. The answer is "exists" and
    // not "stale", although the cursor is old.
    for (const auto& clash : {api("POST", "/folders", {{"parent_id", templates}, {"name", "Taken"}, {"known_cursor", known}}),
                              upload({{"folder_id", templates}, {"name", "Taken"}, {"known_cursor", known}}, "x")}) {
        EXPECT_EQ(clash.status, 409) << clash.body;
        EXPECT_EQ(clash.json["conflict"], "exists");
    }
    EXPECT_TRUE(drive().find("Studio/Templates/Welcome.txt").has_value());
}

TEST_F(DevServerTest, NamesAreValidated) {
    const int64_t studio = idOf("Studio");
    // Covers the empty name, the two names with a meaning in paths, the separator, a control
    // character and a name of 256 characters, which must be too long.
    const std::string names[] = {"", ".", "..", "a/b", "tab\there", std::string(256, 'x')};
    for (const std::string& name : names) {
        Answer answer = api("POST", "/folders", {{"parent_id", studio}, {"name", name}});
        EXPECT_EQ(answer.status, 400) << name;
    }
    // Bytes that are not UTF-8 arrive raw inside the JSON text.
    Answer raw = call("POST", std::string(kAPI) + "/folders", "{\"parent_id\":" + std::to_string(studio) + ",\"name\":\"\xff\xfe\"}");
    // The body is put together by hand because nlohmann's dump() throws on text that isn't valid
    // UTF-8, so the usual helper could not carry it.
    EXPECT_EQ(raw.status, 400);
    // Types are strict: a number isn't turned into a name, nor the text "1" into an id.
    EXPECT_EQ(api("POST", "/folders", {{"parent_id", studio}, {"name", 5}}).status, 400);
    EXPECT_EQ(api("POST", "/folders", {{"parent_id", "1"}, {"name", "x"}}).status, 400);
    EXPECT_EQ(call("POST", std::string(kAPI) + "/folders", "not json").status, 400);
}

TEST_F(DevServerTest, RenameAndMoveChangeTheItemAndReportIt) {
    const int64_t file = idOf("Studio/Welcome.txt");
    const int64_t templates = idOf("Studio/Templates");
    const int64_t before = cursor();
    Answer renamed = api("PATCH", "/files/" + std::to_string(file), {{"name", "Hello.txt"}, {"known_cursor", before}});
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    // The rename has just changed this very file, so the cursor is read anew. Sending the earlier
    // value would make the move stale.
    Answer moved = api("PATCH", "/files/" + std::to_string(file), {{"folder_id", templates}, {"known_cursor", cursor()}});
    ASSERT_EQ(moved.status, 200) << moved.body;
    const json item = api("GET", "/sync/items/file/" + std::to_string(file)).json["item"];
    EXPECT_EQ(item["name"], "Hello.txt");
    EXPECT_EQ(item["parent_id"], templates);

    // A folder moved into another area takes its contents along.
    const int64_t harbor = idOf("Harbor Renovation");
    // Moves and renames in one request, and sends no known cursor, which shows that it is
    // optional.
    Answer folder = api("PATCH", "/folders/" + std::to_string(templates), {{"parent_id", harbor}, {"name", "Studio Templates"}});
    ASSERT_EQ(folder.status, 200) << folder.body;
    const json inside = api("GET", "/sync/items/file/" + std::to_string(file)).json["item"];
    // The file was never named in the request, yet its root and project follow the folder that
    // holds it. A move between areas has to reach everything below the folder.
    EXPECT_EQ(inside["root_id"], harbor);
    EXPECT_EQ(inside["project_id"], itemAt("Harbor Renovation")["project_id"]);
    EXPECT_EQ(itemAt("Harbor Renovation/Studio Templates/Hello.txt")["id"], file);

    // A request that changes nothing is accepted. An explicit object is needed, since a default
    // json value is null and not {}.
    Answer nothing = api("PATCH", "/files/" + std::to_string(file), json::object());
    EXPECT_EQ(nothing.status, 200);
}

class UpdateRefusalTest : public DevServerTest, public ::testing::WithParamInterface<RefusalCase> {};

// The default request renames Welcome.txt with a cursor that is current at that point. Each kind
// then changes the drive, the path or the body before the request goes out.
TEST_P(UpdateRefusalTest, RefusesWithTheRightStatusAndConflict) {
    const auto& c = GetParam();
    const std::string kind = c.name;
    const int64_t known = cursor();
    std::string path = "/files/" + std::to_string(idOf("Studio/Welcome.txt"));
    json body{{"name", "Renamed.txt"}, {"known_cursor", known}};
    // Here the file itself changes after the cursor was read; in the next kind it stays the same
    // and the target folder changes. Either one is enough to be refused as stale.
    if (kind == "stale") drive().adminRename("file", idOf("Studio/Welcome.txt"), "Welcome Again.txt");
    if (kind == "stale-target") {
        const int64_t target = idOf("Studio/Templates");
        drive().adminRename("folder", target, "Patterns");
        body = {{"folder_id", target}, {"known_cursor", known}};
    }
    if (kind == "exists") body["name"] = "Logo.png";
    // The cursor sent is older than the deletion, but the expected answer is 404: a missing item
    // is reported as missing before staleness is considered.
    if (kind == "gone") drive().adminDelete("file", idOf("Studio/Welcome.txt"));
    if (kind == "locked") path = "/files/" + std::to_string(idOf("Studio/Budget 2024.csv"));
    if (kind == "view") path = "/files/" + std::to_string(idOf("Harbor Renovation/Contract.txt"));
    if (kind == "top-level") path = "/folders/" + std::to_string(idOf("Harbor Renovation"));
    // Site Plans lies inside Drawings, so this move would make a folder its own descendant and cut
    // the branch off from its area. It is a bad request, not a conflict, since no newer view of
    // the drive would make it valid.
    if (kind == "into-itself") {
        path = "/folders/" + std::to_string(idOf("Harbor Renovation/Drawings"));
        body = {{"parent_id", idOf("Harbor Renovation/Drawings/Site Plans")}};
    }
    if (kind == "missing-target") body = {{"folder_id", 987654}};
    // The id is a string of digits, which must not be read as the number 7.
    if (kind == "bad-type") body = {{"folder_id", "7"}};
    Answer answer = api("PATCH", path, body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (*c.conflict) {
        EXPECT_EQ(answer.json["conflict"], c.conflict);
    }
    EXPECT_TRUE(answer.json["message"].is_string());
}

// A deleted file gives a plain 404 here, while an upload of a new version to a deleted file gives
// 409 with "gone" in UploadRefusalTest.
INSTANTIATE_TEST_SUITE_P(Kinds, UpdateRefusalTest,
                         ::testing::Values(RefusalCase{"stale", 409, "stale"}, RefusalCase{"stale-target", 409, "stale"},
                                           RefusalCase{"exists", 409, "exists"}, RefusalCase{"gone", 404, ""},
                                           RefusalCase{"locked", 423, ""}, RefusalCase{"view", 403, ""},
                                           RefusalCase{"top-level", 403, ""}, RefusalCase{"into-itself", 400, ""},
                                           RefusalCase{"missing-target", 404, ""}, RefusalCase{"bad-type", 400, ""}),
                         [](const auto& info) { return caseName(info.param.name); });

TEST_F(DevServerTest, DeleteFileChecksTheBaseVersion) {
    const int64_t id = idOf("Studio/Welcome.txt");
    // Read before the edit, so it names version 1 while the file moves on to version 2.
    const int64_t base = itemAt("Studio/Welcome.txt")["version_id"];
    ASSERT_TRUE(drive().adminEditFile(id, std::string("edited elsewhere")).ok());
    Answer refused = api("DELETE", "/files/" + std::to_string(id) + "?base_version_id=" + std::to_string(base));
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.json["conflict"], "changed");
    // The refusal carries the file as it is now, so the client can see what it would have deleted
    // without asking again.
    EXPECT_EQ(refused.json["current"]["version_number"], 2);
    EXPECT_EQ(refused.json["current"]["id"], id);

    const int64_t since = cursor();
    // Trying again with the version from the refusal succeeds, which shows that the refused
    // attempt left the file in place. After that the file is gone, and a further delete finds
    // nothing.
    const int64_t current = refused.json["current"]["version_id"];
    EXPECT_EQ(api("DELETE", "/files/" + std::to_string(id) + "?base_version_id=" + std::to_string(current)).status, 204);
    EXPECT_EQ(api("DELETE", "/files/" + std::to_string(id)).status, 404);
    const json feed = api("GET", "/sync/changes?cursor=" + std::to_string(since) + "&limit=1000").json;
    // The refused delete and the one that came too late add nothing to the feed; only the delete
    // that worked is a change.
    ASSERT_EQ(feed["items"].size(), 1u);
    EXPECT_EQ(feed["items"][0]["id"], id);
    EXPECT_EQ(feed["items"][0]["deleted"], true);
    // The lock is checked even though the request names no base version.
    EXPECT_EQ(api("DELETE", "/files/" + std::to_string(idOf("Studio/Budget 2024.csv"))).status, 423);
}

TEST_F(DevServerTest, DeleteFolderIsStaleAfterAChangeAnywhereBelowIt) {
    const int64_t drawings = idOf("Harbor Renovation/Drawings");
    const int64_t known = cursor();
    // The edited file lies two levels below Drawings. Deleting a folder takes its contents along,
    // so any change below counts, unlike adding an entry, where only the folder's own changes
    // matter.
    ASSERT_TRUE(drive().adminEditFile(idOf("Harbor Renovation/Drawings/Site Plans/Site Plan Notes.txt"), std::string("new notes")).ok());
    Answer stale = api("DELETE", "/folders/" + std::to_string(drawings) + "?known_cursor=" + std::to_string(known));
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.json["conflict"], "stale");

    const int64_t since = cursor();
    EXPECT_EQ(api("DELETE", "/folders/" + std::to_string(drawings) + "?known_cursor=" + std::to_string(since)).status, 204);
    const json feed = api("GET", "/sync/changes?cursor=" + std::to_string(since) + "&limit=1000").json;
    // Each deleted item is a change of its own. With the folder last, a client that works through
    // the feed in order has emptied it before removing it.
    EXPECT_EQ(feed["items"].size(), 5u);  // Drawings, its two folders and their two files; the folder itself last
    for (const auto& item : feed["items"]) EXPECT_EQ(item["deleted"], true);
    EXPECT_EQ(feed["items"].back()["id"], drawings);
    // Areas are not ordinary folders: neither the studio nor a project can be deleted through this
    // endpoint. The admin interface removes them in another way.
    EXPECT_EQ(api("DELETE", "/folders/" + std::to_string(idOf("Studio"))).status, 403);
    EXPECT_EQ(api("DELETE", "/folders/" + std::to_string(idOf("Harbor Renovation"))).status, 403);
}

// ----- Uploads and downloads -----------------------------------------------------------------

TEST_F(DevServerTest, UploadSendsOnlyMissingChunksAndDownloadReturnsTheBytes) {
    // 133 bytes, cut at 64 into chunks of 64, 64 and 5.
    const std::string bytes = std::string(64, 'a') + std::string(64, 'b') + "-tail";
    std::string contentHash;
    const json chunks = chunkList(bytes, kChunkSize, &contentHash);
    // Puts the first chunk into the store through a different file. Chunks are looked up by their
    // hash and not by file, so the upload below has only 1 and 2 to send.
    ASSERT_TRUE(drive().adminCreateFile(idOf("Studio"), "Other.bin", std::string(64, 'a')).ok());

    // This upload is only started, to read the missing list, and is never completed. The one made
    // by upload() below creates the file, so the name is still free at that point.
    Answer started = api("POST", "/uploads", {{"size", bytes.size()}, {"chunks", chunks}, {"strict", true}, {"device", "Mac"},
                                              {"folder_id", idOf("Studio/Templates")}, {"name", "New.bin"}, {"known_cursor", cursor()}});
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_TRUE(started.json["upload_id"].is_string());
    EXPECT_EQ(started.json["missing"], (json{1, 2}));  // chunk 0 is already stored

    Answer done = upload({{"folder_id", idOf("Studio/Templates")}, {"name", "New.bin"}}, bytes);
    ASSERT_EQ(done.status, 200) << done.body;
    const json& file = done.json["file"];
    EXPECT_EQ(file["name"], "New.bin");
    EXPECT_EQ(file["size"], bytes.size());
    // The hash worked out on the client's side along with the chunk list must equal the one the
    // server gives the finished file.
    EXPECT_EQ(file["content_hash"], contentHash);
    EXPECT_EQ(file["version_number"], 1);
    EXPECT_EQ(file["mime"], "application/octet-stream");

    Answer download = api("GET", "/files/" + std::to_string(file["id"].get<int64_t>()) + "/download");
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, bytes);

    // Everything is stored now: nothing is missing for the same bytes.
    Answer again = api("POST", "/uploads", {{"size", bytes.size()}, {"chunks", chunks}, {"file_id", file["id"]}});
    // Compared with an empty array, so the key must be present even when there is nothing to send.
    EXPECT_EQ(again.json["missing"], json::array());
}

TEST_F(DevServerTest, NewVersionKeepsTheOldOneDownloadable) {
    const int64_t id = idOf("Studio/Welcome.txt");
    const json before = itemAt("Studio/Welcome.txt");
    // Copied before the upload, because afterwards the drive's current content is the new text.
    const std::string oldBytes = *drive().contentOf(id);
    Answer done = upload({{"file_id", id}, {"base_version_id", before["version_id"]}}, "brand new content");
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.json["file"]["version_number"], 2);
    EXPECT_NE(done.json["file"]["version_id"], before["version_id"]);
    EXPECT_EQ(api("GET", "/files/" + std::to_string(id) + "/download").body, "brand new content");
    // The version parameter takes the version's id, not its number: the file is at number 2 now,
    // and the older bytes are reached through the id saved before.
    EXPECT_EQ(api("GET", "/files/" + std::to_string(id) + "/download?version=" + std::to_string(before["version_id"].get<int64_t>())).body,
              oldBytes);
}

TEST_F(DevServerTest, EmptyFileUploadsWithoutChunks) {
    // No bytes means no chunks to send, but the result is still a real file with a version, and
    // its download answers 200 with an empty body.
    Answer done = upload({{"folder_id", idOf("Studio")}, {"name", "Empty.txt"}}, "");
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.json["file"]["size"], 0);
    EXPECT_EQ(done.json["file"]["content_hash"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Answer download = api("GET", "/files/" + std::to_string(done.json["file"]["id"].get<int64_t>()) + "/download");
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, "");
}

class UploadRefusalTest : public DevServerTest, public ::testing::WithParamInterface<RefusalCase> {};

// The default request is a new version of Welcome.txt based on its current version. It would
// succeed, so each refusal comes from what its kind changes.
TEST_P(UploadRefusalTest, RefusesWithTheRightStatusAndConflict) {
    const auto& c = GetParam();
    const std::string kind = c.name;
    const int64_t welcome = idOf("Studio/Welcome.txt");
    // Read before the setup, so in the "changed" kind the base version is already out of date when
    // the upload starts.
    const json item = itemAt("Studio/Welcome.txt");
    json request{{"file_id", welcome}, {"base_version_id", item["version_id"]}};
    if (kind == "changed") drive().adminEditFile(welcome, std::string("theirs"));
    // The answer here is 409 with "gone" and not 404, so a client can tell that the file it was
    // editing was deleted.
    if (kind == "gone") drive().adminDelete("file", welcome);
    if (kind == "locked") request = {{"file_id", idOf("Studio/Budget 2024.csv")}};
    if (kind == "view") request = {{"file_id", idOf("Harbor Renovation/Contract.txt")}};
    if (kind == "exists") request = {{"folder_id", idOf("Studio")}, {"name", "Welcome.txt"}};
    // The request must be built before the move: it has to hold the older cursor, and the folder
    // must still be found at its old path. Moving the folder changes the folder itself, which
    // makes the entry stale.
    if (kind == "stale") {
        request = {{"folder_id", idOf("Studio/Templates")}, {"name", "Mine.txt"}, {"known_cursor", cursor()}};
        drive().adminMove("folder", idOf("Studio/Templates"), idOf("Harbor Renovation"));
    }
    if (kind == "missing-folder") request = {{"folder_id", 424242}, {"name", "x.txt"}};
    // A request names either a file for a new version or a folder and name for a new file. Both
    // together leave the target undecided.
    if (kind == "ambiguous") request = {{"file_id", welcome}, {"folder_id", idOf("Studio")}, {"name", "x"}};
    Answer answer = upload(request, "mine");
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (*c.conflict) {
        EXPECT_EQ(answer.json["conflict"], c.conflict);
    }
    // As with a refused delete, the newer version comes along in the answer.
    if (kind == "changed") {
        EXPECT_EQ(answer.json["current"]["version_number"], 2);
        EXPECT_EQ(answer.json["current"]["id"], welcome);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, UploadRefusalTest,
                         ::testing::Values(RefusalCase{"changed", 409, "changed"}, RefusalCase{"gone", 409, "gone"},
                                           RefusalCase{"exists", 409, "exists"}, RefusalCase{"stale", 409, "stale"},
                                           RefusalCase{"locked", 423, ""}, RefusalCase{"view", 403, ""},
                                           RefusalCase{"missing-folder", 404, ""}, RefusalCase{"ambiguous", 400, ""}),
                         [](const auto& info) { return caseName(info.param.name); });

// The start is accepted because the base version is still current then. The edit falls between the
// chunk and the completion, so the server has to compare versions again at the end; checking only
// at the start would overwrite the other change.
TEST_F(DevServerTest, ConflictsArisingDuringAnUploadAreCaughtAtCompletion) {
    const int64_t welcome = idOf("Studio/Welcome.txt");
    const std::string bytes = "mine";
    Answer started = api("POST", "/uploads", {{"size", bytes.size()}, {"chunks", chunkList(bytes, kChunkSize)},
                                              {"file_id", welcome}, {"base_version_id", itemAt("Studio/Welcome.txt")["version_id"]}});
    ASSERT_EQ(started.status, 200);
    const std::string id = started.json["upload_id"];
    ASSERT_EQ(call("PUT", std::string(kAPI) + "/uploads/" + id + "/chunks/0", bytes, kToken, "application/octet-stream").status, 204);
    drive().adminEditFile(welcome, std::string("theirs"));
    Answer completed = api("POST", "/uploads/" + id + "/complete");
    EXPECT_EQ(completed.status, 409);
    EXPECT_EQ(completed.json["conflict"], "changed");
    // The refused completion must leave the other person's text as the current content.
    EXPECT_EQ(*drive().contentOf(welcome), "theirs");
}

TEST_F(DevServerTest, ChunksAreCheckedAgainstTheirLengthAndHash) {
    // 71 bytes: chunk 0 holds 64 of them and chunk 1 the last 7, so index 2 doesn't exist.
    const std::string bytes = std::string(64, 'c') + "-second";
    Answer started = api("POST", "/uploads", {{"size", bytes.size()}, {"chunks", chunkList(bytes, kChunkSize)},
                                              {"folder_id", idOf("Studio")}, {"name", "Checked.bin"}});
    ASSERT_EQ(started.status, 200);
    const std::string chunkPath = std::string(kAPI) + "/uploads/" + started.json["upload_id"].get<std::string>() + "/chunks/";
    const auto put = [&](int index, const std::string& body) { return call("PUT", chunkPath + std::to_string(index), body, kToken, "application/octet-stream"); };

    // The length is judged before the hash. These 63 bytes would fail both checks, and the message
    // must speak of the length.
    Answer shorter = put(0, std::string(63, 'c'));
    EXPECT_EQ(shorter.status, 400);
    EXPECT_EQ(shorter.json["message"], "Chunk 0 must be 64 bytes, not 63");
    // The right length with one byte changed, so only the hash can give it away.
    Answer wrong = put(0, std::string(63, 'c') + "X");
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.json["message"], "Chunk 0 doesn't match its hash");
    EXPECT_EQ(put(2, "x").status, 404);
    // The refused attempts stored nothing and didn't end the upload, so the correct bytes are
    // still accepted for the same index.
    EXPECT_EQ(put(0, bytes.substr(0, 64)).status, 204);

    // Completing too early names the missing index and keeps the upload open, so the client can
    // send chunk 1 and complete again.
    Answer early = api("POST", "/uploads/" + started.json["upload_id"].get<std::string>() + "/complete");
    EXPECT_EQ(early.status, 400);
    EXPECT_EQ(early.json["message"], "Chunks still missing: 1");
    EXPECT_EQ(put(1, bytes.substr(64)).status, 204);
    EXPECT_EQ(api("POST", "/uploads/" + started.json["upload_id"].get<std::string>() + "/complete").status, 200);
    // Once completed, the upload's id is used up and answers like one that was never given out.
    EXPECT_EQ(api("POST", "/uploads/" + started.json["upload_id"].get<std::string>() + "/complete").status, 404);
    EXPECT_EQ(call("PUT", std::string(kAPI) + "/uploads/up-unknown/chunks/0", "x", kToken, "application/octet-stream").status, 404);
}

TEST_F(DevServerTest, UploadStartRefusesBadChunkLists) {
    // A well-formed digest, so that only the case about the hash fails because of it.
    const std::string hash = sha256Hex("x");
    // In the fourth case the sizes do add up, 10 + 10 = 20, but 20 bytes fit into a single 64-byte
    // chunk, so the split itself is wrong.
    const json cases[] = {
        {{"size", 1}, {"chunks", json::array({{{"index", 1}, {"hash", hash}, {"size", 1}}})}},          // index not from 0
        {{"size", 2}, {"chunks", json::array({{{"index", 0}, {"hash", hash}, {"size", 1}}})}},          // sizes don't add up
        {{"size", 1}, {"chunks", json::array({{{"index", 0}, {"hash", "ABC"}, {"size", 1}}})}},         // not a digest
        {{"size", 20}, {"chunks", json::array({{{"index", 0}, {"hash", hash}, {"size", 10}}, {{"index", 1}, {"hash", hash}, {"size", 10}}})}},  // not cut at 64
        {{"size", 1}},                                                                                  // no chunk list
        {{"size", -1}, {"chunks", json::array()}},
    };
    // Takes a copy of each case, as the target is added to it. Folder and name are valid, which
    // leaves the size or the chunk list as the reason for the 400.
    for (json body : cases) {
        body["folder_id"] = idOf("Studio");
        body["name"] = "x.bin";
        Answer answer = api("POST", "/uploads", body);
        EXPECT_EQ(answer.status, 400) << body;
        EXPECT_TRUE(answer.json["message"].is_string());
    }
}

TEST_F(DevServerTest, LargeDownloadStreamsEveryByte) {
    // The fixture's server uses small chunks, so it is stopped and replaced by one with chunks of
    // 1 MiB.
    server.reset();
    DevServerOptions options;
    options.token = kToken;
    options.store.chunkSize = 1 << 20;
    std::string error;
    server = DevServer::start(std::move(options), error);
    ASSERT_NE(server, nullptr) << error;
    // The old client points at the stopped server; the new one needs the new base address.
    client = std::make_unique<httplib::Client>(server->baseUrl());
    // 24 MiB + 12345 bytes = 25178169 bytes, which gives 24 full chunks and a tail of 12345. The
    // tail makes sure that the last, shorter chunk is streamed and hashed too.
    const int64_t size = (int64_t{24} << 20) + 12345;
    Answer created = Answer{};
    const Reply reply = drive().adminCreateFile(idOf("Studio"), "big.bin", GeneratedContent{size, 7});
    ASSERT_TRUE(reply.ok()) << reply.body;

    // The download is hashed piece by piece as it arrives, by the same rule as the server's
    // content hash, so the test never holds the whole file in memory.
    Sha256 chunk;
    std::string joined;
    int64_t received = 0;
    int64_t inChunk = 0;
    httplib::Headers headers{{"Authorization", std::string("Bearer ") + kToken}};
    auto result = client->Get(std::string(kAPI) + "/files/" + std::to_string(reply.body["item"]["id"].get<int64_t>()) + "/download",
                              headers, [&](const char* data, size_t length) {
                                  // Network pieces don't end where chunks do, so one piece may
                                  // have to be split. With 1048000 bytes already in the chunk, a
                                  // piece of 1000 gives 576 to finish it, and the other 424 begin
                                  // the next.
                                  while (length > 0) {
                                      const size_t take = std::min<size_t>(length, static_cast<size_t>((1 << 20) - inChunk));
                                      chunk.update(std::string_view(data, take));
                                      data += take;
                                      length -= take;
                                      inChunk += static_cast<int64_t>(take);
                                      received += static_cast<int64_t>(take);
                                      if (inChunk == (1 << 20)) {
                                          // The same hasher goes on to the next chunk, so this
                                          // relies on finishHex() leaving it ready for new input.
                                          joined += chunk.finishHex();
                                          inChunk = 0;
                                      }
                                  }
                                  // Returning false would make httplib cancel the download.
                                  return true;
                              });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    // The tail never reaches a full chunk inside the loop, so its digest is added here. Without
    // the condition, a file that ends on a chunk border would get an extra digest.
    if (inChunk > 0) joined += chunk.finishHex();
    EXPECT_EQ(received, size);
    EXPECT_EQ(sha256Hex(joined), reply.body["item"]["content_hash"]);
    // The length is announced up front, which lets a client notice a download that ends early.
    EXPECT_EQ(result->get_header_value("Content-Length"), std::to_string(size));
}

TEST_F(DevServerTest, ThumbnailsArePNGForImagesAndEmptyOtherwise) {
    Answer image = api("GET", "/files/" + std::to_string(idOf("Studio/Logo.png")) + "/thumbnail?size=48");
    ASSERT_EQ(image.status, 200);
    // A PNG starts with an 8-byte signature, then the header chunk's length and type, 4 bytes
    // each. Width and height follow at offsets 16 and 20, so 24 bytes are needed to read both.
    ASSERT_GE(image.body.size(), 24u);
    // The explicit length matters most for the next comparison, whose bytes begin with NUL and
    // would otherwise make an empty string.
    EXPECT_EQ(image.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(image.body.substr(16, 8), std::string("\0\0\0\x30\0\0\0\x30", 8));  // 48 x 48
    Answer text = api("GET", "/files/" + std::to_string(idOf("Studio/Welcome.txt")) + "/thumbnail?size=48");
    // A file without a picture is no error: the answer is 200 with nothing in it, and a client
    // must be ready for an empty body.
    EXPECT_EQ(text.status, 200);
    EXPECT_EQ(text.body, "");
    const int64_t version = itemAt("Studio/Logo.png")["version_id"];
    EXPECT_EQ(api("GET", "/files/" + std::to_string(idOf("Studio/Logo.png")) + "/thumbnail?size=48&version=" + std::to_string(version)).status, 200);
    EXPECT_EQ(api("GET", "/files/" + std::to_string(idOf("Studio/Logo.png")) + "/thumbnail?size=big").status, 400);
}

TEST_F(DevServerTest, AThumbnailIsThePictureScaledIntoTheSizeAndNothingForWhatCannotBeRead) {
    // Twice as wide as high and larger than the size asked for, so the width decides the scale:
    // 600 becomes 256, and 300 * 256 / 600 = 128.
    ASSERT_TRUE(drive().adminCreateFile(idOf("Studio"), "Wide.png", wendra::devserver::makePng(600, 300, 0x123456)).ok());
    // The name says PNG but the bytes don't, so a thumbnail must depend on reading the content and
    // not on the extension.
    ASSERT_TRUE(drive().adminCreateFile(idOf("Studio"), "Broken.png", std::string("not a picture at all")).ok());
    Answer wide = api("GET", "/files/" + std::to_string(idOf("Studio/Wide.png")) + "/thumbnail?size=256");
    ASSERT_EQ(wide.status, 200);
    ASSERT_GE(wide.body.size(), 24u);
    EXPECT_EQ(wide.body.substr(16, 8), std::string("\0\0\x01\0\0\0\0\x80", 8));  // 256 x 128: its aspect
    // Never more than the server's largest size, whatever is asked.
    Answer huge = api("GET", "/files/" + std::to_string(idOf("Studio/Wide.png")) + "/thumbnail?size=4096");
    // The picture is 600 wide, so a result of 256 for a request of 4096 shows the server's own
    // limit and not merely a refusal to enlarge.
    EXPECT_EQ(huge.body.substr(16, 8), std::string("\0\0\x01\0\0\0\0\x80", 8));
    Answer broken = api("GET", "/files/" + std::to_string(idOf("Studio/Broken.png")) + "/thumbnail?size=256");
    EXPECT_EQ(broken.status, 200);
    EXPECT_EQ(broken.body, "");
}

// ----- Access, locks, areas, wipe ------------------------------------------------------------

TEST_F(DevServerTest, AccessChangesMoveTheAccessKeyAndReachTheWholeSubtree) {
    // Kept as a copy from before the change, to compare with the new key.
    const std::string key = drive().accessKey();
    const int64_t since = cursor();
    ASSERT_TRUE(drive().adminSetAccess("folder", idOf("Orchard Library/Meetings"), "view").ok());
    EXPECT_NE(drive().accessKey(), key);
    EXPECT_EQ(api("GET", "/me").json["access_key"], drive().accessKey());
    const json feed = api("GET", "/sync/changes?cursor=" + std::to_string(since) + "&limit=1000").json;
    // The change is made on one folder but reported for each item below it, since the access of
    // each of them is different now.
    EXPECT_EQ(feed["items"].size(), 4u);  // Meetings, 2024 and its two files
    for (const auto& item : feed["items"]) EXPECT_EQ(item["access"], "view");
    // The file lies two levels below the folder that was changed, so the limit is enforced there
    // and not only shown.
    EXPECT_EQ(api("PATCH", "/files/" + std::to_string(idOf("Orchard Library/Meetings/2024/Kickoff Minutes.txt")), {{"name", "x.txt"}}).status, 403);
}

TEST_F(DevServerTest, LockingAndUnlockingAreChanges) {
    const int64_t id = idOf("Studio/Welcome.txt");
    const int64_t before = cursor();
    ASSERT_TRUE(drive().adminLock(id, PersonRecord{7, "Jo Park"}).ok());
    // A lock moves the cursor by one like any other change, so other clients hear of it through
    // the feed.
    EXPECT_EQ(cursor(), before + 1);
    EXPECT_EQ(itemAt("Studio/Welcome.txt")["locked_by"], (json{{"id", 7}, {"name", "Jo Park"}}));
    EXPECT_EQ(api("PATCH", "/files/" + std::to_string(id), {{"name", "x.txt"}}).status, 423);
    // Passing no person removes the lock. The key then disappears from the item, and the rename
    // that was refused with 423 goes through.
    ASSERT_TRUE(drive().adminLock(id, std::nullopt).ok());
    EXPECT_FALSE(itemAt("Studio/Welcome.txt").contains("locked_by"));
    EXPECT_EQ(api("PATCH", "/files/" + std::to_string(id), {{"name", "x.txt"}}).status, 200);
}

TEST_F(DevServerTest, AreasComeAndGo) {
    // The seed has three areas, so this one makes four.
    Answer added = admin("/areas", {{"action", "add_project"}, {"name", "Riverside"}});
    ASSERT_EQ(added.status, 201) << added.body;
    EXPECT_EQ(api("GET", "/sync/roots").json["roots"].size(), 4u);
    // Read after the new project was added, so the feed below holds only what the removal causes.
    const int64_t since = cursor();
    EXPECT_EQ(admin("/areas", {{"action", "remove"}, {"path", "Orchard Library"}}).status, 204);
    const json roots = api("GET", "/sync/roots").json["roots"];
    ASSERT_EQ(roots.size(), 3u);
    // The removed area leaves no gap: the list is the studio, Harbor Renovation and then the new
    // project at index 2.
    EXPECT_EQ(roots[2]["folder"]["name"], "Riverside");
    const json feed = api("GET", "/sync/changes?cursor=" + std::to_string(since) + "&limit=1000").json;
    EXPECT_EQ(feed["items"].size(), 8u);  // the area's folders and files, all deleted
    for (const auto& item : feed["items"]) EXPECT_EQ(item["deleted"], true);
}

TEST_F(DevServerTest, WipeIsAskedForUntilConfirmed) {
    ASSERT_EQ(admin("/wipe", json::object()).status, 204);
    // The request to wipe is repeated on each call until it is confirmed, so a client that misses
    // one answer still learns of it from the next.
    for (const char* path : {"/me", "/sync/roots", "/sync/changes?cursor=0"}) {
        Answer answer = api("GET", path);
        EXPECT_EQ(answer.status, 410) << path;
        EXPECT_EQ(answer.json["wipe"], true);
        EXPECT_TRUE(answer.json["message"].is_string());
    }
    // The confirmation has to get through while the other calls are answered with 410; if it were
    // blocked too, the client could never leave this state.
    EXPECT_EQ(api("POST", "/wipe-confirmed").status, 204);
    EXPECT_EQ(api("GET", "/me").status, 200);
    EXPECT_EQ(drive().wipeConfirmations(), 1);
}

// ----- Faults --------------------------------------------------------------------------------

TEST_F(DevServerTest, InjectedStatusHitsItsEndpointForItsCount) {
    Fault fault;
    fault.endpoint = "me";
    fault.status = 503;
    fault.count = 2;
    // Added straight to the running server, without going through the admin interface.
    server->faults().add(fault);
    // A request to another endpoint passes and doesn't use up the count, so both faults are still
    // there for "me". The third call to it is answered normally again.
    EXPECT_EQ(api("GET", "/sync/roots").status, 200);
    Answer first = api("GET", "/me");
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.json["message"], "Injected fault");
    EXPECT_EQ(api("GET", "/me").status, 503);
    EXPECT_EQ(api("GET", "/me").status, 200);
}

TEST_F(DevServerTest, InjectedFaultsThroughTheAdminInterface) {
    struct Case {
        json fault;
        int status;
        // Null means that the body isn't compared, which is used where the request gets through
        // and the real answer comes back.
        json body;
    };
    const Case cases[] = {
        {{{"endpoint", "me"}, {"status", 410}, {"wipe", true}, {"count", 1}}, 410, {{"message", "Injected fault"}, {"wipe", true}}},
        {{{"endpoint", "me"}, {"status", 429}, {"body", {{"message", "slow down"}}}, {"count", 1}}, 429, {{"message", "slow down"}}},
        {{{"endpoint", "*"}, {"status", 500}, {"count", 1}}, 500, {{"message", "Injected fault"}}},
        {{{"endpoint", "me"}, {"delay_ms", 50}, {"count", 1}}, 200, nullptr},
        {{{"endpoint", "me"}, {"status", 503}, {"probability", 0.0}}, 200, nullptr},
    };
    // The table shows that the wipe flag is added to the standard message, that a given body
    // replaces that message, and that "*" matches any endpoint. A delay without a status only
    // slows the real answer, and a probability of 0 never strikes.
    for (const auto& c : cases) {
        ASSERT_EQ(call("POST", "/admin/faults", c.fault.dump(), kAdminToken).status, 204) << c.fault;
        Answer answer = api("GET", "/me");
        EXPECT_EQ(answer.status, c.status) << c.fault;
        if (!c.body.is_null()) {
            EXPECT_EQ(answer.json, c.body) << c.fault;
        }
        // Clears what the case has left behind. The fault with probability 0 has no count and
        // would otherwise still be set when the later requests run.
        EXPECT_EQ(call("DELETE", "/admin/faults", "", kAdminToken).status, 204);
    }
    // Faults are checked when they are added: a status that isn't a number, a probability above 1
    // and an unknown key are each refused, so a mistyped fault doesn't pass unnoticed.
    EXPECT_EQ(call("POST", "/admin/faults", json{{"status", "x"}}.dump(), kAdminToken).status, 400);
    EXPECT_EQ(call("POST", "/admin/faults", json{{"probability", 2}}.dump(), kAdminToken).status, 400);
    EXPECT_EQ(call("POST", "/admin/faults", json{{"surprise", 1}}.dump(), kAdminToken).status, 400);
}

TEST_F(DevServerTest, DroppedConnectionGivesNoAnswer) {
    Fault fault;
    fault.endpoint = "roots";
    fault.drop = true;
    fault.count = 1;
    server->faults().add(fault);
    Answer dropped = api("GET", "/sync/roots");
    // Status 0 means that no HTTP answer arrived at all; the reason is then in the client's error.
    // The fault counted once, so the next call is answered.
    EXPECT_EQ(dropped.status, 0);
    EXPECT_NE(dropped.error, httplib::Error::Success);
    EXPECT_EQ(api("GET", "/sync/roots").status, 200);
}

TEST_F(DevServerTest, TruncatedBodiesEndEarly) {
    // Both faults are set before any request. Each must wait for its own endpoint, so the download
    // doesn't use up the one meant for the roots.
    for (const char* endpoint : {"download", "roots"}) {
        Fault fault;
        fault.endpoint = endpoint;
        fault.truncate = true;
        fault.count = 1;
        server->faults().add(fault);
    }
    const std::string path = "/files/" + std::to_string(idOf("Studio/Welcome.txt")) + "/download";
    for (const std::string& p : {path, std::string("/sync/roots")}) {
        Answer truncated = api("GET", p);
        EXPECT_EQ(truncated.status, 0) << p;
        // The client reports a read error because the body ended before it was complete. A cut-off
        // answer must never look like a shorter but valid one, for file bytes and JSON alike.
        EXPECT_EQ(truncated.error, httplib::Error::Read) << p;
        EXPECT_EQ(api("GET", p).status, 200) << p;
    }
}

// ----- Admin interface and persistence -------------------------------------------------------

TEST_F(DevServerTest, AdminInterfaceActsAsSomeoneElse) {
    // The steps below build on one another: the folder holds the note, which is edited, renamed,
    // moved, locked and finally looked up again. Leaving out or reordering one breaks the paths
    // used later.
    Answer folder = admin("/folders", {{"parent_path", "Studio"}, {"name", "Shared"}});
    ASSERT_EQ(folder.status, 201) << folder.body;
    Answer file = admin("/files", {{"folder_path", "Studio/Shared"}, {"name", "note.txt"}, {"text", "hello"}});
    ASSERT_EQ(file.status, 201) << file.body;
    EXPECT_EQ(admin("/files", {{"folder_path", "Studio/Shared"}, {"name", "bin.dat"}, {"base64", "AAEC/w=="}}).status, 201);
    // The expected length is given because the first byte is NUL. The content shows that base64
    // can bring in bytes that text in JSON could not.
    EXPECT_EQ(*drive().contentOf(idOf("Studio/Shared/bin.dat")), std::string("\x00\x01\x02\xff", 4));
    EXPECT_EQ(admin("/edit", {{"path", "Studio/Shared/note.txt"}, {"text", "hello again"}}).json["item"]["version_number"], 2);
    EXPECT_EQ(admin("/rename", {{"path", "Studio/Shared/note.txt"}, {"name", "memo.txt"}}).status, 200);
    EXPECT_EQ(admin("/move", {{"path", "Studio/Shared/memo.txt"}, {"parent_path", "Studio/Templates"}}).status, 200);
    // No person is named in the request, so the lock falls to a default one, the same who holds
    // the seed's lock.
    EXPECT_EQ(admin("/lock", {{"path", "Studio/Templates/memo.txt"}}).json["item"]["locked_by"]["name"], "Sam Okafor");
    EXPECT_EQ(admin("/access", {{"path", "Studio/Templates"}, {"access", "view"}}).json["item"]["access"], "view");
    // The note was moved out two steps earlier, so deleting the folder doesn't take it along.
    EXPECT_EQ(admin("/delete", {{"path", "Studio/Shared"}}).status, 204);
    EXPECT_EQ(call("GET", "/admin/find?path=Studio/Shared", "", kAdminToken).status, 404);
    // The id is still the one from its creation: edit, rename and move keep the file's identity.
    EXPECT_EQ(call("GET", "/admin/find?path=Studio/Templates/memo.txt", "", kAdminToken).json["item"]["id"], file.json["item"]["id"]);
    EXPECT_EQ(admin("/rename", {{"path", "Studio/Nothing"}, {"name", "x"}}).status, 404);
    EXPECT_EQ(admin("/folders", {{"parent_path", "Studio"}, {"name", 5}}).status, 400);
    EXPECT_EQ(admin("/files", {{"folder_path", "Studio"}, {"name", "g.bin"}, {"generate", {{"size", 3}, {"seed", "x"}}}}).status, 400);
    EXPECT_EQ(admin("/lock", {{"path", "Studio/Logo.png"}, {"locked", "yes"}}).status, 400);
    // The new text fits into one chunk, so the content hash is the hash of a single hex digest,
    // not the digest itself.
    EXPECT_EQ(api("GET", "/sync/items/file/" + std::to_string(file.json["item"]["id"].get<int64_t>())).json["item"]["content_hash"],
              sha256Hex(sha256Hex("hello again")));
}

TEST_F(DevServerTest, DataDirectoryKeepsTheDriveAcrossRestarts) {
    const wendra::test::TempDir temp{"wendra-devserver-test"};
    const std::string& directory = temp.path();
    start(true, directory);
    // 146 bytes, so with 64-byte chunks the file is stored in three pieces, and the reload has to
    // put them together in the right order.
    const std::string kept = "kept across restarts, in more than one chunk: " + std::string(100, '.');
    Answer done = upload({{"folder_id", idOf("Studio")}, {"name", "Kept.txt"}}, kept);
    ASSERT_EQ(done.status, 200);
    ASSERT_TRUE(drive().adminLock(idOf("Studio/Welcome.txt"), PersonRecord{3, "Kim"}).ok());
    // Both answers are saved after the upload and the lock, so the comparison after the restart
    // covers a new file and a changed one as well as the seed.
    const json roots = api("GET", "/sync/roots").json;
    const json feed = api("GET", "/sync/changes?cursor=0&limit=1000").json;

    start(false, directory);  // no second seed: the stored drive is loaded
    EXPECT_EQ(api("GET", "/sync/roots").json, roots);
    // Comparing the whole feed from 0 covers each item with its fields, and the cursor too, so
    // nothing may be renumbered by loading.
    EXPECT_EQ(api("GET", "/sync/changes?cursor=0&limit=1000").json, feed);
    EXPECT_EQ(api("GET", "/files/" + std::to_string(done.json["file"]["id"].get<int64_t>()) + "/download").body,
              kept);
    Answer next = api("POST", "/folders", {{"parent_id", idOf("Studio")}, {"name", "After restart"}});
    // New ids must continue after the stored ones. If the counter began again, a new folder could
    // receive an id that a client already knows as something else.
    EXPECT_GT(next.json["folder"]["id"].get<int64_t>(), done.json["file"]["id"].get<int64_t>());
    // Stops the server while its directory still exists. The temporary directory is a local object
    // and is destroyed at the end of the test, before the server, which belongs to the fixture.
    server.reset();
}

}  // namespace
}  // namespace wendra::devserver::test
