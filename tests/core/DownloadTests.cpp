// Verified download against the scripted loopback server: the request, the status rules,
// the hash check, and the destination and temporary file on every outcome.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include "core/DriveAPI.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TempDir.h"
#include "core/Sha256.h"
#include "core/TransferErrors.h"
#include "tests/support/Files.h"

namespace wendra {
namespace {

namespace fs = std::filesystem;
using test::Reply;
using test::ScriptedServer;

using test::contents;
using test::writeFile;

// Listing the whole folder reveals a leftover temporary file whatever its name is.
std::set<std::string> entries(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(directory)) names.insert(e.path().filename().string());
    return names;
}

// These 60 bytes make nine chunks at the fixture's chunk size of 7: eight full ones and a last one
// of 4 bytes.
const std::string kBody = "the downloaded content, long enough for several small chunks";

class DownloadTest : public ::testing::Test {
protected:
    // The destination gets a folder of its own, so reference files written to the parent don't
    // show up in the listing of what a download left behind.
    void SetUp() override {
        directory = fs::path(temp.path()) / "downloads";
        fs::create_directories(directory);
        destination = directory / "file.txt";
        api.setChunkSize(7);
    }

    test::TempHome temp;
    ScriptedServer server;
    // The client takes its address from the server, which therefore has to be declared first.
    DriveAPI api{DriveConfig{server.baseUrl(), "tok-9", "Mac", {}, {}, {}, {}, "1.0"}};
    fs::path directory;
    fs::path destination;
};

// The arguments are file id, version, expected hash and destination. Without a version there is no
// query at all. Unlike request(), a download sends neither Accept nor X-Requested-With.
TEST_F(DownloadTest, SendsOnlyTheTokenAndTheVersion) {
    server.onAPI("GET", "/files/12/download", Reply{200, kBody, "application/octet-stream"});
    ASSERT_TRUE(api.download(12, 34, std::nullopt, destination));
    ASSERT_TRUE(api.download(12, std::nullopt, std::nullopt, destination));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        // "files" appears twice because the API prefix ends in it and the endpoint's own path
        // begins with it.
        EXPECT_EQ(r.path, "/api/v1/files/files/12/download");
        EXPECT_EQ(r.header("Authorization"), "Bearer tok-9");
        EXPECT_EQ(r.header("User-Agent"), "Tavrin/1.0 WendraDrive-macOS");
        EXPECT_FALSE(r.hasHeader("Accept"));
        EXPECT_FALSE(r.hasHeader("X-Requested-With"));
    }
    EXPECT_EQ(requests[0].query, (std::map<std::string, std::string>{{"version", "34"}}));
    EXPECT_FALSE(requests[1].hasQuery);
}

TEST_F(DownloadTest, SuccessReplacesTheDestinationAndLeavesNothingElse) {
    writeFile(fs::path(temp.path()) / "reference", kBody);
    // The fingerprint is taken with the same chunk size as the client's, 7, so both sides cut the
    // content at the same places. The check for more than one chunk keeps this from becoming a
    // test of a single block.
    auto reference = DriveAPI::fingerprint(fs::path(temp.path()) / "reference", 7);
    ASSERT_TRUE(reference);
    ASSERT_GT(reference->chunks.size(), 1u);

    server.onAPI("GET", "/files/5/download", Reply{200, kBody, "application/octet-stream"});
    server.onAPI("GET", "/files/6/download", Reply{204, "", "application/octet-stream"});
    // The first round passes no hash and the second the right one. The old content is written
    // again each time, so each round has to replace it for itself.
    for (const std::optional<std::string>& hash : {std::optional<std::string>(), std::optional(reference->contentHash)}) {
        writeFile(destination, "old content");
        auto result = api.download(5, std::nullopt, hash, destination);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(contents(destination), kBody);
        EXPECT_EQ(entries(directory), std::set<std::string>{"file.txt"});
    }
    // Without an expected hash any 2xx body is accepted, the empty one included.
    ASSERT_TRUE(api.download(6, std::nullopt, std::nullopt, destination));
    EXPECT_EQ(contents(destination), "");
}

struct FailureCase {
    std::string name;
    int status;
    std::string body;
    bool truncate;
    std::optional<std::string> expectedHash;
    // The expected error and text are compared only when the reply is complete. A truncated case
    // checks the kind and the error domain instead.
    DriveAPIError expected;
    std::string text;
};

class DownloadFailure : public DownloadTest, public ::testing::WithParamInterface<FailureCase> {};

