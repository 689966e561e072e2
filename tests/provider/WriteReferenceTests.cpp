// Whole write flows through the plug-in against the reference server: a folder and a file
// made, renamed, moved, edited and deleted; the conflict of an edit made elsewhere, kept byte
// for byte; an edit of a vanished file; a stale view caught up and retried; and the
// fileproviderctl verbs doing the same from the command line.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "tests/provider/WriteReferenceSupport.h"

namespace wendra::test {
namespace {

using nlohmann::json;

// Drives the plug-in's create, modify and remove calls against an in-process server and then looks
// in the server's own store, so that an answer is checked against what the drive holds. Changes
// made by someone else go straight into the store through its admin calls. readChanges stands
// between steps that need a current view: it moves the seen cursor, without which a write into a
// folder changed since is answered with -1004. WriteVerbsTest sends the same operations through a
// child process and judges its exit status and JSON, while this process keeps reading the change
// feed.
TEST_F(ReferenceWriteTest, FolderAndFileLiveThroughRenameMoveEditAndDelete) {
    auto plans = create({.parentItemIdentifier = folderId("Studio"), .filename = "Plans", .contentType = fp::UTType::folder()});
    ASSERT_FALSE(plans.error);
    // The identifier in the answer is the server's id behind a d: prefix, so later calls can name
    // the new folder as a parent.
    EXPECT_EQ(plans.identifier(), folderId("Studio/Plans"));

    // Brings the seen cursor past the folder just made, so that the next write in Studio starts
    // from a current view.
    ASSERT_TRUE(readChanges());
    auto note = create({.parentItemIdentifier = folderId("Studio"), .filename = "Note.txt"}, contentsFile("first draft"));
    ASSERT_FALSE(note.error);
    EXPECT_EQ(contentAt("Studio/Note.txt"), "first draft");

    ASSERT_TRUE(readChanges());
    // Renames and moves in one call by passing both fields. The old path must be free afterwards.
    auto moved = modify({.itemIdentifier = note.identifier(), .parentItemIdentifier = plans.identifier(), .filename = "Notes.txt"},
                        fp::ItemFields::filename | fp::ItemFields::parentItemIdentifier,
                        note.item->itemVersion().contentVersion);
    ASSERT_FALSE(moved.error) << moved.error->code;
    EXPECT_EQ(moved.item->parentItemIdentifier(), plans.identifier());
    EXPECT_FALSE(drive().find("Studio/Note.txt"));

    // The base version comes from the move's answer, so this is an edit of the current content and
    // fetchContent stays false. The text is 48 bytes, three full chunks at the fixture's chunk
    // size of 16, where the first draft's 11 bytes fit in one.
    auto edited = modify({.itemIdentifier = note.identifier(), .parentItemIdentifier = plans.identifier(), .filename = "Notes.txt"},
                         fp::ItemFields::contents, moved.item->itemVersion().contentVersion,
                         contentsFile("second draft, a little longer than sixteen bytes"));
    ASSERT_FALSE(edited.error);
    EXPECT_FALSE(edited.fetchContent);
    EXPECT_NE(edited.item->itemVersion().contentVersion, moved.item->itemVersion().contentVersion);
    EXPECT_EQ(contentAt("Studio/Plans/Notes.txt"), "second draft, a little longer than sixteen bytes");

    auto deletedFile = remove(note.identifier(), edited.item->itemVersion().contentVersion);
    EXPECT_FALSE(deletedFile.error);
    EXPECT_FALSE(drive().find("Studio/Plans/Notes.txt"));
    ASSERT_TRUE(readChanges());
    // A folder is deleted with the fixed word "folder" where a file would pass its content
    // version.
    auto deletedFolder = remove(plans.identifier(), "folder");
    EXPECT_FALSE(deletedFolder.error);
    EXPECT_FALSE(drive().find("Studio/Plans"));

    std::vector<std::string> writes;  // without the change feed's own lines
    for (const auto& line : newLogLines())
        if (!line.starts_with("changes ")) writes.push_back(line);
    // Comparing the whole list checks order and count as well: the combined rename and move leaves
    // a single line, and the edit is logged as v2 although a rename came between.
    EXPECT_EQ(writes, (std::vector<std::string>{"created folder Plans", "uploaded new Note.txt",
                                                        "renamed file Note.txt to Notes.txt", "uploaded edit of Notes.txt v2",
                                                        "deleted Notes.txt", "deleted folder Plans"}));
}

TEST_F(ReferenceWriteTest, AnEditOnAChangedFileKeepsBothVersionsByteForByte) {
    const std::string welcome = fileId("Studio/Welcome.txt");
    // Copied out before the edit elsewhere, so its version_id becomes the outdated base that the
    // host still holds.
    const auto base = *drive().find("Studio/Welcome.txt");
    const std::string baseVersion = std::to_string(base["version_id"].get<int64_t>());

    const std::string theirs = "Edited elsewhere: the studio's welcome, now with opening hours 9-17.\n";
    ASSERT_TRUE(drive().adminEditFile(idOf("Studio/Welcome.txt"), theirs).ok());
    // The explicit length of 37 carries the text past its zero byte, where a plain C string would
    // stop after 11 characters. With the 100 m's the edit is 137 bytes, nine chunks of 16 with the
    // last one partly filled.
    const std::string mine(std::string("Local edit \x00\xff with bytes of every kind\n", 37) + std::string(100, 'm'));

    // A conflict is not an error: the call succeeds under the same identifier, reports the
    // server's current version and sets fetchContent, since the host's bytes are no longer those
    // of the file.
    auto o = modify({.itemIdentifier = welcome, .parentItemIdentifier = folderId("Studio"), .filename = "Welcome.txt"},
                    fp::ItemFields::contents, baseVersion, contentsFile(mine));
    ASSERT_FALSE(o.error) << o.error->code;
    EXPECT_TRUE(o.fetchContent);
    EXPECT_EQ(o.identifier(), welcome);
    const auto now = *drive().find("Studio/Welcome.txt");
    EXPECT_EQ(o.item->itemVersion().contentVersion, std::to_string(now["version_id"].get<int64_t>()));

    EXPECT_EQ(contentAt("Studio/Welcome.txt"), theirs);
    // The date is fixed here; the command-line test has to work it out with today().
    EXPECT_EQ(contentAt("Studio/Welcome (Studio-Mac conflicted copy 2024-05-01).txt"), mine);

    // What the host then fetches is the server's version.
    std::promise<std::pair<std::optional<std::filesystem::path>, std::optional<fp::Error>>> fetched;
    // The callback holds a reference to the promise, so the test has to wait on the future before
    // leaving this scope. A second call would make set_value throw.
    extension().fetchContents(welcome, std::nullopt, [&](auto location, fp::ItemPtr, auto error) {
        fetched.set_value({location, error});
    });
    auto [location, error] = fetched.get_future().get();
    ASSERT_FALSE(error);
    std::ifstream in(*location, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), theirs);
    std::filesystem::remove(*location);

