// The development server's data directory: every kind of change survives a restart, a
// state.json of older versions is taken over exactly, and a change the store cannot hold
// answers 500 and leaves no trace in memory or on disk.
#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/devserver/DevServerFixture.h"
#include "tests/support/TempDir.h"

namespace wendra::devserver::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Tests here share one pattern: start a server on the directory in temp, change the drive, take
// views(), start again on the same directory and compare. The lambdas in the change table are not
// members of this class, so the fixture functions they call are made public here.
class DevServerStorageTest : public DevServerTest {
public:
    // For the table of changes below.
    using DevServerTest::admin;
    using DevServerTest::api;
    using DevServerTest::idOf;
    using DevServerTest::upload;

    // Everything a client or the admin side can see of the drive.
    json views() {
        // The feed is read from cursor 0 with a limit far above what these tests create, so one
        // page holds the whole drive, deleted items included. Two results are compared as JSON, so
        // a field that is lost or altered by a restart shows up without being named in a test.
        return {{"me", api("GET", "/me").json},
                {"roots", api("GET", "/sync/roots").json},
                {"feed", api("GET", "/sync/changes?cursor=0&limit=100000").json},
                {"state", call("GET", "/admin/state", "", kAdminToken).json}};
    }
    std::string idText(const std::string& path) { return std::to_string(idOf(path)); }

    // One directory serves the whole test. Each start() is given its path, so a later server opens
    // what an earlier one left there.
    const wendra::test::TempDir temp{"wendra-devserver-storage"};
};

// The change is a function rather than a ready request because paths are turned into ids when it
// runs. By then the earlier cases have already created, renamed or moved the items it names.
struct ChangeCase {
    const char* name;
    std::function<Answer(DevServerStorageTest&)> change;
};

