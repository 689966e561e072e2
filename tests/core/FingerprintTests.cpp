// sha256Hex and the fingerprint of real files in a temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/DriveAPI.h"
#include "tests/support/TempDir.h"
#include "core/Sha256.h"
#include "core/TransferErrors.h"
#include "tests/support/Files.h"

namespace wendra {
namespace {

namespace fs = std::filesystem;

using test::writeFile;

// Bytes that differ from chunk to chunk, so a misplaced boundary changes the hashes.
std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    // A fixed seed makes the bytes the same in every run. It must not be zero, because the shifts
    // and XORs below would then yield zero forever.
    uint32_t state = 2463534242u;
    for (auto& c : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Keeps the low eight bits of the 32-bit state as the next byte.
        c = static_cast<char>(state);
    }
    return bytes;
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The pieces end at bytes 1, 65536 and 100000, so the updates are neither equally long nor aligned
// with each other. The second half reuses the finished object and moves it with "abc" still
// pending: finishing has to reset it, and moving has to carry the unfinished state along.
TEST(Sha256, IncrementalEqualsOneShotAndRestartsAfterFinish) {
    const std::string bytes = pattern(100000);
    Sha256 hash;
    hash.update(bytes.substr(0, 1));
    hash.update(bytes.substr(1, 65535));
    hash.update(bytes.substr(65536));
    EXPECT_EQ(hash.finishHex(), sha256Hex(bytes));
    hash.update("abc");
    Sha256 moved = std::move(hash);
    EXPECT_EQ(moved.finishHex(), sha256Hex("abc"));
}

// Content, chunk length and the complete fingerprint expected for them. The contentHash is not the
// digest of the content: it is the SHA-256 of the chunks' hex digests joined in order.
struct WorkedValue {
    std::string name;
    std::string content;
    int64_t chunkSize;
    std::vector<Chunk> chunks;
    std::string contentHash;
};

class FingerprintWorkedValues : public ::testing::TestWithParam<WorkedValue> {};

TEST_P(FingerprintWorkedValues, MatchesTheWorkedValue) {
    test::TempHome temp;
    const auto& v = GetParam();
    fs::path file = fs::path(temp.path()) / "content";
    writeFile(file, v.content);
    auto fp = DriveAPI::fingerprint(file, v.chunkSize);
    ASSERT_TRUE(fp) << fp.error().text();
    EXPECT_EQ(fp->size, static_cast<int64_t>(v.content.size()));
    EXPECT_EQ(fp->chunkSize, v.chunkSize);
    EXPECT_EQ(fp->chunks, v.chunks);
    EXPECT_EQ(fp->contentHash, v.contentHash);
}

// "abc" with length 2 splits into "ab" and "c", so its contentHash differs from that of the single
// chunk although the content is the same. Empty content has no chunks at all, and its contentHash
// is the digest of the empty string.
INSTANTIATE_TEST_SUITE_P(
    Table, FingerprintWorkedValues,
    ::testing::Values(
        WorkedValue{"empty", "", 4194304, {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        WorkedValue{"abcOneChunk", "abc", 4194304,
                    {{0, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 3}},
                    "dfe7a23fefeea519e9bbfdd1a6be94c4b2e4529dd6b7cbea83f9959c2621b13c"},
        WorkedValue{"abcTwoChunks", "abc", 2,
                    {{0, "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603", 2},
                     {1, "2e7d2c03a9507ae265ecf5b5356885a53393a2029d241394997265a1a25aefc6", 1}},
                    "14eec32d1bd92fe52253ef7547e20407b0dd70dbc835e3cbbb81dd8ef52ca6c7"},
        // An exact multiple of the chunk length: no short and no empty last chunk.
        WorkedValue{"exactMultiple", "abcd", 2,
                    {{0, sha256Hex("ab"), 2}, {1, sha256Hex("cd"), 2}},
                    sha256Hex(sha256Hex("ab") + sha256Hex("cd"))}),
    [](const auto& info) { return info.param.name; });

// Chunk lengths below, at and above the internal read buffer, with and without a short tail.
class FingerprintChunking : public ::testing::TestWithParam<std::pair<size_t, int64_t>> {};

// Recomputes the fingerprint the simple way, from slices of the content in memory, and compares it
// with the one read from the file.
TEST_P(FingerprintChunking, ChunksAreSlicesOfTheContent) {
    test::TempHome temp;
    const auto [size, chunkSize] = GetParam();
    const std::string content = pattern(size);
    fs::path file = fs::path(temp.path()) / "content";
    writeFile(file, content);

    auto fp = DriveAPI::fingerprint(file, chunkSize);
    ASSERT_TRUE(fp) << fp.error().text();
    std::vector<Chunk> expected;
    std::string hashes;
    // substr shortens the last piece to what is left. With the length 2^62 the first step already
    // takes offset past the end, without overflowing a 64-bit size_t.
    for (size_t offset = 0; offset < size; offset += static_cast<size_t>(chunkSize)) {
        std::string piece = content.substr(offset, static_cast<size_t>(chunkSize));
        // The index is the number of chunks collected so far, read before this one is added, so
        // numbering starts at 0.
        expected.push_back({static_cast<int64_t>(expected.size()), sha256Hex(piece), static_cast<int64_t>(piece.size())});
        hashes += expected.back().hash;
    }
    EXPECT_EQ(fp->size, static_cast<int64_t>(size));
    EXPECT_EQ(fp->chunks, expected);
    EXPECT_EQ(fp->contentHash, sha256Hex(hashes));
}

// In order: ten chunks of one byte; three full chunks of 1 MiB; two full chunks and a tail of
// 1048575 bytes; two chunks of 2 MiB and a tail of 1048577 bytes; and one chunk of 1 MiB under a
// length of 2^62. The last row would fail if a buffer of the whole chunk length were allocated.
INSTANTIATE_TEST_SUITE_P(Sizes, FingerprintChunking,
                         ::testing::Values(std::pair<size_t, int64_t>{10, 1}, std::pair<size_t, int64_t>{3 << 20, 1 << 20},
                                           std::pair<size_t, int64_t>{(3 << 20) + 5, (1 << 20) + 3},
                                           std::pair<size_t, int64_t>{(5 << 20) + 1, 2 << 20},
                                           std::pair<size_t, int64_t>{1 << 20, int64_t{1} << 62}));

TEST(Fingerprint, ShortReadsDoNotCutChunks) {
    // A pipe hands the bytes over in pieces; the chunks still have the full length.
    test::TempHome temp;
    fs::path fifo = fs::path(temp.path()) / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO blocks until its other end is opened too, so writer and reader need separate
    // threads. Flushing after each byte and then pausing makes the reader see short reads. The
    // stream closes when the lambda ends, which gives the reader its end of file.
    std::thread writer([&] {
        std::ofstream out(fifo, std::ios::binary);
        for (char c : std::string("abcdefg")) {
            out.put(c);
            out.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    auto fp = DriveAPI::fingerprint(fifo, 3);
    // Joined before the first assertion that can leave the test, because destroying a thread that
    // is still joinable ends the process.
    writer.join();
    ASSERT_TRUE(fp) << fp.error().text();
    // Seven bytes at length 3 give 3, 3 and 1: a short read alone must not end a chunk, only the
    // end of the data may.
    EXPECT_EQ(fp->chunks, (std::vector<Chunk>{{0, sha256Hex("abc"), 3}, {1, sha256Hex("def"), 3}, {2, sha256Hex("g"), 1}}));
}

TEST(Fingerprint, ChunkLengthBelowOneIsAClearError) {
    test::TempHome temp;
    fs::path file = fs::path(temp.path()) / "content";
    writeFile(file, "abc");
    // Zero, a negative value and the smallest int64_t have to be refused with the same error,
    // whose text repeats the given number unchanged.
    for (int64_t chunkSize : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
        auto fp = DriveAPI::fingerprint(file, chunkSize);
        ASSERT_FALSE(fp);
        const auto* error = fp.error().as<PlatformError>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, "Wendra");
        EXPECT_EQ(error->code, kInvalidChunkSizeCode);
        EXPECT_EQ(fp.error().text(), "Invalid chunk length " + std::to_string(chunkSize) + " (it must be at least 1 byte)");
    }
}

// The two cases fail at different steps. The missing file already fails on opening, while a
// directory can be opened for reading and only reports EISDIR on the first read. The error has to
// name the step, the code and the path.
TEST(Fingerprint, UnreadableFilesFailWithTheFileSystemError) {
    test::TempHome temp;
    struct Case {
        fs::path path;
        int code;
        std::string operation;
    };
    for (const auto& c : {Case{fs::path(temp.path()) / "missing", ENOENT, "open"},
                          Case{fs::path(temp.path()), EISDIR, "read"}}) {
        auto fp = DriveAPI::fingerprint(c.path, 4);
        ASSERT_FALSE(fp);
        const auto* error = fp.error().as<FileSystemError>();
        ASSERT_NE(error, nullptr) << fp.error().text();
        EXPECT_EQ(error->code, c.code);
        EXPECT_EQ(error->operation, c.operation);
        EXPECT_EQ(error->path, c.path.string());
    }
}

}  // namespace
}  // namespace wendra
