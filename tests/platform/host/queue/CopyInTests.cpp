// Files copied into the mount reach the server whole and with the server's fingerprint of
// them, whether the host could take their digests from the writes (written front to back
// into an empty file) or the provider had to read them again (any other writer).
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "devserver/Hashing.h"
#include "tests/platform/host/ReferenceMount.h"

namespace fp::hosttest {
namespace {

constexpr int64_t kServerChunk = 65536;  // the reference mount's server cuts files so

std::string randomBytes(size_t size, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Writes `bytes` through one descriptor in pieces of `piece` bytes, at the offsets `order`
// gives for each piece index (front to back when it is the identity).
bool writePieces(const std::string& path, int flags, const std::string& bytes, size_t piece,
                 const std::function<size_t(size_t, size_t)>& order) {
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return false;
    const size_t pieces = (bytes.size() + piece - 1) / piece;
    bool ok = true;
    for (size_t i = 0; i < pieces && ok; ++i) {
        const size_t at = order(i, pieces) * piece;
        const size_t n = std::min(piece, bytes.size() - at);
        ok = ::pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    }
    return ::close(fd) == 0 && ok;
}

size_t frontToBack(size_t i, size_t) { return i; }
size_t backToFront(size_t i, size_t pieces) { return pieces - 1 - i; }

struct CopyInCase {
    std::string name;
    std::string file;  // below Studio; an existing one is replaced
    std::function<bool(const std::string& path, const std::string& bytes)> write;
};

class CopyIn : public ReferenceMount, public ::testing::WithParamInterface<CopyInCase> {};

TEST_P(CopyIn, ArrivesWholeWithItsFingerprint) {
    // The provider learns the server's chunk length with its first upload; this one gives it.
    wendra::test::writeFile(at("Studio/first.txt"), "first\n");
    ASSERT_TRUE(arrives("Studio/first.txt", "first\n"));

    const auto& c = GetParam();
    const std::string bytes = randomBytes(5 * kServerChunk + 12345, 19);
    ASSERT_TRUE(c.write(at("Studio/" + c.file), bytes));
    ASSERT_TRUE(arrives("Studio/" + c.file, bytes));
    // The fingerprint: SHA-256 over the chunks' hexadecimal SHA-256, in order.
    wendra::devserver::Sha256 whole, chunk;
    for (size_t at = 0; at < bytes.size(); at += kServerChunk) {
        chunk.update(std::string_view(bytes).substr(at, kServerChunk));
        whole.update(chunk.finishHex());
    }
    EXPECT_EQ(server->drive().find("Studio/" + c.file).value()["content_hash"], whole.finishHex());
}

INSTANTIATE_TEST_SUITE_P(
    Writers, CopyIn,
    ::testing::Values(
        CopyInCase{"newFileFrontToBack", "copied.bin",
                   [](const std::string& path, const std::string& bytes) {
                       return writePieces(path, O_WRONLY | O_CREAT | O_EXCL, bytes, 100000, frontToBack);
                   }},
        CopyInCase{"newFileBackToFront", "copied.bin",
                   [](const std::string& path, const std::string& bytes) {
                       return writePieces(path, O_WRONLY | O_CREAT | O_EXCL, bytes, 100000, backToFront);
                   }},
        CopyInCase{"newFileWithAnEarlierRangeRewritten", "copied.bin",
                   [](const std::string& path, const std::string& bytes) {
                       std::string first = bytes;
                       for (size_t i = 1000; i < 3000; ++i) first[i] = 'x';
                       if (!writePieces(path, O_WRONLY | O_CREAT | O_EXCL, first, 100000, frontToBack)) return false;
                       const int fd = ::open(path.c_str(), O_WRONLY);
                       const bool ok = fd >= 0 && ::pwrite(fd, bytes.data() + 1000, 2000, 1000) == 2000;
                       return ::close(fd) == 0 && ok;
                   }},
        CopyInCase{"existingFileTruncatedAndWrittenFrontToBack", "Welcome.txt",
                   [](const std::string& path, const std::string& bytes) {
                       return writePieces(path, O_WRONLY | O_TRUNC, bytes, 100000, frontToBack);
                   }},
        CopyInCase{"existingFileAppendedTo", "Welcome.txt",
                   [](const std::string& path, const std::string& bytes) {
                       if (!writePieces(path, O_WRONLY | O_TRUNC, bytes.substr(0, 10), 10, frontToBack)) return false;
                       const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
                       const auto rest = static_cast<ssize_t>(bytes.size() - 10);
                       const bool ok = fd >= 0 && ::write(fd, bytes.data() + 10, bytes.size() - 10) == rest;
                       return ::close(fd) == 0 && ok;
                   }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace fp::hosttest
