// Creating items against the scripted loopback server: the parent rule, composed names, the
// folder test, both name collisions, the failure report, and the exact requests and log lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/provider/WriteFixture.h"
#include "tests/support/ScriptedServer.h"

namespace wendra::test {
namespace {

using nlohmann::json;

// Sends creations through the extension and checks three things: the outcome, the requests that
// reached the server and the new log lines. CreateTest scripts a path that succeeds, and single
// tests replace a route or one of the two upload-start replies before calling create to bring
// about a collision or a failure. The first upload start leads to u1 and file 30, later ones to u2
// and file 31, so the identifier handed back tells which upload produced the item.
std::string fileItem(int64_t id, const std::string& name, int64_t parent = 3) {
    return json{{"item", {{"type", "file"}, {"id", id}, {"parent_id", parent}, {"name", name}, {"version_id", 900},
                          {"version_number", 1}, {"deleted", false}}}}
        .dump();
}

// Unless a test changes something, a folder created here comes back as d:77 and a file as f:30,
// both in folder 3.
class CreateTest : public WriteTest {
protected:
    void SetUp() override {
        WriteTest::SetUp();
        server.onAPI("GET", "/me", Reply{200, kMe});
        // The reply carries only the new id; the full item comes from the look-up scripted next.
        server.onAPI("POST", "/folders", Reply{201, R"({"folder":{"id":77}})"});
        server.onAPI("GET", "/sync/items/folder/77",
                     Reply{200, R"({"item":{"type":"folder","id":77,"parent_id":3,"name":"Plans","deleted":false}})"});
        server.onAPI("POST", "/uploads/u1/complete", Reply{200, R"({"file":{"id":30}})"});
        server.onAPI("POST", "/uploads/u2/complete", Reply{200, R"({"file":{"id":31}})"});
        server.onAPI("GET", "/sync/items/file/30", Reply{200, fileItem(30, "a.txt")});
        server.onAPI("GET", "/sync/items/file/31", Reply{200, fileItem(31, kCopyName)});
        // The first start is answered by `firstStart`, every later one as the copy's upload.
        server.onAPI("POST", "/uploads", [this](const RecordedRequest&) {
            // Both replies are read when the request arrives, so a test can still change them
            // after SetUp.
            return starts++ == 0 ? firstStart : secondStart;
        });
        connect(server.baseUrl());
        // Creations send this value as known_cursor, and the tests look for 40 in request bodies
        // and in the log.
        DriveShared::setSeenCursor(40);
    }

    // Takes the path without the common prefix and compares it whole, so "/uploads" does not also
    // pick up "/uploads/u1/complete".
    std::vector<RecordedRequest> requestsTo(const std::string& method, const std::string& path) const {
        std::vector<RecordedRequest> out;
        for (auto& r : server.requests())
            if (r.method == method && r.path == "/api/v1/files" + path) out.push_back(r);
        return out;
    }
    // Gives each request as a line such as "GET /me". The prefix is cut off by length, so every
    // recorded path has to begin with it.
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (auto& r : server.requests()) out.push_back(r.method + " " + r.path.substr(std::string("/api/v1/files").size()));
        return out;
    }

    // Leaves the content type unset, so it is the contents passed to create that make this a file.
    static fp::ItemProperties file(const std::string& name, const std::string& parent = "d:3") {
        return {.parentItemIdentifier = parent, .filename = name};
    }
    static fp::ItemProperties folder(const std::string& name, const std::string& parent = "d:3") {
        return {.parentItemIdentifier = parent, .filename = name, .contentType = fp::UTType::folder()};
    }

    ScriptedServer server;
    std::atomic<int> starts{0};
    // No chunk is missing, so an upload goes straight from start to complete and SetUp needs no
    // route for chunks.
    Reply firstStart{200, R"({"upload_id":"u1","missing":[]})"};
    Reply secondStart{200, R"({"upload_id":"u2","missing":[]})"};
};

// Holds for successes and failures alike: one callback, progress at 1 of 1, no fields left over
// and no wish to fetch the content again.
void expectAnsweredOnce(const ChangeOutcome& o) {
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.completed, 1);
    EXPECT_EQ(o.total, 1);
    EXPECT_TRUE(o.remaining.empty());
    EXPECT_FALSE(o.fetchContent);
}

TEST_F(CreateTest, FolderIsCreatedInItsParentWithTheSeenCursor) {
    auto o = create(folder("Plans"));
    expectAnsweredOnce(o);
    ASSERT_FALSE(o.error);
    EXPECT_EQ(o.identifier(), "d:77");
    // The list is exact: the probe goes first, and the folder is read back after it was made.
    EXPECT_EQ(paths(), (std::vector<std::string>{"GET /me", "POST /folders", "GET /sync/items/folder/77"}));
    // Compares the whole body, so an extra field would fail. The at(0) throws when no such request
    // was sent, which fails the test cleanly.
    EXPECT_EQ(json::parse(requestsTo("POST", "/folders").at(0).body),
              (json{{"parent_id", 3}, {"name", "Plans"}, {"known_cursor", 40}}));
    EXPECT_EQ(newLogLines(), std::vector<std::string>{"created folder Plans"});
}

