// The digests taken from a file's writes: handed out only when they are those of the file as
// it is, for writers that wrote an empty file front to back, and never otherwise.
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/cache/WriteDigests.h"
#include "tests/support/TempDir.h"

namespace fp::host {
namespace {

// Small enough that strings of a few letters cross several blocks.
constexpr int64_t kBlock = 4;
constexpr int64_t kId = 7;

// Computes the expected value directly with OpenSSL, apart from the code under test. Each byte
// gives two lower-case digits, the high half first, so 0xA3 becomes "a3".
std::string hexSha256(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : digest) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0x0f];
    }
    return hex;
}

// The file written through writers that report to the digests as the mount does.
class Scene {
public:
    explicit Scene(std::string path) : path_(std::move(path)) {}
    // Closes what a case left open, without reporting it to the digests.
    ~Scene() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }

    // A writer opens the file (emptying it when `truncate`); its number.
    int open(bool truncate) {
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | (truncate ? O_TRUNC : 0), 0600);
        EXPECT_GE(fd, 0);
        fds_.push_back(fd);
        // The number is an index into fds_, which only grows, so a closed writer's number is not
        // given out again.
        const int writer = static_cast<int>(fds_.size()) - 1;
        struct stat st {};
        // Emptiness is taken from the descriptor after opening, so a truncating open counts as
        // empty and a failed fstat as not empty.
        const bool empty = ::fstat(fd, &st) == 0 && st.st_size == 0;
        digests.opened(kId, writerBase() + writer, fd, empty, kBlock);
        return writer;
    }
    void write(int writer, int64_t offset, const std::string& bytes) {
        // The bytes reach the file before they are reported, and a failed or short write returns
        // here without a report.
        ASSERT_EQ(::pwrite(fds_[static_cast<size_t>(writer)], bytes.data(), bytes.size(), offset),
                  static_cast<ssize_t>(bytes.size()));
        digests.written(kId, writerBase() + writer, offset, bytes.size());
    }
    void truncate(int writer, int64_t size) {
        ASSERT_EQ(::ftruncate(fds_[static_cast<size_t>(writer)], size), 0);
        // A change of size belongs to no writer's sequence, so it is reported for the file as a
        // whole.
        digests.changedOtherwise(kId);
    }
    void close(int writer) {
        int& fd = fds_[static_cast<size_t>(writer)];
        // Reported while the descriptor is still open, since closed is given it to work with. The
        // reference then puts -1 into the list, which keeps the destructor from closing it twice.
        digests.closed(kId, writerBase() + writer, fd);
        ::close(fd);
        fd = -1;
    }
    // Opens the path anew, so it shows the file that now has the name, whichever descriptor wrote
    // it.
    std::string bytes() const {
        std::string out;
        const int fd = ::open(path_.c_str(), O_RDONLY);
        char buffer[256];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
        ::close(fd);
        return out;
    }
    const std::string& path() const { return path_; }

    WriteDigests digests;

private:
    // Writers are told apart by address only.
    const char* writerBase() const { return reinterpret_cast<const char*>(this); }
    std::string path_;
    std::vector<int> fds_;
};

// The digests the file must get when they are handed out: SHA-256 of each block.
std::vector<std::string> blocksOf(const std::string& bytes) {
    std::vector<std::string> blocks;
    // The last block may be shorter: 11 bytes give blocks of 4, 4 and 3, and an empty file gives
    // none.
    for (size_t at = 0; at < bytes.size(); at += kBlock) blocks.push_back(hexSha256(bytes.substr(at, kBlock)));
    return blocks;
}

// The name becomes part of the test's name, so it has to be made of letters, digits and the like,
// without spaces.
struct DigestCase {
    std::string name;
    std::function<void(Scene&)> writes;
    bool handedOut;
};

class WriteDigestsCases : public ::testing::TestWithParam<DigestCase> {
protected:
    wendra::test::TempDir dir;
};

