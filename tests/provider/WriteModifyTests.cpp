// Modifying items against the scripted loopback server: renames and moves in one request,
// the rename-or-move line, contents against the base version, and the three kinds of refusal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/provider/WriteFixture.h"
#include "tests/support/ScriptedServer.h"

namespace wendra::test {
namespace {

using nlohmann::json;

// A server that holds file 6 ("a.txt" in folder 3, version 50) and folder 5 ("Plans" in 3):
// PATCH changes them, uploads are scripted per test.
class ModifyTest : public WriteTest {
protected:
    // The routes are scripted before connect starts the extension. Most read the fixture's members
    // at request time, so a test can still change fileItem, patchReply or the start replies after
    // SetUp has run.
    void SetUp() override {
        WriteTest::SetUp();
        server.onAPI("GET", "/me", Reply{200, kMe});
        // A handler instead of a fixed reply, so that a look-up after a PATCH shows the new name
        // and parent.
        server.onAPI("GET", "/sync/items/file/6", [this](const RecordedRequest&) { return itemReply(fileItem); });
        server.onAPI("GET", "/sync/items/folder/5", [this](const RecordedRequest&) { return itemReply(folderItem); });
        // The two kinds name the target folder differently in the request: folder_id for a file,
        // parent_id for a folder.
        server.onAPI("PATCH", "/files/6", [this](const RecordedRequest& r) { return patch(fileItem, "folder_id", r); });
        server.onAPI("PATCH", "/folders/5", [this](const RecordedRequest& r) { return patch(folderItem, "parent_id", r); });
        server.onAPI("POST", "/uploads", [this](const RecordedRequest&) {
            std::lock_guard lock(mutex);
            // The first upload start of a test gets firstStart and each later one secondStart,
            // which is how a refused upload can be followed by an accepted copy.
            return starts++ == 0 ? firstStart : secondStart;
        });
        // The upload id decides the resulting file: u1 ends as a new version of file 6, u2 as the
        // separate file 31.
        server.onAPI("POST", "/uploads/u1/complete", Reply{200, R"({"file":{"id":6}})"});
        server.onAPI("POST", "/uploads/u2/complete", Reply{200, R"({"file":{"id":31}})"});
        server.onAPI("GET", "/sync/items/file/31",
                     Reply{200, json{{"item", {{"type", "file"}, {"id", 31}, {"name", kCopyName}, {"deleted", false}}}}.dump()});
        connect(server.baseUrl());
        // Set after WriteTest::SetUp, whose reset would otherwise come later and could discard
        // them. The cursor appears as known_cursor 40 in the updates, and 12 is the folder a move
        // to the root container must name.
        DriveShared::setSeenCursor(40);
        DriveShared::setDriveRootId(12);
    }

    // Takes the item by reference and reads it only under the lock, since a PATCH handler changes
    // the same object.
    Reply itemReply(const json& item) {
        std::lock_guard lock(mutex);
        return Reply{200, json{{"item", item}}.dump()};
    }
    // Plays the server's side of an update. A scripted patchReply wins and leaves the item
    // untouched; otherwise only the fields present in the body are applied. The reply is an empty
    // object, so the new state can be seen only through another look-up.
    Reply patch(json& item, const char* parentKey, const RecordedRequest& r) {
        std::lock_guard lock(mutex);
        if (patchReply) return *patchReply;
        const json body = json::parse(r.body);
        if (body.contains("name")) item["name"] = body["name"];
        // Whatever key the request used, the item stores parent_id: {"folder_id":9} on file 6
        // makes its parent 9.
        if (body.contains(parentKey)) item["parent_id"] = body[parentKey];
        return Reply{200, "{}"};
    }
    // Compares the whole path, so asking for "/uploads" counts upload starts but not
    // "/uploads/u1/complete".
    std::vector<RecordedRequest> requestsTo(const std::string& method, const std::string& path) const {
        std::vector<RecordedRequest> out;
        for (auto& r : server.requests())
            if (r.method == method && r.path == "/api/v1/files" + path) out.push_back(r);
        return out;
    }
    // Method and path in the order the server recorded them, which lets a test pin the sequence:
    // "/api/v1/files/me" becomes "GET /me".
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (auto& r : server.requests()) out.push_back(r.method + " " + r.path.substr(std::string("/api/v1/files").size()));
        return out;
    }

