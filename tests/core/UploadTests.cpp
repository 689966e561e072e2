// Chunked upload against the scripted loopback server: the start body, which chunks leave
// and in what order, the re-check of each chunk against the fingerprint, the reply checks,
// and the file handle on every path.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>

#include "core/Chunking.h"
#include "core/DriveAPI.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TempDir.h"
#include "core/Sha256.h"
#include "core/TransferErrors.h"
#include "tests/support/Files.h"

namespace wendra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::RecordedRequest;
using test::Reply;
using test::ScriptedServer;

const std::string kContent = "abcdefghij";  // chunks of 4: abcd efgh ij

using test::writeFile;

// Descriptors of this process that refer to `path`.
int openDescriptorsFor(const fs::path& path) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        // The error_code overload gives an empty path instead of throwing when a descriptor is
        // already closed again. Linux appends " (deleted)" to the link of an unlinked file, so
        // this count only works while the file still exists at `path`.
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) == path) ++count;
    }
    return count;
}

// Scripts an upload that succeeds from start to read-back. A test then changes just the part it is
// about, by setting `startReply` or `afterStart` or by registering a route again, which replaces
// the earlier reply.
class UploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        file = fs::path(temp.path()) / "upload.bin";
        writeFile(file, kContent);
        api.setChunkSize(4);
        // Both members are read when the request arrives, so a test can set them after SetUp.
        // `afterStart` runs when the file has been fingerprinted but no chunk has been sent, which
        // is the moment at which the tests alter or remove the file.
        server.onAPI("POST", "/uploads", [this](const RecordedRequest&) {
            if (afterStart) afterStart();
            return startReply;
        });
        for (int i = 0; i < 4; ++i) server.onAPI("PUT", "/uploads/u1/chunks/" + std::to_string(i), Reply{200, ""});
        // Only the id is given, which is too little to describe the file, so the upload goes on to
        // fetch the item below. Its name in the result comes from there.
        server.onAPI("POST", "/uploads/u1/complete", Reply{200, R"({"file":{"id":9}})"});
        server.onAPI("GET", "/sync/items/file/9",
                     Reply{200, R"({"item":{"type":"file","id":9,"name":"upload.bin","deleted":false}})"});
    }

    // The list is pasted in as raw JSON, so a case can also pass `null`, a string or a mixed list.
    void missing(const std::string& list) { startReply = Reply{200, R"({"upload_id":"u1","missing":)" + list + "}"}; }

    // "METHOD path-below-the-prefix" of every request, in order.
    std::vector<std::string> exchanges() const {
        std::vector<std::string> lines;
        // Cuts by the length of the prefix without comparing it, so it fits only requests below
        // /api/v1/files.
        for (const auto& r : server.requests()) lines.push_back(r.method + " " + r.path.substr(std::string("/api/v1/files").size()));
        return lines;
    }

    // Returns the bodies in the order in which the server recorded them, and checks the headers
    // and the missing query of each chunk request on the way.
    std::vector<std::string> chunkBodies() const {
        std::vector<std::string> bodies;
        for (const auto& r : server.requests()) {
            if (r.method != "PUT") continue;
            EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
            EXPECT_FALSE(r.hasQuery);
            bodies.push_back(r.body);
        }
        return bodies;
    }

    UploadArguments newFile() const { return UploadArguments{file, 3, "upload.bin", {}, {}, {}, {}}; }

    test::TempHome temp;
    // Members are built in declaration order: the server has to come before `api`, whose
    // configuration takes the server's base URL.
    ScriptedServer server;
    DriveAPI api{DriveConfig{server.baseUrl(), "tok", "Studio-Mac", {}, {}, {}, {}, {}}};
    fs::path file;
    Reply startReply{200, R"({"upload_id":"u1","missing":[0,1,2]})"};
    std::function<void()> afterStart;
};

// The fingerprint expected for kContent at a chunk length of 4. Ten bytes give 4 + 4 + 2, and the
// last chunk reports its real size instead of the chunk length.
json chunkList() {
    return json::array({{{"index", 0}, {"hash", sha256Hex("abcd")}, {"size", 4}},
                        {{"index", 1}, {"hash", sha256Hex("efgh")}, {"size", 4}},
                        {{"index", 2}, {"hash", sha256Hex("ij")}, {"size", 2}}});
}