    EXPECT_EQ(newLogLines().front(),
              "conflict on Welcome.txt \u2014 kept local edit as Welcome (Studio-Mac conflicted copy 2024-05-01).txt");
}

// Covers two moments at which the loss shows: the file is already deleted when the edit arrives,
// or the server refuses to start the upload. Both answer -1005 for the old identifier and leave
// the bytes in a new file at the old path.
TEST_F(ReferenceWriteTest, AnEditOfAVanishedFileComesBackAsANewFile) {
    const std::string id = fileId("Studio/Templates/Invoice Template.txt");
    const int64_t gone = idOf("Studio/Templates/Invoice Template.txt");
    ASSERT_TRUE(drive().adminDelete("file", gone).ok());
    auto o = modify({.itemIdentifier = id, .parentItemIdentifier = folderId("Studio/Templates"), .filename = "Invoice Template.txt"},
                    fp::ItemFields::contents, "1", contentsFile("INVOICE v2\n"));
    ASSERT_TRUE(isError(o.error, fp::kFileProviderErrorDomain, -1005));
    EXPECT_EQ(contentAt("Studio/Templates/Invoice Template.txt"), "INVOICE v2\n");
    EXPECT_NE(fileId("Studio/Templates/Invoice Template.txt"), id);

    // The same when the server refuses the upload itself because the file went in between.
    ASSERT_TRUE(readChanges());
    const int64_t again = idOf("Studio/Templates/Invoice Template.txt");
    devserver::Fault deleteFirst;
    deleteFirst.endpoint = "upload-start";
    deleteFirst.status = 409;
    deleteFirst.body = json{{"message", "The file no longer exists"}, {"conflict", "gone"}};
    // One refusal is enough: the upload that follows it, which makes the new file, has to go
    // through.
    deleteFirst.count = 1;
    reference->faults().add(deleteFirst);
    // The fault just claims that the file is gone while the store still has it. Renaming it frees
    // the path, so the check at the end finds the new file there and not the old one.
    ASSERT_TRUE(drive().adminRename("file", again, "Renamed Away.txt").ok());
    auto refused = modify({.itemIdentifier = "f:" + std::to_string(again), .parentItemIdentifier = folderId("Studio/Templates"),
                           .filename = "Invoice Template.txt"},
                          fp::ItemFields::contents, "1", contentsFile("INVOICE v3\n"));
    ASSERT_TRUE(isError(refused.error, fp::kFileProviderErrorDomain, -1005));
    EXPECT_EQ(contentAt("Studio/Templates/Invoice Template.txt"), "INVOICE v3\n");
}

TEST_F(ReferenceWriteTest, AStaleViewIsCaughtUpAndTheRetrySucceeds) {
    // Renamed elsewhere and back: the folder changed since the plug-in's view of it.
    ASSERT_TRUE(drive().adminRename("folder", idOf("Studio/Templates"), "Patterns").ok());
    // idOf looks the path up in the store as it is now, hence Patterns. The name ends as it began,
    // but the cursor has moved on, and that is enough for the refusal below.
    ASSERT_TRUE(drive().adminRename("folder", idOf("Studio/Patterns"), "Templates").ok());
    auto first = create({.parentItemIdentifier = folderId("Studio/Templates"), .filename = "Mine.txt"}, contentsFile("mine"));
    // The refused create leaves nothing on the server and raises one working-set signal, the
    // host's cue to read the changes.
    ASSERT_TRUE(isError(first.error, fp::kFileProviderErrorDomain, -1004));
    EXPECT_EQ(signals->workingSetSignals.load(), 1);
    EXPECT_FALSE(drive().find("Studio/Templates/Mine.txt"));

    ASSERT_TRUE(readChanges());
    EXPECT_EQ(DriveShared::seenCursor(), drive().cursor());
    auto retry = create({.parentItemIdentifier = folderId("Studio/Templates"), .filename = "Mine.txt"}, contentsFile("mine"));
    ASSERT_FALSE(retry.error);
    EXPECT_EQ(contentAt("Studio/Templates/Mine.txt"), "mine");
}

TEST_F(ReferenceWriteTest, DeletingAFileChangedElsewhereIsRejectedAndKeepsIt) {
    // The version is taken before the edit elsewhere, so the delete names content that the server
    // has since replaced.
    const auto base = *drive().find("Studio/Brand Guidelines.md");
    ASSERT_TRUE(drive().adminEditFile(base["id"].get<int64_t>(), std::string("# New guidelines\n")).ok());
    auto o = remove(fileId("Studio/Brand Guidelines.md"), std::to_string(base["version_id"].get<int64_t>()));
    ASSERT_TRUE(isError(o.error, fp::kFileProviderErrorDomain, -1006));
    EXPECT_EQ(contentAt("Studio/Brand Guidelines.md"), "# New guidelines\n");
    EXPECT_TRUE(isError(remove(folderId("Studio")).error, fp::kFileProviderErrorDomain, -1006));
    EXPECT_TRUE(drive().find("Studio"));
}

// The verbs, run as the separate program against the same server and the built plug-in.
class WriteVerbsTest : public ReferenceWriteTest {
protected:
    // Returns the exit status and the parsed standard output; the status is -1 when the program
    // could not be started or did not exit normally. Error output is dropped so that it cannot mix
    // with the JSON. The arguments go through the shell as they are, so names and paths with
    // spaces need quoted().
    std::pair<int, json> run(const std::string& arguments) {
        const std::string command = std::string(FILEPROVIDERCTL_PATH) + " " + arguments + " --domain wendra --provider " +
                                    PROVIDER_PLUGIN_PATH + " 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return {-1, nullptr};
        std::string out;
        char buffer[4096];
        // Reads to the end of the output before pclose, so the program never writes into a pipe
        // that was closed early.
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        const int status = pclose(pipe);
        // With exceptions turned off, output that is not JSON becomes a discarded value, and the
        // test's own checks report it.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, json::parse(out, nullptr, false)};
    }
    // The text itself must not contain a single quote, as nothing in it is escaped.
    static std::string quoted(const std::string& text) { return "'" + text + "'"; }
    // The program runs on the real clock.
    static std::string today() {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char text[16];
        std::strftime(text, sizeof text, "%Y-%m-%d", &local);
        return text;
    }
};

TEST_F(WriteVerbsTest, CreateModifyAndDeleteFromTheCommandLine) {
    auto [code, folder] = run("create " + folderId("Studio") + " Plans --folder");
    ASSERT_TRUE(readChanges());
    ASSERT_EQ(code, 0) << folder.dump();
    EXPECT_EQ(folder["item"]["filename"], "Plans");
    EXPECT_EQ(folder["item"]["contentType"], "inode/directory");

    const auto file = contentsFile("drawn on the command line", "drawing.txt");
    auto [created, item] = run("create " + folder["item"]["id"].get<std::string>() + " " + quoted("Site Plan.txt") +
                               " --contents " + quoted(file.string()));
    ASSERT_EQ(created, 0) << item.dump();
    EXPECT_EQ(contentAt("Studio/Plans/Site Plan.txt"), "drawn on the command line");
    const std::string id = item["item"]["id"];
    ASSERT_TRUE(readChanges());  // the program reads the seen cursor its host caught up with

    auto [renamed, after] = run("modify " + id + " --name " + quoted("Site Plan v2.txt"));
    ASSERT_EQ(renamed, 0) << after.dump();
    EXPECT_EQ(after["item"]["filename"], "Site Plan v2.txt");
    EXPECT_EQ(after["fetchContent"], false);

    // An edit against a version that is no longer current keeps the local bytes as a copy.
    const std::string oldVersion = item["item"]["contentVersion"];
    ASSERT_TRUE(drive().adminEditFile(idOf("Studio/Plans/Site Plan v2.txt"), std::string("theirs")).ok());
    // With the feed read the view is current and just the base version is behind, so the result is
    // a conflicted copy and not a stale refusal.
    ASSERT_TRUE(readChanges());
    auto [edited, conflict] = run("modify " + id + " --contents " + quoted(contentsFile("mine", "edit.txt").string()) +
                                  " --base-version " + oldVersion);
    ASSERT_EQ(edited, 0) << conflict.dump();
    EXPECT_EQ(conflict["fetchContent"], true);
    EXPECT_EQ(contentAt("Studio/Plans/Site Plan v2 (Studio-Mac conflicted copy " + today() + ").txt"), "mine");

    // The old version that gave a copy for the edit is refused for a delete, with exit status 1
    // and the error in the JSON. Without a base version the delete goes through.
    auto [refused, rejection] = run("delete " + id + " --base-version " + oldVersion);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(rejection["error"]["code"], -1006);
    auto [deleted, nothing] = run("delete " + id);
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(nothing, json::object());
    EXPECT_FALSE(drive().find("Studio/Plans/Site Plan v2.txt"));
}

TEST_F(WriteVerbsTest, WrongArgumentsAreUsageErrors) {
    // run() appends its own options, so the closing --name is followed by --domain and not by the
    // end of the command.
    for (const std::string args : {"create d:1 x", "create d:1 x --folder --contents f", "create d:1", "modify",
                                   "modify f:1 --bogus", "delete", "delete f:1 f:2", "modify f:1 --name"}) {
        EXPECT_EQ(run(args).first, 2) << args;
    }
    // These arguments are well formed, so the program gets as far as an answer with an error and
    // exits with 1, where a usage error gives 2.
    auto [code, answer] = run("create projects x --folder");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(answer["error"]["code"], 513);
    EXPECT_EQ(answer["error"]["description"], "Put things inside the drive.");
}

}  // namespace
}  // namespace wendra::test