    // The defaults match the server's fileItem, so a test spells out only what the host has
    // changed.
    static fp::ItemProperties fileProps(const std::string& name = "a.txt", const std::string& parent = "d:3") {
        return {.itemIdentifier = "f:6", .parentItemIdentifier = parent, .filename = name};
    }
    static fp::ItemProperties folderProps(const std::string& name = "Plans", const std::string& parent = "d:3") {
        return {.itemIdentifier = "d:5", .parentItemIdentifier = parent, .filename = name, .contentType = fp::UTType::folder()};
    }

    ScriptedServer server;
    std::mutex mutex;
    // Version 50 is the base most tests pass, so by default the edit starts from the server's
    // current version.
    json fileItem{{"type", "file"}, {"id", 6}, {"parent_id", 3}, {"name", "a.txt"}, {"version_id", 50}, {"version_number", 2}, {"deleted", false}};
    json folderItem{{"type", "folder"}, {"id", 5}, {"parent_id", 3}, {"name", "Plans"}, {"deleted", false}};
    // While unset, a PATCH is applied to the item.
    std::optional<Reply> patchReply;
    int starts = 0;
    // An empty "missing" list means the server wants no chunks, so the upload goes straight from
    // its start to complete.
    Reply firstStart{200, R"({"upload_id":"u1","missing":[]})"};
    Reply secondStart{200, R"({"upload_id":"u2","missing":[]})"};
};

// Holds for failures as well as successes: one callback, progress at 1 of 1 and no fields left
// over for the host to send again.
void expectAnsweredOnce(const ChangeOutcome& o) {
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.completed, 1);
    EXPECT_EQ(o.total, 1);
    EXPECT_TRUE(o.remaining.empty());
}

// One rename or move, with the exact PATCH body and log line it must produce; resultName is read
// from the item in the answer.
struct MetadataCase {
    std::string name;
    bool folder;
    std::string filename;
    std::string parent;
    // The raw bits of the changed fields: 2 for the filename, 4 for the parent and 6 for both.
    uint64_t fields;
    json body;
    std::string line;
    std::string resultName;
};

class ModifyMetadata : public ModifyTest, public ::testing::WithParamInterface<MetadataCase> {};

// The base version "50" is passed along but appears in no expected body; a metadata change is
// checked against the cursor instead.
TEST_P(ModifyMetadata, SendsOneUpdateAndLogsOneLine) {
    const auto& c = GetParam();
    auto o = modify(c.folder ? folderProps(c.filename, c.parent) : fileProps(c.filename, c.parent), fp::ItemFields(c.fields), "50");
    expectAnsweredOnce(o);
    ASSERT_FALSE(o.error) << o.error->code;
    EXPECT_FALSE(o.fetchContent);
    EXPECT_EQ(o.filename(), c.resultName);
    const auto patches = requestsTo("PATCH", c.folder ? "/folders/5" : "/files/6");
    // Stops the test here on a mismatch, because the next check indexes the first element.
    ASSERT_EQ(patches.size(), 1u);
    // Compares the complete body, so an unchanged name or parent that was sent along would fail
    // the row.
    EXPECT_EQ(json::parse(patches[0].body), c.body);
    EXPECT_TRUE(requestsTo("POST", "/uploads").empty());
    EXPECT_EQ(newLogLines(), std::vector<std::string>{c.line});
}