TEST_F(CreateTest, FileIsUploadedWithTheSeenCursorAndTheFreshChunkSize) {
    auto o = create(file("a.txt"), contentsFile("hello"));
    expectAnsweredOnce(o);
    ASSERT_FALSE(o.error);
    EXPECT_EQ(o.identifier(), "f:30");
    // The size comes from the /me reply; when that probe fails, the client stays at its default
    // instead.
    EXPECT_EQ(extension().context()->client().value()->chunkSize(), 1048576);
    const json start = json::parse(requestsTo("POST", "/uploads").at(0).body);
    EXPECT_EQ(start["folder_id"], 3);
    EXPECT_EQ(start["name"], "a.txt");
    EXPECT_EQ(start["known_cursor"], 40);
    // A new file has no earlier version to build on, so neither of these fields may be sent.
    EXPECT_FALSE(start.contains("file_id"));
    EXPECT_FALSE(start.contains("base_version_id"));
    EXPECT_FALSE(start.contains("mime"));
    EXPECT_EQ(newLogLines(), std::vector<std::string>{"uploaded new a.txt"});
}

// The chunk length is asked once, not before every file; an upload the server refuses as a bad
// request asks again, and goes once more when the length changed.
TEST_F(CreateTest, TheProbeIsAskedOnceAndAgainWhenTheServerCutsOtherwise) {
    ASSERT_FALSE(create(file("a.txt"), contentsFile("hello")).error);
    ASSERT_FALSE(create(file("b.txt"), contentsFile("hello")).error);
    EXPECT_EQ(requestsTo("GET", "/me").size(), 1u);

    // Replaced only after two files went through, so the client still holds the old size when the
    // third one starts.
    server.onAPI("GET", "/me", Reply{200, R"({"user":{"id":1,"name":"Ada","email":"a@x"},"chunk_size":2097152,"cursor":40})"});
    server.onAPI("POST", "/uploads", [this](const RecordedRequest&) {
        // The first two files used counts 0 and 1, so 2 is the third file's first start. It gets
        // the 400, the probe is asked again, and the repeat is count 3 and succeeds. That makes 4
        // starts and 2 probes in all.
        return starts++ == 2 ? Reply{400, R"({"message":"Chunks must be cut at 2097152 bytes"})"} : secondStart;
    });
    auto o = create(file("c.txt"), contentsFile("hello"));
    ASSERT_FALSE(o.error) << o.error->localizedDescription();
    EXPECT_EQ(requestsTo("GET", "/me").size(), 2u);
    EXPECT_EQ(requestsTo("POST", "/uploads").size(), 4u);
    EXPECT_EQ(extension().context()->client().value()->chunkSize(), 2097152);
}

TEST_F(CreateTest, TopLevelGoesIntoTheDriveRootFolder) {
    // The root container's identifier carries no folder number, so the stored root id 12 has to
    // stand in for it as parent_id.
    DriveShared::setDriveRootId(12);
    auto o = create(folder("Plans", fp::kRootContainerItemIdentifier));
    ASSERT_FALSE(o.error);
    EXPECT_EQ(json::parse(requestsTo("POST", "/folders").at(0).body)["parent_id"], 12);
}

// The name becomes part of the gtest name, so it may hold only letters, digits and underscores.
struct RefusedParent {
    std::string name;
    std::string parent;
};

class CreateRefusedParent : public CreateTest, public ::testing::WithParamInterface<RefusedParent> {};

TEST_P(CreateRefusedParent, IsRefusedWith513AndOnlyTheProbeIsSent) {
    auto o = create(file("a.txt", GetParam().parent), contentsFile("x"));
    expectAnsweredOnce(o);
    ASSERT_TRUE(isError(o.error, fp::kCocoaErrorDomain, 513));
    EXPECT_EQ(o.error->localizedDescription(), "Put things inside the drive.");
    // The parent is judged after the probe but before any upload starts.
    EXPECT_EQ(paths(), std::vector<std::string>{"GET /me"});
    EXPECT_EQ(newLogLines(), std::vector<std::string>{"create a.txt failed: Put things inside the drive."});
}

// The top level is refused here only because no drive root is stored. "f:3" has a valid number but
// names a file, and "d:x" has the folder prefix without a number.
INSTANTIATE_TEST_SUITE_P(Parents, CreateRefusedParent,
                         ::testing::Values(RefusedParent{"Projects", "projects"},
                                           RefusedParent{"TopLevelWithoutDriveRoot", fp::kRootContainerItemIdentifier},
                                           RefusedParent{"AFile", "f:3"}, RefusedParent{"Unparsable", "d:x"},
                                           RefusedParent{"WorkingSet", fp::kWorkingSetContainerItemIdentifier}),
                         [](const auto& info) { return info.param.name; });