TEST_F(DevServerStorageTest, RestartKeepsEveryKindOfChange) {
    // The order matters, since each case builds on those before it. For example, a.txt is uploaded
    // into Studio/Plans, gets a second version, becomes b.txt, moves to Studio/Templates and is
    // deleted there. A new case must name paths as they stand at its place in the list.
    const std::vector<ChangeCase> cases{
        {"create folder", [](auto& t) { return t.api("POST", "/folders", {{"parent_id", t.idOf("Studio")}, {"name", "Plans"}}); }},
        {"upload new file",
         [](auto& t) { return t.upload({{"folder_id", t.idOf("Studio/Plans")}, {"name", "a.txt"}}, std::string(150, 'a')); }},
        {"upload new version",
         [](auto& t) { return t.upload({{"file_id", t.idOf("Studio/Plans/a.txt")}}, "second version"); }},
        {"rename file", [](auto& t) { return t.api("PATCH", "/files/" + t.idText("Studio/Plans/a.txt"), {{"name", "b.txt"}}); }},
        {"move file",
         [](auto& t) { return t.api("PATCH", "/files/" + t.idText("Studio/Plans/b.txt"), {{"folder_id", t.idOf("Studio/Templates")}}); }},
        {"move folder across areas",
         [](auto& t) {
             // Plans is empty by now, because b.txt was moved out in the case before. Only the
             // folder itself changes area here.
             return t.api("PATCH", "/folders/" + t.idText("Studio/Plans"), {{"parent_id", t.idOf("Harbor Renovation")}});
         }},
        {"delete file", [](auto& t) { return t.api("DELETE", "/files/" + t.idText("Studio/Templates/b.txt")); }},
        {"delete folder", [](auto& t) { return t.api("DELETE", "/folders/" + t.idText("Harbor Renovation/Drawings")); }},
        {"admin creates file", [](auto& t) { return t.admin("/files", {{"folder_path", "Studio"}, {"name", "n.txt"}, {"text", "x"}}); }},
        {"admin edits file", [](auto& t) { return t.admin("/edit", {{"path", "Studio/n.txt"}, {"text", "edited"}}); }},
        {"lock", [](auto& t) { return t.admin("/lock", {{"path", "Studio/n.txt"}}); }},
        {"unlock", [](auto& t) { return t.admin("/lock", {{"path", "Studio/n.txt"}, {"locked", false}}); }},
        {"access", [](auto& t) { return t.admin("/access", {{"path", "Studio/Templates"}, {"access", "view"}}); }},
        {"add project", [](auto& t) { return t.admin("/areas", {{"action", "add_project"}, {"name", "Dock"}}); }},
        {"set drive area", [](auto& t) { return t.admin("/areas", {{"action", "set_drive"}, {"path", "Dock"}}); }},
        {"remove area", [](auto& t) { return t.admin("/areas", {{"action", "remove"}, {"path", "Orchard Library"}}); }},
        {"request wipe", [](auto& t) { return t.admin("/wipe", {{"requested", true}}); }},
        {"confirm wipe", [](auto& t) { return t.api("POST", "/wipe-confirmed"); }},
    };
    // Only this first start passes true. The restarts in the loop pass false, so what they show
    // has to come from the directory.
    start(true, temp.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the change, so the check below can tell that the change moved the feed
        // forward.
        const int64_t before = drive().cursor();
        const Answer answer = c.change(*this);
        // An assertion that ends the test, because the cases after a failed one would look up
        // paths that were never made. The range accepts any success status, since the kinds of
        // change need not answer with the same one.
        ASSERT_GE(answer.status, 200) << answer.body;
        ASSERT_LT(answer.status, 300) << answer.body;
        const json seen = views();
        // The two wipe cases are recognised by their name and are excused from moving the cursor.
        // Any new case with "wipe" in its name is excused too.
        const bool wipe = std::string(c.name).find("wipe") != std::string::npos;
        EXPECT_TRUE(wipe || drive().cursor() > before);
        // Restarting after each case, not once at the end, ties a loss to the change that caused
        // it, and makes the next case run on reloaded state.
        start(false, temp.path());
        EXPECT_EQ(views(), seen);
    }
    // The last case was followed by a restart, so this count was itself read back from the store.
    EXPECT_EQ(drive().wipeConfirmations(), 1);
    EXPECT_FALSE(fs::exists(fs::path(temp.path()) / "state.json"));
}

// A state.json as older versions wrote it: two areas (one the drive), a folder, a file with two
// versions that is locked and read-only, a deleted file, and a pending wipe.
constexpr const char* kOldState = R"({
  "format": 1, "cursor": 9, "next_id": 6, "next_version_id": 1004, "next_project_id": 502,
  "access_generation": 3, "chunk_size": 64, "wipe_requested": true, "drive_folder_id": 2,
  "areas": [{"kind": "studio", "folder_id": 1}, {"kind": "project", "folder_id": 2}],
  "nodes": [
    {"type": "folder", "id": 1, "root_id": 1, "name": "Studio", "deleted": false, "updated_at": "2026-01-02T03:04:05Z",
     "modified_at": "2026-01-02T03:04:05Z", "changed_at": 1, "touched_at": 8, "mime": "", "versions": []},
    {"type": "folder", "id": 2, "root_id": 2, "project_id": 501, "name": "Dock", "deleted": false,
     "updated_at": "2026-01-02T03:04:06Z", "modified_at": "2026-01-02T03:04:06Z", "changed_at": 2, "touched_at": 3, "mime": "",
     "versions": []},
    {"type": "folder", "id": 3, "parent_id": 2, "root_id": 2, "project_id": 501, "name": "Plans", "deleted": false,
     "updated_at": "2026-01-02T03:04:07Z", "modified_at": "2026-01-02T03:04:07Z", "changed_at": 3, "touched_at": 7, "mime": "",
     "versions": []},
    {"type": "file", "id": 4, "parent_id": 3, "root_id": 2, "project_id": 501, "name": "Site.txt", "deleted": false,
     "access": "view", "locked_by": {"id": 2, "name": "Sam Okafor"},
     "updated_at": "2026-01-02T03:04:09Z", "modified_at": "2026-01-02T03:04:08Z", "changed_at": 7, "touched_at": 0,
     "mime": "text/plain", "versions": [
       {"id": 1002, "number": 1, "size": 5, "content_hash": "aa", "created_at": "2026-01-02T03:04:07Z",
        "pieces": [["2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824", 5]]},
       {"id": 1003, "number": 2, "size": 5, "content_hash": "bb", "created_at": "2026-01-02T03:04:08Z",
        "pieces": [["486ea46224d1bb4fb680f34f7c9ad96a8f24ec88be73ea8e5a6c65260e9cb8a7", 5]]}]},
    {"type": "file", "id": 5, "parent_id": 1, "root_id": 1, "name": "Old.txt", "deleted": true,
     "updated_at": "2026-01-02T03:04:10Z", "modified_at": "2026-01-02T03:04:05Z", "changed_at": 8, "touched_at": 0,
     "mime": "text/plain", "versions": [
       {"id": 1001, "number": 1, "size": 0, "content_hash": "cc", "created_at": "2026-01-02T03:04:05Z", "pieces": []}]}
  ]
})";