// A rename combined with a move is logged as a rename. Sending the name the server already has is
// logged as a move, because the line depends on whether the name differs and not on which field
// was flagged. The root container is translated to the drive root's id 12.
INSTANTIATE_TEST_SUITE_P(
    Changes, ModifyMetadata,
    ::testing::Values(
        MetadataCase{"RenameFile", false, "b.txt", "d:3", 2, {{"name", "b.txt"}, {"known_cursor", 40}}, "renamed file a.txt to b.txt", "b.txt"},
        MetadataCase{"MoveFile", false, "a.txt", "d:9", 4, {{"folder_id", 9}, {"known_cursor", 40}}, "moved file a.txt", "a.txt"},
        MetadataCase{"RenameAndMoveFile", false, "b.txt", "d:9", 6, {{"name", "b.txt"}, {"folder_id", 9}, {"known_cursor", 40}},
                     "renamed file a.txt to b.txt", "b.txt"},
        MetadataCase{"RenameFolder", true, "Drawings", "d:3", 2, {{"name", "Drawings"}, {"known_cursor", 40}},
                     "renamed folder Plans to Drawings", "Drawings"},
        MetadataCase{"MoveFolderToTheDriveRoot", true, "Plans", fp::kRootContainerItemIdentifier, 4,
                     {{"parent_id", 12}, {"known_cursor", 40}}, "moved folder Plans", "Plans"},
        MetadataCase{"SameNameIsStillSent", false, "a.txt", "d:3", 2, {{"name", "a.txt"}, {"known_cursor", 40}}, "moved file a.txt", "a.txt"}),
    [](const auto& info) { return info.param.name; });

// The host's decomposed name and the server's composed one are the same name canonically, so the
// log has no rename to tell, yet the PATCH still goes out with the composed form.
TEST_F(ModifyTest, RenameThatOnlyChangesTheNormalFormIsSentComposedAndLoggedAsAMove) {
    fileItem["name"] = "Caf\u00e9.txt";
    auto o = modify(fileProps("Cafe\u0301.txt"), fp::ItemFields::filename);
    ASSERT_FALSE(o.error);
    EXPECT_EQ(json::parse(requestsTo("PATCH", "/files/6").at(0).body)["name"], "Caf\u00e9.txt");
    EXPECT_EQ(newLogLines(), std::vector<std::string>{"moved file Caf\u00e9.txt"});
}

// The reverse direction: here the server holds the decomposed spelling, and the line still shows
// the composed one.
TEST_F(ModifyTest, RenameFromADecomposedServerNameToItsComposedFormIsAMove) {
    fileItem["name"] = "Cafe\u0301.txt";
    auto o = modify(fileProps("Caf\u00e9.txt"), fp::ItemFields::filename);
    ASSERT_FALSE(o.error);
    EXPECT_EQ(newLogLines(), std::vector<std::string>{"moved file Caf\u00e9.txt"});
}

TEST_F(ModifyTest, MoveIntoProjectsIsRefusedWithoutAnyChange) {
    // Takes away the id set in SetUp. With it, the root container would be a valid target, as the
    // move to the drive root shows; without it, neither parent stands for a server folder.
    DriveShared::setDriveRootId(std::nullopt);
    for (const std::string& parent : {std::string(DriveID::projects), std::string(fp::kRootContainerItemIdentifier)}) {
        auto o = modify(fileProps("a.txt", parent), fp::ItemFields::parentItemIdentifier);
        expectAnsweredOnce(o);
        ASSERT_TRUE(isError(o.error, fp::kCocoaErrorDomain, 513)) << parent;
        EXPECT_EQ(o.error->localizedDescription(), "Keep things inside Studio or a project folder.");
    }
    EXPECT_TRUE(requestsTo("PATCH", "/files/6").empty());
    // The extension isn't restarted between the two attempts, so both failures count as new lines.
    EXPECT_EQ(newLogLines(), std::vector<std::string>(2, "modify a.txt failed: Keep things inside Studio or a project folder."));
}