// The first upload creates a file in a folder, the second adds a version to file 6 on top of
// version 2. The bodies are compared as whole objects, so an argument that was not given must have
// no key at all; an extra one, even with a null value, would fail.
TEST_F(UploadTest, StartBodyCarriesTheFingerprintAndOnlyThePresentArguments) {
    auto created = api.upload(UploadArguments{file, 3, "upload.bin", {}, {}, {}, 70});
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(created->id, 9);
    auto version = api.upload(UploadArguments{file, {}, {}, 6, 2, "text/plain", {}});
    ASSERT_TRUE(version) << version.error().text();

    std::vector<json> starts;
    for (const auto& r : server.requests())
        if (r.method == "POST" && r.path == "/api/v1/files/uploads") starts.push_back(json::parse(r.body));
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0], (json{{"size", 10}, {"chunks", chunkList()}, {"strict", true}, {"device", "Studio-Mac"},
                               {"folder_id", 3}, {"name", "upload.bin"}, {"known_cursor", 70}}));
    EXPECT_EQ(starts[1], (json{{"size", 10}, {"chunks", chunkList()}, {"strict", true}, {"device", "Studio-Mac"},
                               {"file_id", 6}, {"base_version_id", 2}, {"mime", "text/plain"}}));
}

struct MissingCase {
    std::string name;
    std::optional<std::string> missing;  // the JSON of the member; absent leaves it out
    std::vector<std::string> sent;
};

// Each row of the table runs as a test of its own, with a new server, home and file.
class UploadMissing : public UploadTest, public ::testing::WithParamInterface<MissingCase> {};

// The server's list is used as a set of indexes: order and repeats don't matter, and indexes
// outside the file are dropped. From [7,1,-1] only 1 remains, so just "efgh" is sent.
TEST_P(UploadMissing, SendsOnlyTheListedChunksInIndexOrder) {
    const auto& c = GetParam();
    if (c.missing) missing(*c.missing);
    else startReply = Reply{200, R"({"upload_id":"u1"})"};
    auto result = api.upload(newFile());
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->name, "upload.bin");

    std::vector<std::string> expected = {"POST /uploads"};
    for (const auto& body : c.sent) {
        // The three chunks have different contents, so the body alone tells which index the path
        // must carry.
        const int index = body == "abcd" ? 0 : body == "efgh" ? 1 : 2;
        expected.push_back("PUT /uploads/u1/chunks/" + std::to_string(index));
    }
    expected.insert(expected.end(), {"POST /uploads/u1/complete", "GET /sync/items/file/9"});
    // Comparing the exact order relies on these few chunks leaving one after another. The
    // ten-chunk test below can't do this.
    EXPECT_EQ(exchanges(), expected);
    EXPECT_EQ(chunkBodies(), c.sent);
    EXPECT_EQ(openDescriptorsFor(file), 0);
}

// Anything but a list made up of integers counts as nothing missing. One bad element is enough:
// [0,"1"] sends no chunk, not even chunk 0, and the upload still completes.
INSTANTIATE_TEST_SUITE_P(Table, UploadMissing,
                         ::testing::Values(MissingCase{"all", "[0,1,2]", {"abcd", "efgh", "ij"}},
                                           MissingCase{"emptyList", "[]", {}},
                                           MissingCase{"absent", std::nullopt, {}},
                                           MissingCase{"null", "null", {}},
                                           MissingCase{"notAList", R"("0,1")", {}},
                                           MissingCase{"notAllIntegers", R"([0,"1"])", {}},
                                           MissingCase{"reversed", "[2,0]", {"abcd", "ij"}},
                                           MissingCase{"duplicates", "[1,1]", {"efgh"}},
                                           MissingCase{"beyondTheLastChunk", "[7,1,-1]", {"efgh"}}),
                         [](const auto& info) { return info.param.name; });

