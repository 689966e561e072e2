// Read errors part-way through a file. This executable replaces read(2) and pread(2) with
// versions that report EIO once a chosen file reaches a chosen offset, so the core meets a
// real failing read call without special devices or privileges. Every other read goes to the
// kernel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "core/DriveAPI.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TempDir.h"
#include "core/Sha256.h"
#include "tests/support/Files.h"

namespace {

std::mutex faultMutex;
std::string faultPrefix;  // files whose path starts with this fail
off_t faultOffset = 0;
std::atomic<bool> faultArmed{false};

// Whether reads of `fd` may fail; `position` is where they start (-1: the file's position).
bool faulty(int fd, off_t* position) {
    if (!faultArmed.load()) return false;
    char link[PATH_MAX];
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
    if (n <= 0) return false;
    std::lock_guard lock(faultMutex);
    if (std::string_view(link, static_cast<size_t>(n)).substr(0, faultPrefix.size()) != faultPrefix) return false;
    if (*position < 0) *position = ::lseek(fd, 0, SEEK_CUR);
    return *position >= 0;
}

// Shortens `count` to stop at the fault; false when the read starts at or past it.
bool beforeFault(int fd, off_t position, size_t& count) {
    if (!faulty(fd, &position)) return true;
    if (position >= faultOffset) {
        errno = EIO;
        return false;
    }
    count = std::min(count, static_cast<size_t>(faultOffset - position));
    return true;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    if (!beforeFault(fd, -1, count)) return -1;
    return ::syscall(SYS_read, fd, buffer, count);
}

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    if (!beforeFault(fd, offset, count)) return -1;
    return ::syscall(SYS_pread64, fd, buffer, count, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) { return pread(fd, buffer, count, offset); }

namespace wendra {
namespace {

namespace fs = std::filesystem;
using test::Reply;
using test::ScriptedServer;

void armFault(const std::string& prefix, off_t offset) {
    std::lock_guard lock(faultMutex);
    faultPrefix = prefix;
    faultOffset = offset;
    faultArmed = true;
}

using test::contents;

std::set<std::string> entries(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(directory)) names.insert(e.path().filename().string());
    return names;
}

class ReadFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        file = fs::path(temp.path()) / "content.bin";
        std::ofstream(file, std::ios::binary) << std::string(3 << 20, 'x');
    }
    void TearDown() override { faultArmed = false; }

    void expectIOError(const Error& error, const std::string& path) {
        const auto* fsError = error.as<FileSystemError>();
        ASSERT_NE(fsError, nullptr) << error.text();
        EXPECT_EQ(fsError->code, EIO);
        EXPECT_EQ(fsError->operation, "read");
        EXPECT_EQ(fsError->path.substr(0, path.size()), path);
    }

    test::TempHome temp;
    fs::path file;
};

TEST_F(ReadFaultTest, FingerprintFailsInsteadOfEndingShort) {
    // Mid-chunk and exactly on a chunk boundary.
    for (off_t offset : {off_t{1500000}, off_t{2 << 20}}) {
        armFault(file.string(), offset);
        auto fp = DriveAPI::fingerprint(file, 1 << 20);
        ASSERT_FALSE(fp) << offset;
        expectIOError(fp.error(), file.string());
    }
}

TEST_F(ReadFaultTest, UploadFailsWithTheReadErrorAndSendsNothingMore) {
    ScriptedServer server;
    DriveAPI api{DriveConfig{server.baseUrl(), "tok", "Mac", {}, {}, {}, {}, {}}};
    api.setChunkSize(1 << 20);
    // The disk starts failing after the fingerprint, inside the second missing chunk.
    server.onAPI("POST", "/uploads", [&](const test::RecordedRequest&) {
        armFault(file.string(), (2 << 20) + 10);
        return Reply{200, R"({"upload_id":"u1","missing":[0,2]})"};
    });
    server.onAPI("PUT", "/uploads/u1/chunks/0", Reply{200, ""});
    auto result = api.upload(UploadArguments{file, 1, "content.bin", {}, {}, {}, {}});
    ASSERT_FALSE(result);
    expectIOError(result.error(), file.string());
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/api/v1/files/uploads/u1/chunks/0");
}

// The fingerprint is taken from the body as it arrives: the download never reads its file
// back, so a disk whose reads fail there does not matter.
TEST_F(ReadFaultTest, DownloadIsVerifiedWithoutReadingItsFileBack) {
    ScriptedServer server;
    DriveAPI api{DriveConfig{server.baseUrl(), "tok", "Mac", {}, {}, {}, {}, {}}};
    const std::string body(100000, 'y');
    server.onAPI("GET", "/files/1/download", Reply{200, body, "application/octet-stream"});
    fs::path directory = fs::path(temp.path()) / "downloads";
    fs::create_directories(directory);
    fs::path destination = directory / "file.bin";
    std::ofstream(destination, std::ios::binary) << "precious";

    // Every file read in the folder fails from its first byte.
    armFault((directory / "").string(), 0);
    auto result = api.download(1, std::nullopt, sha256Hex(sha256Hex(body)), destination);
    faultArmed = false;
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(contents(destination), body);
    EXPECT_EQ(entries(directory), std::set<std::string>{"file.bin"});
}

}  // namespace
}  // namespace wendra