TEST_F(ModifyTest, ContentsAndRenameGoMetadataFirstThenUpload) {
    firstStart = Reply{200, R"({"upload_id":"u1","missing":[]})"};
    // Replaces the fixed reply from SetUp so that completing the upload advances the version,
    // which the final look-up then returns.
    server.onAPI("POST", "/uploads/u1/complete", [this](const RecordedRequest&) {
        std::lock_guard lock(mutex);
        fileItem["version_id"] = 51;
        fileItem["version_number"] = 3;
        return Reply{200, R"({"file":{"id":6}})"};
    });
    auto o = modify(fileProps("b.txt"), fp::ItemFields::filename | fp::ItemFields::contents, "50", contentsFile("edit"));
    expectAnsweredOnce(o);
    ASSERT_FALSE(o.error);
    EXPECT_EQ(o.item->itemVersion().contentVersion, "51");
    // The look-up after the PATCH comes before the upload, and the last one after it supplies the
    // item in the answer, hence content version "51".
    EXPECT_EQ(paths(), (std::vector<std::string>{"GET /me", "GET /sync/items/file/6", "PATCH /files/6", "GET /sync/items/file/6",
                                                 "POST /uploads", "POST /uploads/u1/complete", "GET /sync/items/file/6"}));
    const json start = json::parse(requestsTo("POST", "/uploads").at(0).body);
    EXPECT_EQ(start["file_id"], 6);
    EXPECT_EQ(start["base_version_id"], 50);
    // The PATCH has already dealt with name, folder and cursor; the upload identifies its target
    // by file_id and base version alone.
    EXPECT_FALSE(start.contains("folder_id"));
    EXPECT_FALSE(start.contains("name"));
    EXPECT_FALSE(start.contains("known_cursor"));
    // The "v3" is the version_number from the look-up after the upload, not a count kept by the
    // client.
    EXPECT_EQ(newLogLines(), (std::vector<std::string>{"renamed file a.txt to b.txt", "uploaded edit of b.txt v3"}));
}

// New contents alone: the server checks the base version itself, so nothing is looked up first.
TEST_F(ModifyTest, ContentsAloneGoWithoutALookUp) {
    auto o = modify(fileProps(), fp::ItemFields::contents, "50", contentsFile("edit"));
    expectAnsweredOnce(o);
    ASSERT_FALSE(o.error);
    // The only look-up follows the upload and fetches the item for the answer.
    EXPECT_EQ(paths(), (std::vector<std::string>{"GET /me", "POST /uploads", "POST /uploads/u1/complete", "GET /sync/items/file/6"}));
    EXPECT_EQ(json::parse(requestsTo("POST", "/uploads").at(0).body)["base_version_id"], 50);
}

// "50a" must not be read as 50: a wrong base could make the server accept or refuse the edit
// against another version.
TEST_F(ModifyTest, BaseVersionThatIsNotANumberIsLeftOut) {
    auto o = modify(fileProps(), fp::ItemFields::contents, "50a", contentsFile("edit"));
    ASSERT_FALSE(o.error);
    EXPECT_FALSE(json::parse(requestsTo("POST", "/uploads").at(0).body).contains("base_version_id"));
}

// Covers contents flagged for a folder, contents flagged without a file, and fields that aren't
// sent at all. Each must answer with the server's item after a single look-up, without PATCH or
// upload.
TEST_F(ModifyTest, NothingToSendReturnsTheServerItem) {
    struct Case {
        fp::ItemProperties props;
        fp::ItemFields fields;
        std::optional<std::filesystem::path> contents;
    };
    const auto edit = contentsFile("edit");
    // The last case also has a different filename and a contents file, but neither field is
    // flagged, so both must be ignored.
    for (const auto& c : {Case{folderProps(), fp::ItemFields::contents, edit}, Case{fileProps(), fp::ItemFields::contents, std::nullopt},
                          Case{fileProps("renamed locally"), fp::ItemFields::contentModificationDate | fp::ItemFields::tagData, edit}}) {
        server.clear();
        auto o = modify(c.props, c.fields, "50", c.contents);
        expectAnsweredOnce(o);
        ASSERT_FALSE(o.error);
        auto asked = paths();
        std::erase(asked, "GET /me");  // asked by the first case only: its answer is kept
        EXPECT_EQ(asked.size(), 1u);   // the item
    }
    EXPECT_TRUE(newLogLines().empty());
}