// A failed download must leave the old content readable and the folder holding only that file.
// Both are checked for every case, whether the failure came from the status, the hash or the
// connection.
TEST_P(DownloadFailure, LeavesTheDestinationAndNoTemporaryFile) {
    const auto& c = GetParam();
    Reply reply{c.status, c.body, "application/json"};
    reply.truncate = c.truncate;
    server.onAPI("GET", "/files/8/download", reply);
    writeFile(destination, "precious");

    auto result = api.download(8, 2, c.expectedHash, destination);
    ASSERT_FALSE(result);
    const auto* error = result.error().as<DriveAPIError>();
    ASSERT_NE(error, nullptr) << result.error().text();
    // What the transport reports for a broken connection is not fixed here, so only the kind and
    // the domain of the underlying error are compared.
    if (c.truncate) {
        EXPECT_EQ(error->kind, DriveAPIError::Kind::network);
        EXPECT_EQ(error->underlying.domain, kTransportErrorDomain);
    } else {
        EXPECT_EQ(*error, c.expected);
        EXPECT_EQ(result.error().text(), c.text);
    }
    EXPECT_EQ(contents(destination), "precious");
    EXPECT_EQ(entries(directory), std::set<std::string>{"file.txt"});
}

// This is a well-formed hash of other content, so the case fails on the comparison and not on the
// format.
const std::string kWrongHash = sha256Hex("something else");

// The status rules differ from those of request(): 408 and 429 stay http errors here, and only the
// 503 case becomes a network error. The 404 case also shows that the body of a refusal is not
// kept, since neither its message nor its conflict reaches the error. A hash mismatch counts as a
// network error, and the comparison is case-sensitive, so an upper-case hash fails even for the
// right bytes.
INSTANTIATE_TEST_SUITE_P(
    Matrix, DownloadFailure,
    ::testing::Values(
        FailureCase{"notFound", 404, R"({"message":"gone","conflict":"gone"})", false, std::nullopt,
                    DriveAPIError::http(404), "Wendra answered 404: "},
        FailureCase{"tooManyRequestsIsHTTP", 429, "", false, std::nullopt, DriveAPIError::http(429), "Wendra answered 429: "},
        FailureCase{"timeoutStatusIsHTTP", 408, "", false, std::nullopt, DriveAPIError::http(408), "Wendra answered 408: "},
        FailureCase{"redirectIsHTTP", 302, "", false, std::nullopt, DriveAPIError::http(302), "Wendra answered 302: "},
        FailureCase{"serverError", 503, "busy", false, std::nullopt,
                    DriveAPIError::network(PlatformError{kWendraErrorDomain, 503, std::nullopt}),
                    "Can't reach Wendra (" + PlatformError{kWendraErrorDomain, 503, std::nullopt}.description() + ")"},
        FailureCase{"wrongHash", 200, kBody, false, kWrongHash, DriveAPIError::network(fingerprintMismatchError()),
                    "Can't reach Wendra (Download didn't match its fingerprint)"},
        FailureCase{"upperCaseHashNeverMatches", 200, "abc", false,
                    "DFE7A23FEFEEA519E9BBFDD1A6BE94C4B2E4529DD6B7CBEA83F9959C2621B13C",
                    DriveAPIError::network(fingerprintMismatchError()),
                    "Can't reach Wendra (Download didn't match its fingerprint)"},
        FailureCase{"connectionDroppedMidBody", 200, std::string(100000, 'x'), true, std::nullopt,
                    DriveAPIError::network({}), ""}),
    [](const auto& info) { return info.param.name; });

// A large file is hashed on a thread of its own beside the transfer: still every byte, in
// order, and a single byte off is still a mismatch.
TEST_F(DownloadTest, ALargeFileHashedBesideTheTransferIsCheckedWhole) {
    // With chunks of 1 MiB, the body of a little over 9 MiB gives ten chunks, the last one short.
    api.setChunkSize(1 << 20);
    std::string body;
    // The growing numbers keep the chunks different from each other, so swapping or repeating one
    // would change the hash.
    for (int64_t i = 0; body.size() < (9u << 20) + 12345; ++i) body += std::to_string(i * 7919) + ",";
    writeFile(fs::path(temp.path()) / "reference", body);
    const auto reference = DriveAPI::fingerprint(fs::path(temp.path()) / "reference", 1 << 20);
    ASSERT_TRUE(reference);
    std::string damaged = body;
    // Flipping one bit in the middle keeps the length the same, so a size check can't notice the
    // damage and only the hash can.
    damaged[damaged.size() / 2] ^= 1;
    server.onAPI("GET", "/files/5/download", Reply{200, body, "application/octet-stream"});
    server.onAPI("GET", "/files/6/download", Reply{200, damaged, "application/octet-stream"});
    const auto size = static_cast<int64_t>(body.size());

    // The last argument gives the client the expected size in advance, which the smaller downloads
    // leave out.
    ASSERT_TRUE(api.download(5, std::nullopt, reference->contentHash, destination, size));
    EXPECT_EQ(contents(destination), body);
    writeFile(destination, "precious");
    auto failed = api.download(6, std::nullopt, reference->contentHash, destination, size);
    ASSERT_FALSE(failed);
    EXPECT_EQ(*failed.error().as<DriveAPIError>(), DriveAPIError::network(fingerprintMismatchError()));
    EXPECT_EQ(contents(destination), "precious");
    EXPECT_EQ(entries(directory), std::set<std::string>{"file.txt"});
}