// No bytes means no chunks, but the start body still carries `chunks` as an empty array, and the
// upload is completed and read back as usual.
TEST_F(UploadTest, EmptyFileIsTwoPostsAndOneReadBack) {
    writeFile(file, "");
    missing("[]");
    auto result = api.upload(newFile());
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(exchanges(), (std::vector<std::string>{"POST /uploads", "POST /uploads/u1/complete", "GET /sync/items/file/9"}));
    auto start = json::parse(server.requests()[0].body);
    EXPECT_EQ(start["size"], 0);
    EXPECT_EQ(start["chunks"], json::array());
}

// Another writer's version landed between completion and read-back.
TEST_F(UploadTest, AVersionWrittenAfterCompletionIsNotTakenForTheUploadedOne) {
    missing("[]");
    // Without parent_id and content_hash this reply is not complete enough to skip the read-back.
    // It does name version 41, so when the read-back shows version 42 with 16 bytes, the result
    // keeps version 41 and its 10 bytes.
    const std::string uploaded = R"({"type":"file","id":9,"name":"upload.bin","size":10,"version_id":41,"version_number":2,"deleted":false})";
    server.onAPI("POST", "/uploads/u1/complete", Reply{200, R"({"file":)" + uploaded + "}"});
    server.onAPI("GET", "/sync/items/file/9",
                 Reply{200, R"({"item":{"type":"file","id":9,"name":"upload.bin","size":16,"version_id":42,"version_number":3,"deleted":false}})"});
    auto result = api.upload(UploadArguments{file, {}, {}, 9, 40, {}, {}});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->version_id, 41);
    EXPECT_EQ(result->size, 10);
    EXPECT_EQ(exchanges().back(), "GET /sync/items/file/9");

    // The same version read back is taken as it is read.
    server.onAPI("GET", "/sync/items/file/9",
                 Reply{200, R"({"item":{"type":"file","id":9,"name":"renamed.bin","size":10,"version_id":41,"deleted":false}})"});
    auto same = api.upload(UploadArguments{file, {}, {}, 9, 40, {}, {}});
    ASSERT_TRUE(same) << same.error().text();
    EXPECT_EQ(same->name, "renamed.bin");
}

TEST_F(UploadTest, ACompletionThatDescribesTheFileWholeIsNotReadBack) {
    missing("[]");
    // Compared with the reply in the test above, this one adds parent_id and content_hash. With
    // them the result is built from the completion alone and no GET follows.
    const std::string whole = R"({"type":"file","id":9,"parent_id":3,"name":"upload.bin","size":10,"version_id":41,)"
                              R"("version_number":2,"content_hash":"abc","deleted":false})";
    server.onAPI("POST", "/uploads/u1/complete", Reply{200, R"({"file":)" + whole + "}"});
    auto result = api.upload(UploadArguments{file, {}, {}, 9, 40, {}, {}});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->version_id, 41);
    EXPECT_EQ(result->content_hash, "abc");
    EXPECT_EQ(exchanges(), (std::vector<std::string>{"POST /uploads", "POST /uploads/u1/complete"}));
}

