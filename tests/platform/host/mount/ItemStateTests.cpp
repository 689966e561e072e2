// Each item's sync state and identifier as extended attributes of the mount, with the
// in-memory test plug-in (which refuses every change) behind it.
#include <fcntl.h>
#include <sys/xattr.h>

#include <optional>

#include "tests/platform/host/MountFixture.h"

namespace fp::hosttest {
namespace {

constexpr const char* kState = "user.fileprovider.state";
constexpr const char* kId = "user.fileprovider.id";

// Built by appending: -O3 takes "literal" + std::to_string for overlapping copies.
std::string errnoText(int error) {
    std::string text = "<errno ";
    text += std::to_string(error);
    return text + ">";
}

// The attribute's value, or "<errno N>".
std::string attribute(const std::string& path, const char* name) {
    std::string value(4096, '\0');
    const ssize_t n = ::getxattr(path.c_str(), name, value.data(), value.size());
    if (n < 0) return errnoText(errno);
    value.resize(static_cast<size_t>(n));
    return value;
}

class ItemStateMount : public MountTest {
protected:
    void SetUp() override {
        MountTest::SetUp();
        syncOptions.queue.quietPeriod = std::chrono::milliseconds(50);
        studio = drive().addFolder(kRoot, "Studio");
        welcome = drive().addFile(studio, "Welcome.txt", "Welcome to the studio.\n");
        notes = drive().addFile(studio, "Notes.md", "# Notes\n");
    }
    std::string studio, welcome, notes;
};

TEST_F(ItemStateMount, EveryItemAnswersItsStateAndIdentifier) {
    startHost();
    ASSERT_EQ(contents(at("Studio/Welcome.txt")), "Welcome to the studio.\n");
    // Written and still open: held back, so it waits.
    const int writer = ::open(at("Studio/draft.txt").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "draft\n", 6), 6);

    struct Case {
        std::string path;
        std::string state;
        std::string id;
    };
    const Case cases[] = {
        {mnt(), "uptodate", kRoot},
        {at("Studio"), "uptodate", studio},
        {at("Studio/Welcome.txt"), "ondevice", welcome},
        {at("Studio/Notes.md"), "cloud", notes},
        {at("Studio/draft.txt"), "waiting", errnoText(ENODATA)},  // the provider has none yet
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(eventually([&] { return attribute(c.path, kState) == c.state; }))
            << c.path << ": " << attribute(c.path, kState);
        EXPECT_EQ(attribute(c.path, kId), c.id) << c.path;
    }

    // Closed, it goes out and is refused for good: the reason comes with the state.
    ASSERT_EQ(::close(writer), 0);
    EXPECT_TRUE(eventually([&] { return attribute(at("Studio/draft.txt"), kState).rfind("refused: ", 0) == 0; }))
        << attribute(at("Studio/draft.txt"), kState);
    EXPECT_NE(attribute(at("Studio/draft.txt"), kState).find("read-only"), std::string::npos)
        << attribute(at("Studio/draft.txt"), kState);
    // Read once, a file is on this device; asked through an open file as well.
    ASSERT_EQ(contents(at("Studio/Notes.md")), "# Notes\n");
    EXPECT_TRUE(eventually([&] { return attribute(at("Studio/Notes.md"), kState) == "ondevice"; }));
    const int reader = ::open(at("Studio/Notes.md").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    std::string value(64, '\0');
    const ssize_t n = ::fgetxattr(reader, kState, value.data(), value.size());
    ::close(reader);
    ASSERT_GT(n, 0) << errno;
    EXPECT_EQ(value.substr(0, static_cast<size_t>(n)), "ondevice");
}

TEST_F(ItemStateMount, NoOtherAttributeAndNoneCanBeSet) {
    startHost();
    const std::string file = at("Studio/Welcome.txt");
    // Both names listed; an item the provider does not have yet lists no identifier.
    char names[256];
    ssize_t n = ::listxattr(file.c_str(), names, sizeof names);
    ASSERT_GT(n, 0) << errno;
    EXPECT_EQ(std::string(names, static_cast<size_t>(n)), std::string("user.fileprovider.state\0user.fileprovider.id\0", 45));
    writeFile(at("Studio/new.txt"), "new\n");
    n = ::listxattr(at("Studio/new.txt").c_str(), names, sizeof names);
    ASSERT_GT(n, 0) << errno;
    EXPECT_EQ(std::string(names, static_cast<size_t>(n)), std::string("user.fileprovider.state\0", 24));
    // The length first, then a buffer too short for it.
    EXPECT_EQ(::getxattr(file.c_str(), kId, nullptr, 0), static_cast<ssize_t>(welcome.size()));
    char small[1];
    EXPECT_EQ(::getxattr(file.c_str(), kId, small, sizeof small), -1);
    EXPECT_EQ(errno, ERANGE);

    for (const char* other : {"user.other", "user.fileprovider.pinned"}) EXPECT_EQ(attribute(file, other), errnoText(ENODATA)) << other;
    for (const char* other : {"security.selinux", "trusted.x", "system.posix_acl_access"})
        EXPECT_EQ(attribute(file, other), errnoText(ENOTSUP)) << other;
    for (const char* name : {kState, kId, "user.other"}) {
        EXPECT_EQ(::setxattr(file.c_str(), name, "x", 1, 0), -1) << name;
        EXPECT_EQ(errno, ENOTSUP) << name;
        EXPECT_EQ(::removexattr(file.c_str(), name), -1) << name;
        EXPECT_EQ(errno, ENOTSUP) << name;
    }
    EXPECT_EQ(attribute(file, kId), welcome);
}

}  // namespace
}  // namespace fp::hosttest