TEST_F(CreateTest, DecomposedNameIsSentAndLoggedComposed) {
    auto o = create(file("Cafe\u0301.txt"), contentsFile("x"));
    ASSERT_FALSE(o.error);
    // The name goes in as e followed by the combining accent U+0301 and must be sent as the single
    // character U+00E9.
    EXPECT_EQ(json::parse(requestsTo("POST", "/uploads").at(0).body)["name"], "Caf\u00e9.txt");
    EXPECT_EQ(newLogLines(), std::vector<std::string>{"uploaded new Caf\u00e9.txt"});
}

TEST_F(CreateTest, DecomposedNameReachesTheCopyNameComposedAndTheFailureLineAsGiven) {
    firstStart = Reply{409, conflictBody("exists", "taken")};
    // The first start is refused as taken, which leads to the copy; this 500 then makes the copy
    // fail, so one test sees both the copy name and the failure line.
    secondStart = Reply{500, ""};
    auto o = create(file("Cafe\u0301.txt"), contentsFile("x"));
    ASSERT_TRUE(isError(o.error, fp::kFileProviderErrorDomain, -1004));
    // Index 1 is the copy's start. The added words go before the extension, and the accent is
    // composed.
    EXPECT_EQ(json::parse(requestsTo("POST", "/uploads").at(1).body)["name"],
              "Caf\u00e9 (Studio-Mac conflicted copy 2024-05-01).txt");
    // The failure line keeps the two-character accent it was given. It looks the same on screen
    // but differs in bytes from the name sent.
    EXPECT_EQ(newLogLines(),
              std::vector<std::string>{"create Cafe\u0301.txt failed: Can't reach Wendra (Wendra is busy (500))"});
}

TEST_F(CreateTest, FolderNameTakenIsACollisionWithoutALogLine) {
    // For a folder a taken name goes back to the host as a collision; no copy name is tried,
    // unlike for a file.
    server.onAPI("POST", "/folders", Reply{409, conflictBody("exists", "\"Plans\" already exists")});
    auto o = create(folder("Plans"));
    expectAnsweredOnce(o);
    ASSERT_TRUE(isError(o.error, fp::kFileProviderErrorDomain, -1001));
    EXPECT_EQ(o.error->localizedDescription(), "An item with this name already exists.");
    EXPECT_TRUE(newLogLines().empty());
}

TEST_F(CreateTest, FileNameTakenIsUploadedOnceMoreUnderTheCopyNameWithoutTheCursor) {
    firstStart = Reply{409, conflictBody("exists", "\"a.txt\" already exists")};
    auto o = create(file("a.txt"), contentsFile("hello"));
    expectAnsweredOnce(o);
    ASSERT_FALSE(o.error);
    // f:31 belongs to u2, so the item handed back is the copy's.
    EXPECT_EQ(o.identifier(), "f:31");
    EXPECT_EQ(o.filename(), kCopyName);
    // Within this test the name hides the fixture's counter.
    const auto starts = requestsTo("POST", "/uploads");
    ASSERT_EQ(starts.size(), 2u);
    const json second = json::parse(starts[1].body);
    EXPECT_EQ(second["name"], kCopyName);
    EXPECT_EQ(second["folder_id"], 3);
    // The first start carries cursor 40; the copy's start must leave the field out altogether.
    EXPECT_FALSE(second.contains("known_cursor"));
    EXPECT_EQ(newLogLines(), std::vector<std::string>{"name taken \u2014 uploaded a.txt as " + kCopyName});
}

TEST_F(CreateTest, ASecondRefusalOfTheCopyIsReportedOnce) {
    firstStart = Reply{409, conflictBody("exists", "first")};
    secondStart = Reply{409, conflictBody("exists", "second")};
    auto o = create(file("a.txt"), contentsFile("hello"));
    expectAnsweredOnce(o);
    ASSERT_TRUE(isError(o.error, fp::kFileProviderErrorDomain, -1001));
    // One try under the copy name is the limit: a second refusal does not lead to a third name.
    EXPECT_EQ(requestsTo("POST", "/uploads").size(), 2u);
    // The text "second" shows that the copy's refusal is reported, not the first one.
    EXPECT_EQ(newLogLines(), std::vector<std::string>{"create a.txt failed: Wendra answered 409: second"});
}