// A file of many chunks sends them two at a time: each exactly once, with its own bytes; a
// refused chunk ends the upload before its completion, whichever stream met it.
TEST_F(UploadTest, ManyChunksGoTwoAtATimeEachOnce) {
    std::string big;
    // Gives "aaaa", "bbbb" and so on up to "jjjj", so each body shows which index it belongs to.
    for (int i = 0; i < 10; ++i) big += std::string(4, static_cast<char>('a' + i));
    writeFile(file, big);
    missing("[0,1,2,3,4,5,6,7,8,9]");
    // The fixture answers only for chunks 0 to 3.
    for (int i = 0; i < 10; ++i) server.onAPI("PUT", "/uploads/u1/chunks/" + std::to_string(i), Reply{200, ""});
    auto result = api.upload(newFile());
    ASSERT_TRUE(result) << result.error().text();
    // Keyed by the last path segment, because two streams may reach the server in either order.
    // emplace reports false for a key it already has, which is how a chunk sent twice is noticed.
    std::map<std::string, std::string> bodies;
    for (const auto& r : server.requests()) {
        if (r.method == "PUT") {
            EXPECT_TRUE(bodies.emplace(r.path.substr(r.path.rfind('/') + 1), r.body).second) << r.path;
        }
    }
    ASSERT_EQ(bodies.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(bodies[std::to_string(i)], std::string(4, static_cast<char>('a' + i)));
    EXPECT_EQ(exchanges().back(), "GET /sync/items/file/9");

    // Drops the recorded requests and keeps the routes. The first upload's completion would
    // otherwise still be listed and fail the check below.
    server.clear();
    server.onAPI("PUT", "/uploads/u1/chunks/5", Reply{503, ""});
    auto refused = api.upload(newFile());
    ASSERT_FALSE(refused);
    for (const auto& line : exchanges()) EXPECT_NE(line, "POST /uploads/u1/complete");
    EXPECT_EQ(openDescriptorsFor(file), 0);
}

struct LocalChangeCase {
    std::string name;
    std::string missing;
    std::function<void(const fs::path&)> change;
    bool changed;  // localChanged expected
    std::vector<std::string> sent;
};

class UploadLocalChange : public UploadTest, public ::testing::WithParamInterface<LocalChangeCase> {};

// The file changes after its fingerprint was announced. Each missing chunk is read again and must
// still have the announced hash; the first one that doesn't ends the upload with localChanged and
// without a completion. Changes outside the chunks being sent go unnoticed, because what the
// server then holds still matches the fingerprint.
TEST_P(UploadLocalChange, RechecksEachChunkBeforeItLeaves) {
    const auto& c = GetParam();
    missing(c.missing);
    afterStart = [this, &c] { c.change(file); };
    auto result = api.upload(newFile());
    if (c.changed) {
        ASSERT_FALSE(result);
        ASSERT_TRUE(result.error().is<DriveAPIError>()) << result.error().text();
        EXPECT_EQ(*result.error().as<DriveAPIError>(), DriveAPIError::localChanged());
        EXPECT_EQ(result.error().text(), "The file changed while it was uploading");
        for (const auto& line : exchanges()) EXPECT_NE(line, "POST /uploads/u1/complete");
    } else {
        ASSERT_TRUE(result) << result.error().text();
    }
    // Chunks that matched before the changed one was reached have already left, so a failed upload
    // can still have sent some.
    EXPECT_EQ(chunkBodies(), c.sent);
    EXPECT_EQ(openDescriptorsFor(file), 0);
}

void overwrite(const fs::path& path, std::string content) { writeFile(path, content); }

// With the edit "abcdefghiX" and [0,2] missing, "abcd" still matches and leaves, then "iX" is
// found instead of "ij" and the upload stops. Shortened to "abcdefghi", chunk 2 has one byte of
// its two. Shortened to "abcdef", the file ends at 6, before chunk 2 begins at 8. Text appended
// after byte 10 is not read as part of a chunk, so that upload succeeds with the original three.
INSTANTIATE_TEST_SUITE_P(
    Table, UploadLocalChange,
    ::testing::Values(
        LocalChangeCase{"editInsideMissingChunk", "[1]", [](auto& p) { overwrite(p, "abcdeXghij"); }, true, {}},
        LocalChangeCase{"editInsideLaterMissingChunk", "[0,2]", [](auto& p) { overwrite(p, "abcdefghiX"); }, true, {"abcd"}},
        LocalChangeCase{"appendedBeyondTheEnd", "[0,1,2]", [](auto& p) { overwrite(p, kContent + "XYZ"); }, false,
                        {"abcd", "efgh", "ij"}},
        LocalChangeCase{"editInsideHeldChunk", "[2]", [](auto& p) { overwrite(p, "Xbcdefghij"); }, false, {"ij"}},
        LocalChangeCase{"shortenedInsideMissingChunk", "[2]", [](auto& p) { overwrite(p, "abcdefghi"); }, true, {}},
        LocalChangeCase{"shortenedBeforeMissingChunk", "[0,2]", [](auto& p) { overwrite(p, "abcdef"); }, true, {"abcd"}}),
    [](const auto& info) { return info.param.name; });

// Chunks larger than one send piece leave while they are read: a change near the end of a
// chunk must still stop it before the server has all of it.
TEST_F(UploadTest, LargeChunksLeaveWholeOnlyWhenTheyMatch) {
    // A chunk of 3 MiB in a file of 4 MiB, so the second chunk is a short one of 1 MiB.
    const int64_t chunk = 3 << 20;
    std::string content(static_cast<size_t>(chunk + (1 << 20)), '\0');
    // The second term shifts the pattern by one every 4096 bytes, so neighbouring blocks of that
    // size differ.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
    writeFile(file, content);
    api.setChunkSize(chunk);
    missing("[0,1]");

    auto sent = api.upload(newFile());
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(chunkBodies(), (std::vector<std::string>{content.substr(0, chunk), content.substr(chunk)}));

    // Clears the bodies of the successful upload, so that the empty list expected below speaks for
    // the second one alone.
    server.clear();
    afterStart = [&] {
        std::string changed = content;
        // Flips one bit in the last byte of the first chunk. All bytes before it still match, so
        // the difference can't show until the whole chunk has been read.
        changed[static_cast<size_t>(chunk) - 1] ^= 1;
        writeFile(file, changed);
    };
    auto stopped = api.upload(newFile());
    ASSERT_FALSE(stopped);
    ASSERT_TRUE(stopped.error().is<DriveAPIError>()) << stopped.error().text();
    EXPECT_EQ(*stopped.error().as<DriveAPIError>(), DriveAPIError::localChanged());
    // The server must not have recorded a chunk request, even though the leading pieces may
    // already be on their way when the mismatch is found.
    EXPECT_EQ(chunkBodies(), std::vector<std::string>{});
    EXPECT_EQ(openDescriptorsFor(file), 0);
}

// ENOENT shows that the file is opened by its path again after the start reply; a descriptor kept
// from fingerprinting would still be readable after the removal. The error is passed on as it is
// and not turned into localChanged.
TEST_F(UploadTest, RemovedBeforeTheChunksAreReadFailsWithTheFileSystemError) {
    afterStart = [this] { fs::remove(file); };
    auto result = api.upload(newFile());
    ASSERT_FALSE(result);
    const auto* error = result.error().as<FileSystemError>();
    ASSERT_NE(error, nullptr) << result.error().text();
    EXPECT_EQ(error->code, ENOENT);
    EXPECT_EQ(exchanges(), std::vector<std::string>{"POST /uploads"});
}

// The 503 for chunk 1 is not retried within the upload: chunk 2 is not sent, nothing is completed,
// and the handle is closed on this early exit too.
TEST_F(UploadTest, BusyChunkStopsTheUploadAndClosesTheFile) {
    server.onAPI("PUT", "/uploads/u1/chunks/1", Reply{503, ""});
    auto result = api.upload(newFile());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Can't reach Wendra (Wendra is busy (503))");
    EXPECT_EQ(exchanges(), (std::vector<std::string>{"POST /uploads", "PUT /uploads/u1/chunks/0", "PUT /uploads/u1/chunks/1"}));
    EXPECT_EQ(openDescriptorsFor(file), 0);
}

struct ReplyCase {
    std::string name;
    std::string startReply;
    std::string completeReply;
    bool decodingError;  // else http 500 without a body
    std::vector<std::string> exchanges;
};

class UploadReply : public UploadTest, public ::testing::WithParamInterface<ReplyCase> {};

// Two kinds of bad reply are told apart. Text that is not JSON gives a DecodingError. JSON without
// the id in the right type gives http(500), although the server answered with status 200.
TEST_P(UploadReply, WithoutTheNeededValueFails) {
    const auto& c = GetParam();
    startReply = Reply{200, c.startReply};
    server.onAPI("POST", "/uploads/u1/complete", Reply{200, c.completeReply});
    auto result = api.upload(newFile());
    ASSERT_FALSE(result);
    if (c.decodingError) {
        EXPECT_TRUE(result.error().is<DecodingError>()) << result.error().text();
    } else {
        ASSERT_TRUE(result.error().is<DriveAPIError>()) << result.error().text();
        EXPECT_EQ(*result.error().as<DriveAPIError>(), DriveAPIError::http(500));
    }
    EXPECT_EQ(exchanges(), c.exchanges);
}

// Three of the start cases list chunk 0 or leave the upload without a usable id, so a PUT here
// would mean that chunks were sent before the id was checked.
const std::vector<std::string> kStartOnly = {"POST /uploads"};
const std::vector<std::string> kUntilComplete = {"POST /uploads", "POST /uploads/u1/complete"};
const std::string kNothingMissing = R"({"upload_id":"u1","missing":[]})";

// Ids are not converted: 1 is refused as an upload id and "9" as a file id. "[9]" parses but is
// not an object, so it counts as a missing value, while the empty completion body does not parse
// at all. Start cases leave the completion reply empty because they end before asking for it.
INSTANTIATE_TEST_SUITE_P(
    Table, UploadReply,
    ::testing::Values(ReplyCase{"uploadIdNumber", R"({"upload_id":1,"missing":[0]})", "", false, kStartOnly},
                      ReplyCase{"uploadIdMissing", R"({"missing":[0]})", "", false, kStartOnly},
                      ReplyCase{"startNotAnObject", R"(["u1"])", "", false, kStartOnly},
                      ReplyCase{"startNotJSON", "<html>", "", true, kStartOnly},
                      ReplyCase{"fileIdString", kNothingMissing, R"({"file":{"id":"9"}})", false, kUntilComplete},
                      ReplyCase{"fileNotObject", kNothingMissing, R"({"file":9})", false, kUntilComplete},
                      ReplyCase{"completeNotAnObject", kNothingMissing, "[9]", false, kUntilComplete},
                      ReplyCase{"completeNotJSON", kNothingMissing, "", true, kUntilComplete}),
    [](const auto& info) { return info.param.name; });

// The id comes from the server and is put into a path, here with dots, a slash and a space. Both
// the chunk request and the completion must arrive with the id whole between its neighbouring
// segments.
TEST_F(UploadTest, UploadIdStaysOnePathSegment) {
    startReply = Reply{200, R"({"upload_id":"../x y","missing":[0]})"};
    server.onAPI("PUT", "/uploads/../x y/chunks/0", Reply{200, ""});
    server.onAPI("POST", "/uploads/../x y/complete", Reply{200, R"({"file":{"id":9}})"});
    auto result = api.upload(newFile());
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(exchanges(), (std::vector<std::string>{"POST /uploads", "PUT /uploads/../x y/chunks/0",
                                                      "POST /uploads/../x y/complete", "GET /sync/items/file/9"}));
}

// A fingerprint taken as the file was written is announced as given and its chunks leave
// without being hashed again, as long as the file sent is the one it describes. Its hashes
// here are deliberately not the file's: only a trusted fingerprint lets such chunks leave.
struct KnownCase {
    std::string name;
    std::function<void(KnownFingerprint&)> alter;
    bool trusted;  // else the file is fingerprinted here
    bool changed;  // localChanged expected, before any chunk leaves
};

class UploadKnown : public UploadTest, public ::testing::WithParamInterface<KnownCase> {};

// There are three outcomes. A fingerprint that fits is announced and its chunks are sent. One with
// a different chunk length or file size is ignored and the file is hashed afresh. One taken from
// another file identity is still announced, but the upload then stops with localChanged before the
// first chunk.
TEST_P(UploadKnown, IsUsedOnlyForTheFileItDescribes) {
    const auto& c = GetParam();
    KnownFingerprint known;
    {
        // The inner block closes this handle before the upload, so that the descriptor count at
        // the end sees only what the upload left open.
        auto opened = FileHandle::openForReading(file);
        ASSERT_TRUE(opened);
        auto identity = opened->identity();
        ASSERT_TRUE(identity);
        known.of = *identity;
    }
    known.fingerprint = Fingerprint{10, 4, {Chunk{0, sha256Hex("ABCD"), 4}, Chunk{1, sha256Hex("EFGH"), 4}, Chunk{2, sha256Hex("IJ"), 2}},
                                    sha256Hex("known")};
    c.alter(known);
    auto arguments = newFile();
    arguments.known = known;

    auto result = api.upload(arguments);
    std::vector<json> starts;
    for (const auto& r : server.requests())
        if (r.method == "POST" && r.path == "/api/v1/files/uploads") starts.push_back(json::parse(r.body));
    ASSERT_EQ(starts.size(), 1u);
    const json knownList = json::array({{{"index", 0}, {"hash", sha256Hex("ABCD")}, {"size", 4}},
                                        {{"index", 1}, {"hash", sha256Hex("EFGH")}, {"size", 4}},
                                        {{"index", 2}, {"hash", sha256Hex("IJ")}, {"size", 2}}});
    // In the trusted case the announced hashes belong to "ABCD", "EFGH" and "IJ" while the bodies
    // sent are the lower-case ones. Hashing the chunks again would have ended that upload with
    // localChanged.
    EXPECT_EQ(starts[0]["chunks"], c.trusted ? knownList : chunkList());
    if (c.changed) {
        ASSERT_FALSE(result);
        ASSERT_TRUE(result.error().is<DriveAPIError>()) << result.error().text();
        EXPECT_EQ(*result.error().as<DriveAPIError>(), DriveAPIError::localChanged());
        EXPECT_EQ(chunkBodies(), std::vector<std::string>{});
    } else {
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(chunkBodies(), (std::vector<std::string>{"abcd", "efgh", "ij"}));
    }
    EXPECT_EQ(openDescriptorsFor(file), 0);
}

// A modification time that differs by a single nanosecond already makes it another file. The last
// two rows don't fit the upload itself: a chunk length of 5 where the API uses 4, and a size of 8
// for a file of 10 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, UploadKnown,
    ::testing::Values(KnownCase{"sameFile", [](KnownFingerprint&) {}, true, false},
                      KnownCase{"otherInode", [](KnownFingerprint& k) { ++k.of.inode; }, true, true},
                      KnownCase{"otherModificationTime", [](KnownFingerprint& k) { k.of.modifiedNs += 1; }, true, true},
                      KnownCase{"otherChunkLength", [](KnownFingerprint& k) { k.fingerprint.chunkSize = 5; }, false, false},
                      KnownCase{"notTheWholeFile", [](KnownFingerprint& k) { k.fingerprint.size = 8; }, false, false}),
    [](const auto& info) { return info.param.name; });