// The expected answers are written out by hand from kOldState, so the test also fixes how the old
// fields map to the feed: stored order, counters, optional fields and the newest version of each
// file.
TEST_F(DevServerStorageTest, StateJsonOfOlderVersionsIsMigratedExactly) {
    const fs::path directory = temp.path();
    {
        // The inner block closes the stream before the server starts, so the whole text is on disk
        // when it is read.
        std::ofstream out(directory / "state.json");
        out << kOldState;
        ASSERT_TRUE(out.good());
    }
    start(false, directory.string(), std::nullopt);
    // Builds the fields that files and folders share in the feed. A parent or project that does
    // not apply is left out, not set to null, because JSON equality tells a missing key from a
    // null one. Access is "edit" unless the caller replaces it, as for nodes that store none.
    const auto item = [](int64_t id, const char* name, std::optional<int64_t> parent, int64_t root, std::optional<int64_t> project,
                         const char* updated, const char* modified) {
        json j{{"type", "folder"}, {"id", id}, {"root_id", root}, {"name", name}, {"deleted", false},
               {"updated_at", updated}, {"modified_at", modified}, {"access", "edit"}};
        if (parent) j["parent_id"] = *parent;
        if (project) j["project_id"] = *project;
        return j;
    };
    // Of the two stored versions the feed shows the newest, number 2 with id 1003. The update
    // replaces the type and access that item() filled in and adds the file fields.
    json site = item(4, "Site.txt", 3, 2, 501, "2026-01-02T03:04:09Z", "2026-01-02T03:04:08Z");
    site.update({{"type", "file"}, {"size", 5}, {"mime", "text/plain"}, {"version_id", 1003}, {"version_number", 2},
                 {"content_hash", "bb"}, {"locked_by", {{"id", 2}, {"name", "Sam Okafor"}}}, {"access", "view"}});
    // A deleted file stays in the feed with its last version, so that clients learn of the
    // deletion.
    json old = item(5, "Old.txt", 1, 1, std::nullopt, "2026-01-02T03:04:10Z", "2026-01-02T03:04:05Z");
    old.update({{"type", "file"}, {"size", 0}, {"mime", "text/plain"}, {"version_id", 1001}, {"version_number", 1},
                {"content_hash", "cc"}, {"deleted", true}});
    // Items come in the order of their stored changed_at: 1, 2, 3, 7 and 8. The cursor is the
    // stored 9, not the highest changed_at.
    const json feed{{"cursor", 9}, {"has_more", false},
                    {"access_key", drive().accessKey()},
                    {"items", {item(1, "Studio", std::nullopt, 1, std::nullopt, "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"),
                               item(2, "Dock", std::nullopt, 2, 501, "2026-01-02T03:04:06Z", "2026-01-02T03:04:06Z"),
                               item(3, "Plans", 2, 2, 501, "2026-01-02T03:04:07Z", "2026-01-02T03:04:07Z"), site, old}}};
    EXPECT_EQ(drive().cursor(), 9);
    EXPECT_TRUE(drive().wipePending());
    // The key follows from the stored access_generation of 3: "ak-" and the first 16 hex digits of
    // the SHA-256 of "access 3". Had the generation started afresh, the key would differ.
    EXPECT_EQ(drive().accessKey(), "ak-" + sha256Hex("access 3").substr(0, 16));
    const auto roots = drive().roots();
    ASSERT_EQ(roots.body["roots"].size(), 2u);
    // The drive is the area whose folder is drive_folder_id 2, which is Dock, the second one
    // listed.
    EXPECT_EQ(roots.body["roots"][1]["drive"], true);
    EXPECT_EQ(drive().changes(0, 100).body, feed);
    EXPECT_EQ(drive().snapshot("file", 4), site);
    // The file is set aside once taken over; the next start reads the database alone.
    EXPECT_FALSE(fs::exists(directory / "state.json"));
    EXPECT_TRUE(fs::exists(directory / "state.json.migrated"));
    // Folder 3 is Plans. The new folder gives the second start something that was never in the old
    // file.
    ASSERT_TRUE(drive().adminCreateFolder(3, "Later").ok());
    const json after = drive().changes(0, 100).body;
    start(false, directory.string());
    EXPECT_EQ(drive().changes(0, 100).body, after);
    // The id continues from the stored next_id of 6, so it cannot collide with the migrated ids 1
    // to 5. When the path is not found, the empty JSON value makes this a failed comparison
    // instead of an exception.
    EXPECT_EQ(drive().find("Dock/Plans/Later").value_or(json())["id"], 6);
}

