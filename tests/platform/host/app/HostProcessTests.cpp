// The installed host as its user runs it: fileproviderd in a process of its own, as an
// unprivileged user (nobody, when the tests run as root, whom no folder mode stops). Unmounted
// from outside, it mounts again within seconds, and while nothing is mounted its folder
// refuses that user's writes; detached while still in use, it never lives on without its
// mount; a second host for the same user is refused; SIGTERM ends it within its unit's stop
// timeout.
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "tests/platform/host/ReferenceMount.h"

namespace fp::hosttest {
namespace {

using Clock = std::chrono::steady_clock;

class HostProcess : public ReferenceMount {
protected:
    void SetUp() override {
        ReferenceMount::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(settle());
        stopHost();
        uid_ = ::getuid() == 0 ? 65534 : ::getuid();
        gid_ = ::getuid() == 0 ? 65534 : ::getgid();
        if (::getuid() == 0) {
            ASSERT_EQ(std::system(("chown -R 65534:65534 '" + root + "'").c_str()), 0);
        }
    }
    void TearDown() override {
        for (pid_t pid : hosts_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        // What a killed host left mounted.
        ::umount2(mnt().c_str(), MNT_DETACH);
        ReferenceMount::TearDown();
    }

    // Runs `work` as the drive's user in a child; its exit code.
    int asUser(const std::function<int()>& work) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(126);
            ::_exit(work());
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    pid_t spawnHost() {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(126);
            ::execl(FILEPROVIDERD_PATH, FILEPROVIDERD_PATH, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        hosts_.push_back(pid);
        return pid;
    }
    // The exit code once it ended within `within`, else -1.
    int endedWithin(pid_t pid, std::chrono::milliseconds within) {
        const auto until = Clock::now() + within;
        while (Clock::now() < until) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                std::erase(hosts_, pid);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    // How many mounts the table shows at the drive's folder.
    int mountsHere() {
        std::ifstream table("/proc/self/mountinfo");
        std::string escaped = mnt();
        for (size_t at = escaped.find(' '); at != std::string::npos; at = escaped.find(' ', at)) escaped.replace(at, 1, "\\040");
        int n = 0;
        for (std::string line; std::getline(table, line);) n += line.find(" " + escaped + " ") != std::string::npos;
        return n;
    }
    bool mountedSoon(std::chrono::milliseconds within = std::chrono::milliseconds(10000)) {
        const auto until = Clock::now() + within;
        while (Clock::now() < until) {
            if (mountsHere() == 1 && asUser([&] { return contents(at("Studio/Welcome.txt")).rfind("Welcome", 0) == 0 ? 0 : 1; }) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::vector<pid_t> hosts_;
};

TEST_F(HostProcess, UnmountedFromOutsideItMountsAgainAndTheFolderRefusesWritesMeanwhile) {
    const pid_t host = spawnHost();
    ASSERT_TRUE(mountedSoon());

    // Another host of the same user does not mount beside it.
    const pid_t second = spawnHost();
    EXPECT_GT(endedWithin(second, std::chrono::seconds(10)), 0);
    EXPECT_EQ(mountsHere(), 1);

    // Unmounted as a file manager's eject does; a program saving at once is refused.
    const std::string beneath = at("saved while away.txt");
    const int written = asUser([&] {
        if (std::system(("fusermount3 -u '" + mnt() + "'").c_str()) != 0) return 2;
        const int fd = ::open(beneath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            ::close(fd);
            return 0;
        }
        return errno == EACCES ? 1 : 3;
    });
    EXPECT_NE(written, 2) << "fusermount3 -u failed";
    EXPECT_NE(written, 3);
    const auto unmountedAt = Clock::now();
    ASSERT_TRUE(mountedSoon()) << "mounted again";
    std::printf("mounted again within %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - unmountedAt).count()));
    // Refused, or (if the host was quicker) saved into the drive itself.
    if (written == 0) {
        EXPECT_TRUE(arrives("saved while away.txt", ""));
    }
    EXPECT_EQ(endedWithin(host, std::chrono::milliseconds(0)), -1) << "the same host lives on";

    EXPECT_EQ(::kill(host, SIGTERM), 0);
    const auto stopping = Clock::now();
    EXPECT_EQ(endedWithin(host, std::chrono::seconds(20)), 0);
    std::printf("ended %lld ms after SIGTERM\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopping).count()));
    EXPECT_EQ(mountsHere(), 0);
    EXPECT_EQ(asUser([&] { return ::open(beneath.c_str(), O_WRONLY | O_CREAT, 0644) < 0 && errno == EACCES ? 0 : 1; }), 0)
        << "the folder refuses writes while the host is stopped";
}

TEST_F(HostProcess, DetachedWhileInUseItNeverLivesOnWithoutItsMount) {
    const pid_t host = spawnHost();
    ASSERT_TRUE(mountedSoon());
    // A program keeps a folder of the drive open (a file manager's window), and the mount is
    // detached from under it.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        if (::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(126);
        const int fd = ::open(at("Studio").c_str(), O_RDONLY | O_DIRECTORY);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(fd >= 0 ? 0 : 1);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(::umount2(mnt().c_str(), MNT_DETACH), 0);
    // Either the host ended its detached mount and mounted again, or it ended (non-zero, so
    // that its unit starts it again); never alive without a mount.
    const int code = endedWithin(host, std::chrono::seconds(15));
    if (code == -1) {
        EXPECT_TRUE(mountedSoon());
    } else {
        EXPECT_NE(code, 0);
        EXPECT_EQ(mountsHere(), 0);
        const pid_t again = spawnHost();
        EXPECT_TRUE(mountedSoon());
        ::kill(again, SIGTERM);
        EXPECT_EQ(endedWithin(again, std::chrono::seconds(20)), 0);
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
}  // namespace fp::hosttest
