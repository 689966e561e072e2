// What the server would refuse is refused by the file-system call itself, with its errno,
// and nothing is queued: items at a top level that cannot hold them, names the provider
// cannot carry.
#include <sys/stat.h>

#include "tests/platform/host/ReferenceMount.h"

namespace fp::hosttest {
namespace {

class RefusedAtOnce : public ReferenceMount {
protected:
    // Each way of making an entry at a path: 0 or its errno. The renamed file starts in
    // `scratch`, a folder that takes files.
    struct Attempt {
        const char* label;
        std::function<int(const std::string& path)> make;
    };
    static int result(int rc) { return rc == 0 ? 0 : errno; }
    std::vector<Attempt> attempts(const std::string& scratch = "Studio") {
        return {
            {"create", [](const std::string& p) {
                 const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0644);
                 if (fd < 0) return errno;
                 ::close(fd);
                 return 0;
             }},
            {"mkdir", [](const std::string& p) { return result(::mkdir(p.c_str(), 0755)); }},
            {"mknod", [](const std::string& p) { return result(::mknod(p.c_str(), S_IFREG | 0644, 0)); }},
            {"rename", [this, source = at(scratch + "/moved.txt")](const std::string& p) {
                 writeFile(source, "moved\n");
                 const int err = result(::rename(source.c_str(), p.c_str()));
                 if (err) ::unlink(source.c_str());
                 return err;
             }},
        };
    }
    mode_t rootMode() {
        struct stat st {};
        return ::stat(mnt().c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
    }
    int64_t pending() { return sync().replica().queueStatus().pending; }
    bool nothingPending() { return settle() && eventually([&] { return pending() == 0; }); }
};

TEST_F(RefusedAtOnce, TheTopLevelHoldsItemsOnlyWhenTheProviderSaysItCan) {
    ASSERT_EQ(list(mnt()), (std::vector<std::string>{"Projects", "Studio"}));
    // The kernel is told to forget the root's attributes once its record is known.
    EXPECT_TRUE(eventually([&] { return rootMode() == 0500u; })) << std::oct << rootMode();
    for (const auto& attempt : attempts()) EXPECT_EQ(attempt.make(at(std::string("top-") + attempt.label)), EACCES) << attempt.label;
    EXPECT_EQ(list(mnt()), (std::vector<std::string>{"Projects", "Studio"}));
    EXPECT_TRUE(nothingPending()) << pending();

    // One area marked as the drive: the top level is that folder, and takes new items.
    ASSERT_TRUE(server->drive().adminSetDriveArea(idOf("Studio")).ok());
    reimport();
    ASSERT_TRUE(eventually([&] { return rootMode() == 0700u; })) << std::oct << rootMode();
    for (const auto& attempt : attempts("Templates")) {
        const std::string name = std::string("top-") + attempt.label;
        EXPECT_EQ(attempt.make(at(name)), 0) << attempt.label;
        EXPECT_TRUE(eventually([&] { return server->drive().find("Studio/" + name).has_value(); })) << attempt.label;
    }
    EXPECT_TRUE(nothingPending()) << pending();

    ASSERT_TRUE(server->drive().adminSetDriveArea(std::nullopt).ok());
    reimport();
    ASSERT_TRUE(eventually([&] { return rootMode() == 0500u; })) << std::oct << rootMode();
    EXPECT_EQ(attempts().front().make(at("late.txt")), EACCES);
}

TEST_F(RefusedAtOnce, NamesWithControlCharactersOrThatAreNotUTF8) {
    const std::string names[] = {"line\nbreak.txt", "tab\there", "\x01start", "end\x7f", "bad \xff\xfe utf-8",
                                 "overlong \xC0\xAF", "surrogate \xED\xA0\x80"};
    for (const std::string& name : names) {
        for (const auto& attempt : attempts())
            EXPECT_EQ(attempt.make(at("Studio/" + name)), EINVAL) << attempt.label << " " << testing::PrintToString(name);
    }
    // The renamed file's own creation and removal may still be going out: waited for, not counted.
    EXPECT_TRUE(nothingPending()) << pending();
    EXPECT_EQ(serverTree("Studio"), localTree(at("Studio")));
}

}  // namespace
}  // namespace fp::hosttest