// The refused edit is uploaded as a new file beside the original, and the call still succeeds. The
// answer is the original f:6 with fetchContent set, so the host replaces its local bytes with the
// server's version while the edit lives on in the copy.
TEST_F(ModifyTest, ChangedOnTheServerKeepsTheEditAsAConflictedCopy) {
    fileItem["parent_id"] = 8;  // the server has it in another folder than the host shows
    firstStart = Reply{409, conflictBody("changed", "\"a.txt\" changed since your copy")};
    auto o = modify(fileProps(), fp::ItemFields::contents, "50", contentsFile("my edit"));
    expectAnsweredOnce(o);
    ASSERT_FALSE(o.error);
    EXPECT_TRUE(o.fetchContent);
    EXPECT_EQ(o.identifier(), "f:6");
    const auto starts = requestsTo("POST", "/uploads");
    ASSERT_EQ(starts.size(), 2u);
    const json copy = json::parse(starts[1].body);
    // The folder comes from the server's item (8), not from the d:3 the host passed.
    EXPECT_EQ(copy["folder_id"], 8);
    EXPECT_EQ(copy["name"], kCopyName);
    // Without file_id and base version the upload creates a file, so it can't run into the same
    // conflict again.
    EXPECT_FALSE(copy.contains("file_id"));
    EXPECT_FALSE(copy.contains("base_version_id"));
    EXPECT_FALSE(copy.contains("known_cursor"));
    // The answer is built from file 6, not from the copy with id 31.
    EXPECT_EQ(paths().back(), "GET /sync/items/file/6");
    EXPECT_EQ(newLogLines(), std::vector<std::string>{"conflict on a.txt \u2014 kept local edit as " + kCopyName});
}

// Two fallbacks differ here: the copy is named after the host's "Notes", while the log shows "?"
// for the missing server name. As "Notes" has no extension, the suffix goes at the end instead of
// before ".txt".
TEST_F(ModifyTest, ChangedForAServerItemWithoutANameUsesTheLocalName) {
    fileItem.erase("name");
    firstStart = Reply{409, conflictBody("changed", "changed")};
    auto o = modify(fileProps("Notes"), fp::ItemFields::contents, "50", contentsFile("my edit"));
    ASSERT_FALSE(o.error);
    EXPECT_EQ(json::parse(requestsTo("POST", "/uploads").at(1).body)["name"], "Notes (Studio-Mac conflicted copy 2024-05-01)");
    EXPECT_EQ(newLogLines(), std::vector<std::string>{"conflict on ? \u2014 kept local edit as Notes (Studio-Mac conflicted copy 2024-05-01)"});
}

// The second start is the one refused with 413. Its error replaces the conflict in the answer, and
// no line may claim that a copy was kept.
TEST_F(ModifyTest, ChangedWhoseCopyFailsReportsTheCopysError) {
    firstStart = Reply{409, conflictBody("changed", "changed")};
    secondStart = Reply{413, R"({"message":"full"})"};
    auto o = modify(fileProps(), fp::ItemFields::contents, "50", contentsFile("my edit"));
    expectAnsweredOnce(o);
    ASSERT_TRUE(isError(o.error, fp::kFileProviderErrorDomain, -1003));
    EXPECT_EQ(newLogLines(), std::vector<std::string>{"modify a.txt failed: Wendra answered 413: full"});
}

// With the file gone there is no server item to take a folder from, so the edit goes to the host's
// parent, folder 4. The answer is still an error with no item, because f:6 itself no longer
// exists, even though the upload succeeded.
TEST_F(ModifyTest, GoneIsUploadedAnewWhereTheHostShowsIt) {
    firstStart = Reply{409, conflictBody("gone", "The file no longer exists")};
    auto o = modify(fileProps("Cafe\u0301.txt", "d:4"), fp::ItemFields::contents, "50", contentsFile("my edit"));
    expectAnsweredOnce(o);
    ASSERT_TRUE(isError(o.error, fp::kFileProviderErrorDomain, -1005));
    EXPECT_FALSE(o.item);
    const auto starts = requestsTo("POST", "/uploads");
    ASSERT_EQ(starts.size(), 2u);
    const json anew = json::parse(starts[1].body);
    EXPECT_EQ(anew["folder_id"], 4);
    EXPECT_EQ(anew["name"], "Cafe\u0301.txt");  // as the host gave it
    EXPECT_FALSE(anew.contains("file_id"));
    EXPECT_TRUE(newLogLines().empty());
}