TEST_F(DevServerStorageTest, AChangeTheStoreCannotHoldAnswers500AndLeavesNoTrace) {
    start(true, temp.path());
    start(false, temp.path(), 1);  // the database may not grow: as a full disk
    Answer answer;
    json before;
    std::string name;
    // How many folders fit depends on the space left in the database, so the loop runs until one
    // is refused. If all 1000 were accepted, the last status would be 201 and the assertion after
    // the loop would fail.
    for (int i = 0; i < 1000; ++i) {
        // Retaken before each attempt, so after the break it holds the state just before the
        // refused change.
        before = views();
        // The 200 dashes use up the remaining space in fewer rounds.
        name = "Folder " + std::to_string(i) + std::string(200, '-');
        answer = api("POST", "/folders", {{"parent_id", idOf("Studio")}, {"name", name}});
        if (answer.status != 201) break;
    }
    ASSERT_EQ(answer.status, 500) << answer.body;
    // Finding the text at position 0 checks the prefix only. The reason after it comes from the
    // store and is left open.
    EXPECT_EQ(answer.json["message"].get<std::string>().rfind("The change could not be stored: ", 0), 0u) << answer.body;
    EXPECT_FALSE(drive().find("Studio/" + name).has_value());
    EXPECT_EQ(views(), before);
    // Another kind of change fails the same way, and memory still matches the store.
    EXPECT_EQ(admin("/files", {{"folder_path", "Studio"}, {"name", name + ".txt"}, {"text", "x"}}).status, 500);
    EXPECT_EQ(views(), before);

    // Without the limit the same directory must show the same drive, which proves that nothing of
    // the refused changes reached the disk.
    start(false, temp.path());
    EXPECT_EQ(views(), before);
    // The refused name is still free, and the store takes changes again once it has room.
    EXPECT_EQ(api("POST", "/folders", {{"parent_id", idOf("Studio")}, {"name", name}}).status, 201);
}

}  // namespace
}  // namespace wendra::devserver::test
