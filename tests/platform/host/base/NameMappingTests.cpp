/*
 * Checks the mapping between the names a provider gives and those a Linux folder can show. A name
 * Linux holds passes unchanged both ways; one it refuses is shown with the escape mark before a
 * look-alike character, and one that is too long is shortened. A table fixes single cases, and
 * random names drawn from confusable pieces then test the same rules in bulk. The remaining tests
 * cover shortening, the suffix that tells duplicates apart, and which strings count as item names.
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/host/base/NameMapping.h"

namespace fp::host {
namespace {

struct NameCase {
    std::string provider;
    std::string display;
};

class NameMappingTable : public ::testing::TestWithParam<NameCase> {};

// A mark already in the name is doubled only when something else there needs escaping: "a", mark,
// "/" becomes "a", two marks, U+FF0F, while "x", mark, "y" stays as it is. An empty name and a
// name that is just the mark are both shown as the mark, so a display name alone does not tell
// which provider name is behind it.
TEST_P(NameMappingTable, ShowsWhatLinuxHoldsAsItselfAndStandsInForTheRest) {
    const auto& c = GetParam();
    EXPECT_EQ(displayNameFor(c.provider), c.display);
}

// "\xE2\x90\x9B" is the escape mark U+241B; U+FF0F, U+2400 and U+FF0E are the look-alikes.
INSTANTIATE_TEST_SUITE_P(Names, NameMappingTable,
                         ::testing::Values(NameCase{"Report.pdf", "Report.pdf"},
                                           NameCase{"a/b/c", "a\xE2\x90\x9B\xEF\xBC\x8F" "b\xE2\x90\x9B\xEF\xBC\x8F" "c"},
                                           NameCase{".", "\xE2\x90\x9B\xEF\xBC\x8E"},
                                           NameCase{"..", "\xE2\x90\x9B\xEF\xBC\x8E\xEF\xBC\x8E"},
                                           NameCase{"...", "..."},
                                           NameCase{".hidden", ".hidden"},
                                           NameCase{"", "\xE2\x90\x9B"},
                                           NameCase{std::string("a\0b", 3), "a\xE2\x90\x9B\xE2\x90\x80" "b"},
                                           NameCase{"a\xE2\x90\x9B/", "a\xE2\x90\x9B\xE2\x90\x9B\xEF\xBC\x8F"},
                                           NameCase{"Caf\xC3\xA9", "Caf\xC3\xA9"},
                                           // Marks and look-alikes the server holds are shown as they are.
                                           NameCase{"a\xEF\xBC\x8F" "b.txt", "a\xEF\xBC\x8F" "b.txt"},
                                           NameCase{"\xEF\xBC\x8E\xEF\xBC\x8E", "\xEF\xBC\x8E\xEF\xBC\x8E"},
                                           NameCase{"\xE2\x90\x80", "\xE2\x90\x80"},
                                           NameCase{"x\xE2\x90\x9B" "y", "x\xE2\x90\x9B" "y"},
                                           NameCase{"\xE2\x90\x9B\xEF\xBC\x8F" "x.txt", "\xE2\x90\x9B\xEF\xBC\x8F" "x.txt"},
                                           NameCase{"a\xE2\x90\x9B\xEF\xBC\x8F", "a\xE2\x90\x9B\xEF\xBC\x8F"},
                                           NameCase{"\xE2\x90\x9B", "\xE2\x90\x9B"},
                                           NameCase{"\xE2\x90\x9B\xEF\xBC\x8E", "\xE2\x90\x9B\xEF\xBC\x8E"}));

// The limit counts bytes, not characters, so 200 two-byte letters are already 400 towards it.
bool isLinuxName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.size() <= kMaxNameBytes &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Names drawn from an alphabet of what a mapping can confuse: the characters Linux refuses,
// their look-alikes, the escape mark, dots and multi-byte text.
std::string randomName(std::mt19937& random) {
    // The NUL is built with a count because the literal "\0" would give an empty string. The last
    // piece is the first two bytes of both the escape mark and U+2400, a cut-off character that a
    // careless comparison could take for either.
    static const std::vector<std::string> alphabet{
        "/", std::string(1, '\0'), ".", "\xEF\xBC\x8F", "\xE2\x90\x80", "\xEF\xBC\x8E", "\xE2\x90\x9B",
        "a", "\xC3\xA9", "\xE6\x97\xA5", " ", "\\", "\x01", "\xFF", "\xE2\x90"};
    // At most 8 pieces of up to 3 bytes make 24 bytes, so shortening does not come into play; a
    // length of 0 tests the empty name.
    std::uniform_int_distribution<size_t> length(0, 8), pick(0, alphabet.size() - 1);
    std::string name;
    for (size_t n = length(random); n > 0; --n) name += alphabet[pick(random)];
    return name;
}

TEST(NameMapping, EveryShortNameRoundTripsBothWays) {
    // The seed is fixed, so a failing name turns up again in the next run.
    std::mt19937 random(20261217);
    for (int i = 0; i < 200000; ++i) {
        const std::string name = randomName(random);
        const std::string shown = displayNameFor(name);
        ASSERT_TRUE(isLinuxName(shown)) << testing::PrintToString(name);
        // For a name Linux refuses, only the shown form is checked, not the way back.
        if (!isLinuxName(name)) continue;
        // A name Linux holds is shown as itself, and typed here reaches the server as typed.
        ASSERT_EQ(shown, name) << testing::PrintToString(name);
        ASSERT_EQ(providerNameFor(name), name) << testing::PrintToString(name);
    }
}

TEST(NameMapping, LongNamesAreShortenedDistinctlyKeepingTheExtension) {
    // The two differ only in the digit after 300 equal letters, which lies beyond what fits, so
    // simply cutting the end off would make them the same.
    const std::string a = std::string(300, 'a') + "1.txt";
    const std::string b = std::string(300, 'a') + "2.txt";
    const auto da = displayNameFor(a), db = displayNameFor(b);
    EXPECT_LE(da.size(), kMaxNameBytes);
    EXPECT_NE(da, db);
    EXPECT_EQ(da.substr(da.size() - 4), ".txt");
    // A name of exactly 255 bytes still fits and must not be shortened.
    EXPECT_EQ(displayNameFor(std::string(255, 'z')), std::string(255, 'z'));
}

TEST(NameMapping, ShorteningNeverCutsAMultiByteCharacter) {
    std::string name;
    for (int i = 0; i < 200; ++i) name += "\xC3\xA9";  // 400 bytes
    const auto shown = displayNameFor(name);
    EXPECT_LE(shown.size(), kMaxNameBytes);
    const size_t tilde = shown.find('~');
    ASSERT_NE(tilde, std::string::npos);
    // Each letter takes 2 bytes, so an even offset means that the part before the tilde ends
    // between letters; an odd one would leave half a letter there.
    EXPECT_EQ(tilde % 2, 0u);
}

TEST(NameMapping, DuplicateSuffixGoesBeforeTheExtension) {
    EXPECT_EQ(withDuplicateSuffix("dup.txt", 2), "dup (2).txt");
    EXPECT_EQ(withDuplicateSuffix("Folder", 3), "Folder (3)");
    // The leading dot does not begin an extension, or the suffix would come before the whole name.
    EXPECT_EQ(withDuplicateSuffix(".bashrc", 2), ".bashrc (2)");
    // The suffix " (12)" adds 5 bytes to 255, so the name itself has to give way to stay within
    // the limit.
    EXPECT_LE(withDuplicateSuffix(std::string(255, 'q'), 12).size(), kMaxNameBytes);
}

TEST(NameMapping, ItemNamesAreUTF8TextWithoutControlCharacters) {
    // The overlong forms matter because a lenient decoder would read 0xC0 0xAF as "/", although no
    // byte of it is a slash.
    const std::pair<std::string, bool> table[] = {
        {"plain.txt", true},
        {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x84", true},  // 2, 3 and 4 bytes
        {"\xF4\x8F\xBF\xBF", true},                             // U+10FFFF
        {"\xE2\x90\x9B", true},                                  // the mark alone is a name too
        {"line\nbreak", false},
        {"tab\t", false},
        {"\x01", false},
        {"\x1F", false},
        {"del\x7F", false},
        {"\xE2\x90\x9B\xE2\x90\x80", true},  // mark + symbol for NUL: text, sent as typed
        {"\xFF", false},
        {"\xC3", false},                  // cut short
        {"\xC0\xAF", false},             // overlong "/"
        {"\xE0\x80\xAF", false},        // overlong, three bytes
        {"\xED\xA0\x80", false},        // a surrogate
        {"\xF4\x90\x80\x80", false},   // past U+10FFFF
        {"\xE2\x82", false},             // cut short
        {"a\x80", false},                 // a continuation byte alone
    };
    for (const auto& [name, valid] : table) EXPECT_EQ(isItemName(name), valid) << testing::PrintToString(name);
}

}  // namespace
}  // namespace fp::host
