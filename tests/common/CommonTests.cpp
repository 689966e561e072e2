// The neutral library as the core and the platform use it: which bytes are UTF-8, what a log
// line makes of any text, and a file replaced whole with its mode, or the step that failed.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/AtomicFile.h"
#include "common/LogText.h"
#include "common/Utf8.h"
#include "tests/support/TempDir.h"

namespace {

using wendra::test::TempDir;

TEST(Utf8, WellFormedSequencesOnly) {
    struct Case {
        std::string text;
        size_t length;  // of the first sequence; 0: not UTF-8
        uint32_t cp;
    };
    const Case cases[] = {
        {"a", 1, 'a'},
        {"\xC3\xA9", 2, 0xE9},
        {"\xE2\x80\xA8", 3, 0x2028},
        {"\xF0\x9F\x98\x80", 4, 0x1F600},
        {"", 0, 0},
        {"\xC0\xAF", 0, 0},          // overlong "/"
        {"\xED\xA0\x80", 0, 0},      // a surrogate
        {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
        {"\xE2\x80", 0, 0},          // cut short
        {"\x80", 0, 0},              // a continuation byte first
    };
    for (const auto& c : cases) {
        uint32_t cp = 0;
        EXPECT_EQ(common::utf8Sequence(c.text, cp), c.length) << c.text;
        if (c.length) {
            EXPECT_EQ(cp, c.cp);
        }
    }
    EXPECT_TRUE(common::isValidUTF8("Résumé 😀"));
    EXPECT_FALSE(common::isValidUTF8("ok\xFF"));
}

TEST(LogText, NothingInATextBreaksOrForgesALine) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"two\nlines\r\tand", "two\\nlines\\r\\tand"},
        {"back\\slash", "back\\\\slash"},
        {"\x1B[31mred", "\\x1B[31mred"},
        {"bad\xFF byte", "bad\\xFF byte"},
        {"sep\xE2\x80\xA8" "arator", "sep\\u2028arator"},
        {"\xE2\x80\xAEreversed", "\\u202Ereversed"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& [text, line] : cases) EXPECT_EQ(common::logLineText(text), line);
}

std::string contentsOf(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(AtomicFile, ReplacesWholeWithTheModeAskedAndNothingBeside) {
    TempDir dir("common");
    const std::string path = dir.path() + "/f";
    for (const auto durability : {common::Durability::flushed, common::Durability::forReadersOnly}) {
        ASSERT_TRUE(common::replaceFileAtomically(path, "one", 0600, durability).ok());
        ASSERT_TRUE(common::replaceFileAtomically(path, "two", 0640, durability).ok());
        EXPECT_EQ(contentsOf(path), "two");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(AtomicFile, AFailureNamesItsStepFileAndErrno) {
    TempDir dir("common");
    const std::string path = dir.path() + "/no/such/folder/f";
    auto replaced = common::replaceFileAtomically(path, "x");
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error().operation, "create");
    EXPECT_EQ(replaced.error().error, ENOENT);
    EXPECT_EQ(replaced.error().path.rfind(path, 0), 0u);
    // A folder where the file goes: everything is written, the rename fails.
    std::filesystem::create_directory(dir.path() + "/taken");
    auto over = common::replaceFileAtomically(dir.path() + "/taken", "x");
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().operation, "replace");
    EXPECT_EQ(over.error().path, dir.path() + "/taken");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