TEST_F(ModifyTest, AnEditOfAFileAlreadyMissingOnTheServerIsUploadedAnewToo) {
    server.onAPI("GET", "/sync/items/file/6", Reply{404, R"({"message":"No such file"})"});
    // The 404 comes from the look-up that the rename needs, so no upload is refused first and the
    // first start is already the new file's.
    firstStart = Reply{200, R"({"upload_id":"u2","missing":[]})"};
    auto o = modify(fileProps("b.txt", "d:4"), fp::ItemFields::contents | fp::ItemFields::filename, "50", contentsFile("my edit"));
    expectAnsweredOnce(o);
    ASSERT_TRUE(isError(o.error, fp::kFileProviderErrorDomain, -1005));
    EXPECT_TRUE(requestsTo("PATCH", "/files/6").empty());
    const auto starts = requestsTo("POST", "/uploads");
    ASSERT_EQ(starts.size(), 1u);
    // Size 7 is the byte count of "my edit". The chunks are copied from the request itself, so
    // this comparison fixes every other field but doesn't check them.
    EXPECT_EQ(json::parse(starts[0].body), (json{{"size", 7}, {"chunks", json::parse(starts[0].body)["chunks"]}, {"strict", true},
                                                 {"device", "Studio-Mac"}, {"folder_id", 4}, {"name", "b.txt"}}));
    EXPECT_TRUE(newLogLines().empty());
}

// "projects" has no folder id on the server, so there is nowhere to put the edit: the one recorded
// start is the refused one, and no second follows.
TEST_F(ModifyTest, GoneWithoutAServerFolderUploadsNothing) {
    firstStart = Reply{409, conflictBody("gone", "The file no longer exists")};
    auto o = modify(fileProps("a.txt", "projects"), fp::ItemFields::contents, "50", contentsFile("my edit"));
    expectAnsweredOnce(o);
    ASSERT_TRUE(isError(o.error, fp::kFileProviderErrorDomain, -1005));
    EXPECT_EQ(requestsTo("POST", "/uploads").size(), 1u);
    EXPECT_TRUE(newLogLines().empty());
}

// Unlike "changed" and "gone", a stale refusal uploads no copy. It answers with a failure and
// signals the working set once, and the log gives the failure before the line about waiting.
TEST_F(ModifyTest, StaleUploadIsReportedAndTheHostCatchesUp) {
    firstStart = Reply{409, conflictBody("stale", "out of date")};
    auto o = modify(fileProps(), fp::ItemFields::contents, "50", contentsFile("my edit"));
    expectAnsweredOnce(o);
    ASSERT_TRUE(isError(o.error, fp::kFileProviderErrorDomain, -1004));
    EXPECT_EQ(signals->workingSetSignals.load(), 1);
    EXPECT_EQ(newLogLines(), (std::vector<std::string>{
                                 "modify a.txt failed: Wendra answered 409: out of date",
                                 "modify a.txt waits until Finder has caught up with Wendra (changed elsewhere since cursor 40)"}));
}

TEST_F(ModifyTest, StaleRenameIsReportedAndTheHostCatchesUp) {
    // Without a cursor the PATCH must leave known_cursor out altogether, and the log shows "?" in
    // its place.
    DriveShared::setSeenCursor(std::nullopt);
    patchReply = Reply{409, conflictBody("stale", "out of date")};
    auto o = modify(fileProps("b.txt"), fp::ItemFields::filename);
    ASSERT_TRUE(isError(o.error, fp::kFileProviderErrorDomain, -1004));
    EXPECT_FALSE(json::parse(requestsTo("PATCH", "/files/6").at(0).body).contains("known_cursor"));
    EXPECT_EQ(newLogLines(), (std::vector<std::string>{
                                 "modify b.txt failed: Wendra answered 409: out of date",
                                 "modify b.txt waits until Finder has caught up with Wendra (changed elsewhere since cursor ?)"}));
}

