// An open file outlives its name, as on a local disk: after unlink(2), or after another file
// is renamed over it (an editor's save), its descriptors keep reading, writing, truncating
// and syncing their own bytes until the last one closes; those bytes then go nowhere, and
// the file that took the name reaches the server untouched.
#include <dirent.h>

#include "tests/platform/host/ReferenceMount.h"

namespace fp::hosttest {
namespace {

class OpenAfterRemoval : public ReferenceMount {
protected:
    // Descriptors of this process (the host runs in it) still open on the cached file of `ino`.
    int descriptorsOn(ino_t ino) {
        const std::string cached = sync().cache().pathOf(static_cast<int64_t>(ino)).string();
        int n = 0;
        DIR* dir = ::opendir("/proc/self/fd");
        if (!dir) return -1;
        while (dirent* e = ::readdir(dir)) {
            char target[4096];
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t size = ::readlink(link.c_str(), target, sizeof target - 1);
            if (size <= 0) continue;
            target[size] = '\0';
            n += std::string(target).rfind(cached, 0) == 0;
        }
        ::closedir(dir);
        return n;
    }
};

enum class Removal { unlink, renamedOver };

struct Case {
    const char* label;
    bool uploadedFirst;  // the server has the file before it is opened
    int access;          // O_RDWR or O_RDONLY
    Removal removal;
};

TEST_F(OpenAfterRemoval, DescriptorsKeepWorkingOnTheirOwnBytesUntilTheLastClose) {
    const Case cases[] = {
        {"unlinked, on the server", true, O_RDWR, Removal::unlink},
        {"unlinked, never sent", false, O_RDWR, Removal::unlink},
        {"saved over, on the server", true, O_RDWR, Removal::renamedOver},
        {"saved over, never sent", false, O_RDWR, Removal::renamedOver},
        {"saved over, read-only", true, O_RDONLY, Removal::renamedOver},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = "open" + std::to_string(n++) + ".txt";
        const std::string path = at("Studio/" + name);
        int fd;
        if (c.uploadedFirst) {
            writeFile(path, "before\n");
            ASSERT_TRUE(arrives("Studio/" + name, "before\n"));
            fd = ::open(path.c_str(), c.access);
        } else {
            // Still open from its creation: never sent.
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
            ASSERT_EQ(::write(fd, "before\n", 7), 7);
        }
        ASSERT_GE(fd, 0) << std::strerror(errno);
        struct stat opened {};
        ASSERT_EQ(::fstat(fd, &opened), 0);

        if (c.removal == Removal::unlink) {
            ASSERT_EQ(::unlink(path.c_str()), 0);
        } else {
            writeFile(at("Studio/.save.tmp"), "saved\n");
            ASSERT_EQ(::rename(at("Studio/.save.tmp").c_str(), path.c_str()), 0);
        }

        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
        EXPECT_EQ(st.st_ino, opened.st_ino);
        EXPECT_EQ(st.st_size, 7);
        EXPECT_EQ(st.st_nlink, 0u);
        char back[32] {};
        EXPECT_EQ(::pread(fd, back, sizeof back, 0), 7);
        EXPECT_STREQ(back, "before\n");
        if (c.access == O_RDWR) {
            EXPECT_EQ(::pwrite(fd, "after\n", 6, 7), 6) << std::strerror(errno);
            EXPECT_EQ(::ftruncate(fd, 9), 0) << std::strerror(errno);
            EXPECT_EQ(::pwrite(fd, "!", 1, 9), 1) << std::strerror(errno);
            ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
            EXPECT_EQ(st.st_size, 10);
            std::memset(back, 0, sizeof back);
            EXPECT_EQ(::pread(fd, back, sizeof back, 0), 10);
            EXPECT_STREQ(back, "before\naf!");
            EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
        }
        EXPECT_EQ(::close(fd), 0);

        if (c.removal == Removal::unlink) {
            EXPECT_TRUE(eventually([&] { return !server->drive().find("Studio/" + name).has_value(); }));
            EXPECT_TRUE(eventually([&] { return ::access(path.c_str(), F_OK) == -1; }));
        } else {
            EXPECT_EQ(contents(path), "saved\n");
            EXPECT_TRUE(arrives("Studio/" + name, "saved\n"));
        }
        EXPECT_TRUE(settle());
        EXPECT_EQ(sync().replica().queueStatus().pending, 0);
        EXPECT_EQ(descriptorsOn(opened.st_ino), 0) << "the removed file's contents are still held open";
    }
    // What the server holds stays what it was given: nothing written through an old descriptor.
    EXPECT_TRUE(settle());
    EXPECT_EQ(serverTree("Studio"), localTree(at("Studio")));
}

}  // namespace
}  // namespace fp::hosttest