// Both failures come before the start request, so the server must have seen nothing from either
// upload. A chunk size of 0 is accepted by the setter and reported by the upload.
TEST_F(UploadTest, NothingIsSentWhenTheFileCannotBeFingerprinted) {
    auto missingFile = api.upload(UploadArguments{file.parent_path() / "absent", 3, "a", {}, {}, {}, {}});
    ASSERT_FALSE(missingFile);
    ASSERT_TRUE(missingFile.error().is<FileSystemError>()) << missingFile.error().text();
    EXPECT_EQ(missingFile.error().as<FileSystemError>()->code, ENOENT);

    api.setChunkSize(0);
    auto noChunks = api.upload(newFile());
    ASSERT_FALSE(noChunks);
    ASSERT_TRUE(noChunks.error().is<PlatformError>());
    EXPECT_EQ(noChunks.error().as<PlatformError>()->code, kInvalidChunkSizeCode);
    EXPECT_TRUE(server.requests().empty());
}

// The largest allowed result is INT64_MAX itself, reached here as 1 * INT64_MAX.
TEST(ChunkOffset, IsChunkLengthTimesIndexOrAClearError) {
    EXPECT_EQ(*chunkOffset(0, 4), 0);
    EXPECT_EQ(*chunkOffset(3, 4194304), 12582912);
    EXPECT_EQ(*chunkOffset(1, INT64_MAX), INT64_MAX);
    // INT64_MAX / 2 + 1 is 2^62, and twice that is 2^63, one more than int64_t can hold. A
    // negative index is reported with the same code as an overflow.
    for (auto [index, chunkSize] : {std::pair<int64_t, int64_t>{2, INT64_MAX / 2 + 1}, {INT64_MAX, 2}, {-1, 4}}) {
        auto offset = chunkOffset(index, chunkSize);
        ASSERT_FALSE(offset);
        ASSERT_TRUE(offset.error().is<PlatformError>());
        EXPECT_EQ(offset.error().as<PlatformError>()->code, kChunkOffsetOverflowCode);
    }
    // The product would be a harmless 0, but a chunk length of zero is refused with its own code.
    auto zero = chunkOffset(1, 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().as<PlatformError>()->code, kInvalidChunkSizeCode);
}

}  // namespace
}  // namespace wendra