TEST_F(CreateTest, TypeConformingToFolderIsCreatedAsFolder) {
    auto properties = folder("Mount");
    properties.contentType = fp::UTType("inode/mount-point");
    // Makes sure the type really is a kind of folder without being the folder type itself, or the
    // test would prove nothing about conformance.
    ASSERT_TRUE(properties.contentType->conforms(fp::UTType::folder()));
    auto o = create(properties, contentsFile("ignored"));
    ASSERT_FALSE(o.error);
    // The contents passed in are ignored, as the type decides before they do.
    EXPECT_EQ(requestsTo("POST", "/folders").size(), 1u);
    EXPECT_TRUE(requestsTo("POST", "/uploads").empty());
}

TEST_F(CreateTest, NoTypeAndNoContentsIsNoSuchItem) {
    // With neither a folder type nor contents there is nothing to create, which is found only
    // after the probe has gone out.
    auto o = create(file("a.txt"));
    expectAnsweredOnce(o);
    ASSERT_TRUE(isError(o.error, fp::kFileProviderErrorDomain, -1005));
    EXPECT_EQ(paths(), std::vector<std::string>{"GET /me"});
    EXPECT_EQ(newLogLines(),
              std::vector<std::string>{"create a.txt failed: The item no longer exists."});
}

TEST_F(CreateTest, FailedProbeKeepsTheChunkSizeAndCreationGoesOn) {
    // A failed probe does not stop the upload and adds no log line; the client keeps the chunk
    // size it had.
    server.onAPI("GET", "/me", Reply{503, ""});
    auto o = create(file("a.txt"), contentsFile("hello"), fp::CreateItemOptions::mayAlreadyExist);
    ASSERT_FALSE(o.error);
    EXPECT_EQ(extension().context()->client().value()->chunkSize(), DriveAPI::kDefaultChunkSize);
    EXPECT_EQ(newLogLines(), std::vector<std::string>{"uploaded new a.txt"});
}

TEST_F(CreateTest, StaleRefusalAsksTheHostToCatchUp) {
    // A 409 marked stale is handled apart from one marked exists: it answers -1004, signals the
    // working set once and logs a second line with the cursor the creation was based on.
    server.onAPI("POST", "/folders", Reply{409, conflictBody("stale", "out of date")});
    auto o = create(folder("Plans"));
    expectAnsweredOnce(o);
    ASSERT_TRUE(isError(o.error, fp::kFileProviderErrorDomain, -1004));
    EXPECT_EQ(signals->workingSetSignals.load(), 1);
    EXPECT_EQ(newLogLines(),
              (std::vector<std::string>{"create Plans failed: Wendra answered 409: out of date",
                                        "create Plans waits until Finder has caught up with Wendra (changed elsewhere "
                                        "since cursor 40)"}));
}

TEST_F(CreateTest, WithoutConfigurationNothingIsSent) {
    std::filesystem::remove(DriveShared::container() / "config.json");
    // Started again after the file is gone, so the extension under test is one that finds no
    // configuration.
    startExtension();
    auto o = create(file("a.txt"), contentsFile("x"));
    expectAnsweredOnce(o);
    ASSERT_TRUE(isError(o.error, fp::kFileProviderErrorDomain, -1000));
    // Not even the probe is sent, and starting the extension in SetUp sent nothing either.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(newLogLines(), std::vector<std::string>{"create a.txt failed: Wendra Drive isn't connected"});
}

TEST_F(CreateTest, MissingContentsFileFailsWithTheFileSystemError) {
    auto o = create(file("a.txt"), std::filesystem::path(home.path()) / "nowhere");
    expectAnsweredOnce(o);
    ASSERT_TRUE(o.error);
    // The file system's own error reaches the host unchanged instead of being turned into a
    // provider error.
    EXPECT_EQ(o.error->domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(o.error->code, ENOENT);
    // The contents are read before the upload starts, so the server never hears of the file.
    EXPECT_TRUE(requestsTo("POST", "/uploads").empty());
}

TEST_F(CreateTest, ACallbackThatThrowsIsStillCalledOnceAndTheProgressCompletes) {
    std::atomic<int> calls{0};
    auto item = fp::ItemTemplate::make(folder("Plans"));
    // Calls the extension directly, because the callback itself has to misbehave here.
    auto progress = extension().createItem(item, fp::ItemFields(), std::nullopt, {},
                                           [&](fp::ItemPtr, fp::ItemFields, bool, std::optional<fp::Error>) {
                                               // Counted before the throw, so a second call made in
                                               // answer to the exception would show.
                                               ++calls;
                                               throw std::runtime_error("host failed");
                                           });
    // The callback hands nothing on to the test, so the end is awaited on the progress.
    waitFinished(*progress);
    EXPECT_EQ(progress->completedUnitCount(), 1);
    EXPECT_EQ(calls.load(), 1);
    // The folder was made before the callback threw, so its line stands and no failure line
    // follows.
    EXPECT_EQ(newLogLines(), std::vector<std::string>{"created folder Plans"});
}

}  // namespace
}  // namespace wendra::test
