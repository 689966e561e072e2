// Bytes a file's fingerprint does not vouch for, from the reference server with a damaged
// chunk on its disk: a file of one chunk is served only once verified, so a reader that stops
// early never gets wrong bytes without an error, and the user hears of the failed check.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "tests/platform/host/DesktopSession.h"
#include "tests/platform/host/ReferenceMount.h"

namespace fp::hosttest {
namespace {

class VerifiedBytesMount : public ReferenceMount {
protected:
    void SetUp() override {
        ASSERT_FALSE(bus.address().empty()) << bus.error();
        ASSERT_TRUE(eventually([&] { return service.ready(); }));
        sessionBus = bus.address();
        serverOnDisk = true;
        chunkSize = 4 << 20;  // the server's usual size: most files are one chunk
        ReferenceMount::SetUp();
    }
    // Overwrites, on the server's disk, the stored chunk holding `bytes` (what the server then
    // sends instead), keeping its length.
    bool damageChunkOf(const std::string& bytes) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root + "/server")) {
            if (!entry.is_regular_file() || entry.file_size() != bytes.size() || contents(entry.path().string()) != bytes)
                continue;
            std::string damaged = bytes;
            for (size_t i = 0; i < damaged.size(); i += 4096) damaged[i] = static_cast<char>(damaged[i] ^ 0x55);
            std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << damaged;
            return true;
        }
        return false;
    }

    wendra::test::TempDir session{"fp-session"};
    SessionBus bus{session.path()};
    NotificationService service{bus.address()};
};

TEST_F(VerifiedBytesMount, AReaderThatStopsEarlyGetsAnErrorNotWrongBytesAndTheUserIsTold) {
    std::string bytes(3 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(server->drive().adminCreateFile(idOf("Studio"), "small.bin", bytes).ok());
    signal();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(at("Studio/small.bin")); }));
    ASSERT_TRUE(damageChunkOf(bytes));

    // As `head -c 16` reads: one short read, then the file is closed.
    std::string head(16, '\0');
    const int fd = ::open(at("Studio/small.bin").c_str(), O_RDONLY);
    const ssize_t n = fd < 0 ? -1 : ::read(fd, head.data(), head.size());
    const int error = n < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(n, -1) << "read " << testing::PrintToString(head.substr(0, n > 0 ? size_t(n) : 0));
    EXPECT_EQ(error, EIO);

    ASSERT_TRUE(eventually([&] { return !service.received().empty(); }));
    const auto told = service.received()[0];
    EXPECT_EQ(told.summary, "small.bin could not be downloaded");
    EXPECT_EQ(told.body, "What arrived did not match the file on the server, so it was not kept. Opening it again downloads it anew.");
}

}  // namespace
}  // namespace fp::hosttest