TEST_P(WriteDigestsCases, AreTheFilesBlocksOrNone) {
    Scene scene(dir.path() + "/contents");
    GetParam().writes(scene);
    const auto digests = scene.digests.forSending(kId, scene.path());
    // Having no digests is a valid answer, not an error: the sender then has to read the file
    // itself.
    if (!GetParam().handedOut) {
        EXPECT_FALSE(digests.has_value());
        return;
    }
    ASSERT_TRUE(digests.has_value());
    const std::string bytes = scene.bytes();
    EXPECT_EQ(digests->blockSize, kBlock);
    EXPECT_EQ(digests->blocks, blocksOf(bytes));
    EXPECT_EQ(digests->identity.size, static_cast<int64_t>(bytes.size()));
    // Handed out once: a second send reads the file itself.
    EXPECT_FALSE(scene.digests.forSending(kId, scene.path()).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteDigestsCases,
    ::testing::Values(
        DigestCase{"frontToBackAcrossBlocks",
                   [](Scene& s) {
                       const int w = s.open(true);
                       s.write(w, 0, "abc");
                       // These 6 bytes finish the first block and fill the second: the three
                       // writes give "abcd", "efgh" and "ijk", so a block is not tied to one
                       // write.
                       s.write(w, 3, "defghi");
                       s.write(w, 9, "jk");
                       s.close(w);
                   },
                   true},
        DigestCase{"exactBlocks",
                   [](Scene& s) {
                       const int w = s.open(true);
                       // The 8 bytes fill two blocks exactly, and no empty third block may follow.
                       s.write(w, 0, "abcdefgh");
                       s.close(w);
                   },
                   true},
        DigestCase{"emptyFile", [](Scene& s) { s.close(s.open(true)); }, true},
        DigestCase{"writtenAgainAfterItWasClosed",
                   [](Scene& s) {
                       const int w = s.open(true);
                       s.write(w, 0, "old bytes");
                       s.close(w);
                       // Opening with truncation starts over; the digests of "old bytes" must not
                       // be the ones handed out.
                       const int again = s.open(true);
                       s.write(again, 0, "new");
                       s.close(again);
                   },
                   true},
        DigestCase{"nonSequential",
                   [](Scene& s) {
                       const int w = s.open(true);
                       // The first write starts at 4 in an empty file. The gap is filled later,
                       // but the bytes did not come in order, and that is enough to refuse.
                       s.write(w, 4, "efgh");
                       s.write(w, 0, "abcd");
                       s.close(w);
                   },
                   false},
        DigestCase{"rewritesAnEarlierRange",
                   [](Scene& s) {
                       const int w = s.open(true);
                       s.write(w, 0, "abcdefgh");
                       s.write(w, 2, "XY");
                       // This write continues at 8, where the first one ended, so the rewrite of
                       // bytes 2 and 3 has to be remembered even though the sequence looks
                       // unbroken again.
                       s.write(w, 8, "ij");
                       s.close(w);
                   },
                   false},
        DigestCase{"truncatedWhileWritten",
                   [](Scene& s) {
                       const int w = s.open(true);
                       s.write(w, 0, "abcdefgh");
                       s.truncate(w, 2);
                       // Offset 2 is the end of the shortened file, but the writer had got to 8,
                       // so the digests taken before no longer fit.
                       s.write(w, 2, "cd");
                       s.close(w);
                   },
                   false},
        DigestCase{"notEmptyWhenOpened",
                   [](Scene& s) {
                       const int first = s.open(true);
                       s.write(first, 0, "abcd");
                       s.close(first);
                       const int w = s.open(false);
                       // The writer continues exactly at the end, but the first four bytes did not
                       // pass through it.
                       s.write(w, 4, "efgh");
                       s.close(w);
                   },
                   false},
        DigestCase{"twoWriters",
                   [](Scene& s) {
                       const int a = s.open(true);
                       // The second writer finds the file still empty and writes nothing; that it
                       // is open beside the first is enough to refuse.
                       const int b = s.open(false);
                       s.write(a, 0, "abcd");
                       s.close(b);
                       s.close(a);
                   },
                   false},
        DigestCase{"stillOpen",
                   [](Scene& s) {
                       const int w = s.open(true);
                       // The writer could still change the file, so nothing is handed out before
                       // it is closed.
                       s.write(w, 0, "abcd");
                   },
                   false},
        DigestCase{"changedAfterItWasClosed",
                   [](Scene& s) {
                       const int w = s.open(true);
                       s.write(w, 0, "abcd");
                       s.close(w);
                       // Written past the digests, with no report, so the change can be noticed
                       // only by comparing the file with its state at closing: 5 bytes now, 4
                       // then.
                       const int fd = ::open(s.path().c_str(), O_WRONLY | O_APPEND);
                       ASSERT_EQ(::write(fd, "e", 1), 1);
                       ::close(fd);
                   },
                   false},
        DigestCase{"replacedAfterItWasClosed",
                   [](Scene& s) {
                       const int w = s.open(true);
                       s.write(w, 0, "abcd");
                       s.close(w);
                       const std::string other = s.path() + ".new";
                       const int fd = ::open(other.c_str(), O_WRONLY | O_CREAT, 0600);
                       ASSERT_EQ(::write(fd, "abcd", 4), 4);
                       ::close(fd);
                       // The new file has the same name, size and bytes but is another file, so
                       // equal contents alone do not make the digests valid.
                       ASSERT_EQ(::rename(other.c_str(), s.path().c_str()), 0);
                   },
                   false}),
    [](const auto& info) { return info.param.name; });

// Blocks that straddle the pieces the digests are read back in, written by requests of
// another size again, come out as the file's.
TEST(WriteDigestsPieces, BlocksAcrossReadPiecesAreTheFilesOwn) {
    wendra::test::TempDir dir;
    const std::string path = dir.path() + "/contents";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // This is 1,572,864 bytes. The 5,242,887 bytes written below make three such blocks and a last
    // one of 524,295.
    constexpr int64_t kBlockLength = (3 << 20) / 2;
    std::string bytes;
    // The pattern repeats every 251 bytes, and neither the block nor the request length is a
    // multiple of that, so bytes taken from a wrong offset give other digests.
    for (int i = 0; bytes.size() < (5u << 20) + 7; ++i) bytes += static_cast<char>(i * 131 % 251);
    WriteDigests digests;
    // The writer's key only has to be the same address in all three reports; the object's own
    // address serves.
    digests.opened(kId, &digests, fd, true, kBlockLength);
    // The first block ends within the sixth request, which covers 1,500,000 to 1,800,000, so
    // requests and blocks do not line up.
    constexpr size_t kRequest = 300000;
    for (size_t at = 0; at < bytes.size(); at += kRequest) {
        const size_t size = std::min(kRequest, bytes.size() - at);
        ASSERT_EQ(::pwrite(fd, bytes.data() + at, size, static_cast<off_t>(at)), static_cast<ssize_t>(size));
        digests.written(kId, &digests, static_cast<int64_t>(at), size);
    }
    // Closing is reported before the descriptor goes, and the digests are asked for only after
    // that, as no writer may be left.
    digests.closed(kId, &digests, fd);
    ::close(fd);
    const auto handed = digests.forSending(kId, path);
    ASSERT_TRUE(handed.has_value());
    std::vector<std::string> expected;
    for (size_t at = 0; at < bytes.size(); at += kBlockLength) expected.push_back(hexSha256(bytes.substr(at, kBlockLength)));
    EXPECT_EQ(handed->blocks, expected);
}

}  // namespace
}  // namespace fp::host