// The watch holds two callbacks: one receives the path where the body is being written, the other
// the number of bytes so far. The first must come once per successful reply.
TEST_F(DownloadTest, TheWatchIsToldWhereASuccessfulReplyLandsAndOfEveryByte) {
    server.onAPI("GET", "/files/5/download", Reply{200, kBody, "application/octet-stream"});
    server.onAPI("GET", "/files/6/download", Reply{404, R"({"message":"gone"})", "application/json"});
    std::vector<fs::path> landings;
    std::vector<int64_t> written;
    ino_t landed = 0;
    DriveAPI::DownloadWatch watch{[&](const fs::path& location) {
                                      landings.push_back(location);
                                      struct stat st {};
                                      // The file must already exist when the callback runs. Its
                                      // inode is remembered because the path itself changes once
                                      // the download is moved into place.
                                      if (::stat(location.c_str(), &st) == 0) landed = st.st_ino;
                                  },
                                  [&](int64_t bytes) { written.push_back(bytes); }};
    writeFile(fs::path(temp.path()) / "reference", kBody);
    auto reference = DriveAPI::fingerprint(fs::path(temp.path()) / "reference", 7);
    ASSERT_TRUE(reference);
    ASSERT_TRUE(api.download(5, std::nullopt, reference->contentHash, destination, std::nullopt, watch));
    ASSERT_EQ(landings.size(), 1u);
    // The temporary file lies in the destination's own folder, which keeps the final rename within
    // one file system.
    EXPECT_EQ(landings[0].parent_path(), directory);
    struct stat st {};
    ASSERT_EQ(::stat(destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, landed);  // the file the bytes landed in became the destination
    ASSERT_FALSE(written.empty());
    // The counts are running totals, not sizes of single pieces: they never go down, and the last
    // one equals the body's 60 bytes.
    EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));
    EXPECT_EQ(written.back(), static_cast<int64_t>(kBody.size()));

    landings.clear();
    written.clear();
    // The body of a 404 is not file content, so neither callback hears of it.
    EXPECT_FALSE(api.download(6, std::nullopt, std::nullopt, destination, std::nullopt, watch));
    EXPECT_TRUE(landings.empty());
    EXPECT_TRUE(written.empty());
}

TEST_F(DownloadTest, LowerCaseHashOfTheSameBytesMatches) {
    // The counterpart of the upper-case case: the same bytes and hash in lower case pass.
    api.setChunkSize(DriveAPI::kDefaultChunkSize);
    server.onAPI("GET", "/files/3/download", Reply{200, "abc", "application/octet-stream"});
    ASSERT_TRUE(api.download(3, std::nullopt, "dfe7a23fefeea519e9bbfdd1a6be94c4b2e4529dd6b7cbea83f9959c2621b13c", destination));
    EXPECT_EQ(contents(destination), "abc");
}

TEST_F(DownloadTest, UnreachableServerIsANetworkError) {
    // Port 1 on the loopback address normally has no listener, so the connection is refused and no
    // reply ever arrives.
    DriveAPI offline{DriveConfig{"http://127.0.0.1:1", "tok", "Mac", {}, {}, {}, {}, {}}};
    writeFile(destination, "precious");
    auto result = offline.download(1, std::nullopt, std::nullopt, destination);
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().is<DriveAPIError>());
    EXPECT_EQ(result.error().as<DriveAPIError>()->kind, DriveAPIError::Kind::network);
    EXPECT_EQ(contents(destination), "precious");
    EXPECT_EQ(entries(directory), std::set<std::string>{"file.txt"});
}

TEST_F(DownloadTest, DestinationThatCannotBeReplacedFailsWithTheFileSystemError) {
    server.onAPI("GET", "/files/4/download", Reply{200, kBody, "application/octet-stream"});
    // Creating a folder inside the destination turns the destination into a folder that is not
    // empty, which a rename can't replace with a file.
    fs::create_directories(destination / "inside");
    auto result = api.download(4, std::nullopt, std::nullopt, destination);
    ASSERT_FALSE(result);
    const auto* error = result.error().as<FileSystemError>();
    ASSERT_NE(error, nullptr) << result.error().text();
    // Systems differ in the code they give for this rename, so any of the three is accepted.
    EXPECT_TRUE(error->code == EISDIR || error->code == ENOTEMPTY || error->code == EEXIST) << error->code;
    EXPECT_TRUE(fs::is_directory(destination / "inside"));
    // The body had arrived in full before the replacement failed, so this also shows that its
    // temporary file is removed on that path.
    EXPECT_EQ(entries(directory), std::set<std::string>{"file.txt"});

    // With no parent folder there is no place for the temporary file beside the destination. The
    // result is again a file system error, so a local problem is not mistaken for an unreachable
    // server.
    auto missingFolder = api.download(4, std::nullopt, std::nullopt, directory / "no-such-folder" / "file");
    ASSERT_FALSE(missingFolder);
    ASSERT_TRUE(missingFolder.error().is<FileSystemError>()) << missingFolder.error().text();
    EXPECT_EQ(missingFolder.error().as<FileSystemError>()->code, ENOENT);
}

}  // namespace
}  // namespace wendra