TEST_F(ModifyTest, OtherUploadFailuresAreReported) {
    // Listing chunk 0 as missing forces a chunk upload, so the failure comes in the middle of the
    // transfer and not at its start.
    firstStart = Reply{200, R"({"upload_id":"u1","missing":[0]})"};
    server.onAPI("PUT", "/uploads/u1/chunks/0", Reply{503, ""});
    auto o = modify(fileProps(), fp::ItemFields::contents, "50", contentsFile("my edit"));
    expectAnsweredOnce(o);
    ASSERT_TRUE(isError(o.error, fp::kFileProviderErrorDomain, -1004));
    // Carries the same code as a stale refusal, but nothing suggests the host is behind, so no
    // signal may be sent.
    EXPECT_EQ(signals->workingSetSignals.load(), 0);
    EXPECT_EQ(newLogLines(), std::vector<std::string>{"modify a.txt failed: Can't reach Wendra (Wendra is busy (503))"});
}

// A rename that fails before its PATCH; the error domain is the same for all rows, so only the
// code is listed.
struct EarlyFailure {
    std::string name;
    std::string identifier;
    // Absent keeps the fixture's normal look-up reply.
    std::optional<Reply> itemReply;
    int64_t code;
    std::string line;
};

class ModifyEarlyFailure : public ModifyTest, public ::testing::WithParamInterface<EarlyFailure> {};

TEST_P(ModifyEarlyFailure, IsReportedWithoutAnyChange) {
    const auto& c = GetParam();
    if (c.itemReply) server.onAPI("GET", "/sync/items/file/6", *c.itemReply);
    auto props = fileProps("b.txt");
    // Only the identifier is swapped, so name and parent stay valid and can't be what causes the
    // failure.
    props.itemIdentifier = c.identifier;
    auto o = modify(props, fp::ItemFields::filename);
    expectAnsweredOnce(o);
    ASSERT_TRUE(isError(o.error, fp::kFileProviderErrorDomain, c.code));
    EXPECT_TRUE(requestsTo("PATCH", "/files/6").empty());
    EXPECT_EQ(newLogLines(), std::vector<std::string>{c.line});
}

// "projects" fails without a scripted reply and shares its code with a 404 on the item, while a
// 503 gets a different one. The lines use the host's new name b.txt, as no server name was
// obtained.
INSTANTIATE_TEST_SUITE_P(
    Failures, ModifyEarlyFailure,
    ::testing::Values(EarlyFailure{"Projects", "projects", std::nullopt, -1005,
                                   "modify b.txt failed: The item no longer exists."},
                      EarlyFailure{"GoneBeforeTheChange", "f:6", Reply{404, R"({"message":"No such file"})"}, -1005,
                                   "modify b.txt failed: Wendra answered 404: No such file"},
                      EarlyFailure{"Busy", "f:6", Reply{503, ""}, -1004, "modify b.txt failed: Can't reach Wendra (Wendra is busy (503))"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ModifyTest, WithoutConfigurationNothingIsSent) {
    // SetUp has already connected, so the stored account is deleted and the extension started
    // again without it.
    std::filesystem::remove(DriveShared::container() / "config.json");
    startExtension();
    auto o = modify(fileProps(), fp::ItemFields::filename);
    ASSERT_TRUE(isError(o.error, fp::kFileProviderErrorDomain, -1000));
    // Nothing was cleared since SetUp, so this also shows that starting the extension sends no
    // request of its own.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(newLogLines(), std::vector<std::string>{"modify a.txt failed: Wendra Drive isn't connected"});
}

}  // namespace
}  // namespace wendra::test
