// Times and modes in the mount, with the real provider against the reference server. The
// server keeps neither: what the user sets is kept locally, shown by stat across uploads and
// restarts, and never sent; new contents from the server bring the server's time again.
#include <sys/stat.h>

#include <cstring>
#include <functional>

#include "tests/platform/host/ReferenceMount.h"

namespace fp::hosttest {
namespace {

// Nanoseconds since the epoch, to compare and print.
int64_t ns(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }
bool later(const timespec& a, const timespec& b) { return ns(a) > ns(b); }

class AttributeMount : public ReferenceMount {
protected:
    struct stat statOf(const std::string& relative) {
        struct stat st {};
        EXPECT_EQ(::stat(at(relative).c_str(), &st), 0) << relative << ": " << std::strerror(errno);
        return st;
    }
    int64_t serverVersion(const std::string& path) {
        return server->drive().snapshot("file", idOf(path)).value()["version_id"].get<int64_t>();
    }
    bool queueEmpty() {
        return eventually([&] { return queueStatus().is_object() && queueStatus()["pending"] == 0; });
    }
    void restart() {
        stopHost();
        startHost();
    }
};

TEST_F(AttributeMount, TimesSetLocallyAreKeptUntilTheServersContentsChange) {
    writeFile(at("Studio/written here.txt"), "local bytes\n");
    const timespec written = statOf("Studio/written here.txt").st_mtim;
    ASSERT_TRUE(arrives("Studio/written here.txt", "local bytes\n"));
    ASSERT_TRUE(queueEmpty());
    // The server answers with its own whole-second time: the same contents keep theirs.
    EXPECT_EQ(ns(statOf("Studio/written here.txt").st_mtim), ns(written)) << ns(statOf("Studio/written here.txt").st_mtim);

    struct Case {
        const char* path;
        timespec atime, mtime;
    };
    const Case cases[] = {
        {"Studio/Welcome.txt", {978350400, 250000000}, {978350400, 500000000}},  // the server's file
        {"Studio/written here.txt", {1000000000, 0}, {1000000001, 123456789}},    // written and uploaded here
        {"Studio/Templates", {1100000000, 0}, {1100000000, 7}},                   // a folder
    };
    const int64_t welcomeVersion = serverVersion("Studio/Welcome.txt");
    for (const auto& c : cases) {
        const timespec times[2] = {c.atime, c.mtime};
        ASSERT_EQ(::utimensat(AT_FDCWD, at(c.path).c_str(), times, 0), 0) << c.path;
        const auto st = statOf(c.path);
        EXPECT_EQ(ns(st.st_mtim), ns(c.mtime)) << c.path << " " << ns(st.st_mtim);
        EXPECT_EQ(ns(st.st_atim), ns(c.atime)) << c.path << " " << ns(st.st_atim);
    }
    // Nothing is sent for them.
    EXPECT_TRUE(queueEmpty()) << queueStatus().dump();
    EXPECT_EQ(serverVersion("Studio/Welcome.txt"), welcomeVersion);

    restart();
    for (const auto& c : cases) {
        const auto st = statOf(c.path);
        EXPECT_EQ(ns(st.st_mtim), ns(c.mtime)) << c.path << " after a restart: " << ns(st.st_mtim);
        EXPECT_EQ(ns(st.st_atim), ns(c.atime)) << c.path << " after a restart: " << ns(st.st_atim);
    }

    // New contents on the server: its time is shown again.
    ASSERT_TRUE(server->drive().adminEditFile(idOf("Studio/Welcome.txt"), std::string("their edit\n")).ok());
    signal();
    EXPECT_TRUE(eventually([&] { return contents(at("Studio/Welcome.txt")) == "their edit\n"; }));
    EXPECT_TRUE(eventually([&] { return later(statOf("Studio/Welcome.txt").st_mtim, timespec{978350400, 500000000}); }))
        << ns(statOf("Studio/Welcome.txt").st_mtim);
    EXPECT_EQ(statOf("Studio/Welcome.txt").st_mtim.tv_nsec, 0);
}

// Writing after setting a time moves it on, like a local disk; setting it while the written
// bytes are still on their way (or the writer still closing) keeps it once they arrive.
TEST_F(AttributeMount, AWriteMovesATimeSetBeforeIt) {
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    const int fd = ::open(at("Studio/copied.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "copied\n", 7), 7);
    ASSERT_EQ(::futimens(fd, old), 0);  // as cp -a does, before closing
    ::close(fd);
    EXPECT_EQ(ns(statOf("Studio/copied.txt").st_mtim), ns(old[1]));
    ASSERT_TRUE(arrives("Studio/copied.txt", "copied\n"));
    ASSERT_TRUE(queueEmpty());
    EXPECT_EQ(ns(statOf("Studio/copied.txt").st_mtim), ns(old[1])) << ns(statOf("Studio/copied.txt").st_mtim);

    writeFile(at("Studio/copied.txt"), "more\n", O_WRONLY | O_APPEND);
    EXPECT_TRUE(later(statOf("Studio/copied.txt").st_mtim, old[1])) << ns(statOf("Studio/copied.txt").st_mtim);

    // As rsync does: written, closed, timed at once (the host may still be closing its side),
    // renamed into place, several files in a row.
    for (int i = 0; i < 20; ++i) {
        const std::string name = "Studio/synced-" + std::to_string(i) + ".txt";
        writeFile(at("Studio/.synced.tmp"), name);
        ASSERT_EQ(::utimensat(AT_FDCWD, at("Studio/.synced.tmp").c_str(), old, 0), 0);
        ASSERT_EQ(::rename(at("Studio/.synced.tmp").c_str(), at(name).c_str()), 0) << std::strerror(errno);
    }
    for (int i = 0; i < 20; ++i) {
        const std::string name = "Studio/synced-" + std::to_string(i) + ".txt";
        ASSERT_TRUE(arrives(name, name));
    }
    ASSERT_TRUE(queueEmpty());
    for (int i = 0; i < 20; ++i) {
        const std::string name = "Studio/synced-" + std::to_string(i) + ".txt";
        EXPECT_EQ(ns(statOf(name).st_mtim), ns(old[1])) << name;
    }
}

TEST_F(AttributeMount, FolderTimesFollowTheirEntriesAndARenameChangesCtime) {
    std::filesystem::create_directories(at("Studio/Site/Inner"));
    writeFile(at("Studio/Site/a.txt"), "a\n");
    writeFile(at("Studio/Site/gone.txt"), "gone\n");
    ASSERT_TRUE(arrives("Studio/Site/a.txt", "a\n"));
    ASSERT_TRUE(queueEmpty());
    struct Case {
        const char* what;
        std::function<int()> change;
        std::vector<std::string> changed;  // whose mtime and ctime move on
        const char* renamedFrom;           // whose ctime moves on (absent: nothing renamed)
        const char* renamedTo;
    };
    const auto path = [&](const char* relative) { return at(relative); };
    const Case cases[] = {
        {"create", [&] { return ::close(::open(path("Studio/Site/new.txt").c_str(), O_WRONLY | O_CREAT, 0644)); },
         {"Studio/Site"}, nullptr, nullptr},
        {"mkdir", [&] { return ::mkdir(path("Studio/Site/Made").c_str(), 0755); }, {"Studio/Site"}, nullptr, nullptr},
        {"unlink", [&] { return ::unlink(path("Studio/Site/gone.txt").c_str()); }, {"Studio/Site"}, nullptr, nullptr},
        {"rmdir", [&] { return ::rmdir(path("Studio/Site/Made").c_str()); }, {"Studio/Site"}, nullptr, nullptr},
        {"rename in a folder", nullptr, {"Studio/Site"}, "Studio/Site/a.txt", "Studio/Site/b.txt"},
        {"move across folders", nullptr, {"Studio/Site", "Studio/Site/Inner"}, "Studio/Site/b.txt", "Studio/Site/Inner/b.txt"},
        {"move a folder", nullptr, {"Studio/Site", "Studio/Templates"}, "Studio/Site/Inner", "Studio/Templates/Inner"},
    };
    for (const auto& c : cases) {
        std::vector<struct stat> before;
        for (const auto& p : c.changed) before.push_back(statOf(p));
        const timespec renamedCtime = c.renamedFrom ? statOf(c.renamedFrom).st_ctim : timespec{};
        const int done = c.change ? c.change() : ::rename(at(c.renamedFrom).c_str(), at(c.renamedTo).c_str());
        ASSERT_EQ(done, 0) << c.what << ": " << std::strerror(errno);
        for (size_t i = 0; i < c.changed.size(); ++i) {
            const auto after = statOf(c.changed[i]);
            EXPECT_TRUE(later(after.st_mtim, before[i].st_mtim))
                << c.what << ": mtime of " << c.changed[i] << " " << ns(before[i].st_mtim) << " -> " << ns(after.st_mtim);
            EXPECT_TRUE(later(after.st_ctim, before[i].st_ctim))
                << c.what << ": ctime of " << c.changed[i] << " " << ns(before[i].st_ctim) << " -> " << ns(after.st_ctim);
        }
        if (c.renamedTo) {
            EXPECT_TRUE(later(statOf(c.renamedTo).st_ctim, renamedCtime))
                << c.what << ": ctime " << ns(renamedCtime) << " -> " << ns(statOf(c.renamedTo).st_ctim);
        }
    }
    // Settled with the server, the folders keep their times.
    const auto site = statOf("Studio/Site");
    EXPECT_TRUE(queueEmpty());
    EXPECT_EQ(ns(statOf("Studio/Site").st_mtim), ns(site.st_mtim));
}

TEST_F(AttributeMount, ModesAreKeptLocallyAndNeverGrantWhatTheServerDenies) {
    writeFile(at("Studio/script.sh"), "#!/bin/sh\n");
    ASSERT_EQ(::mkdir(at("Studio/Private").c_str(), 0750), 0);
    EXPECT_EQ(statOf("Studio/Private").st_mode & 07777, 0750u);
    ASSERT_TRUE(arrives("Studio/script.sh", "#!/bin/sh\n"));
    const int64_t welcomeVersion = serverVersion("Studio/Welcome.txt");
    struct Case {
        const char* path;
        mode_t mode;
        mode_t shown;
    };
    const Case cases[] = {
        {"Studio/Welcome.txt", 0644, 0644},
        {"Studio/script.sh", 0700, 0700},
        {"Studio/Brand Guidelines.md", 0600, 0600},
        {"Studio/Private", 0755, 0755},
        {"Studio/Templates", 0700, 0700},
        // Read-only on the server: never a write bit.
        {"Projects/Harbor Renovation/Contract.txt", 0666, 0444},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(::chmod(at(c.path).c_str(), c.mode), 0) << c.path << ": " << std::strerror(errno);
        EXPECT_EQ(statOf(c.path).st_mode & 07777, c.shown) << c.path << " " << std::oct << statOf(c.path).st_mode;
    }
    EXPECT_TRUE(queueEmpty()) << queueStatus().dump();
    EXPECT_EQ(serverVersion("Studio/Welcome.txt"), welcomeVersion);
    restart();
    for (const auto& c : cases)
        EXPECT_EQ(statOf(c.path).st_mode & 07777, c.shown) << c.path << " after a restart " << std::oct << statOf(c.path).st_mode;

    // Ownership stays the mount's.
    EXPECT_EQ(::chown(at("Studio/Welcome.txt").c_str(), ::getuid() + 1, static_cast<gid_t>(-1)), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(::chown(at("Studio/Welcome.txt").c_str(), static_cast<uid_t>(-1), ::getgid() + 1), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(::chown(at("Studio/Welcome.txt").c_str(), ::getuid(), ::getgid()), 0);
    EXPECT_EQ(statOf("Studio/Welcome.txt").st_uid, ::getuid());
}

}  // namespace
}  // namespace fp::hosttest
