/*
 * Tests the mapping between a provider's item names and names a Linux folder can show. A table
 * checks substitution in both directions, so each pair must be reversible. The other tests cover
 * names over the length limit and the numbers added to duplicates.
 */
#include <gtest/gtest.h>

#include "host/NameMapping.h"

namespace fp::host {
namespace {

struct NameCase {
    std::string provider;
    std::string display;
};

class NameMappingTable : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameMappingTable, SubstitutesAndReverses) {
    const auto& c = GetParam();
    EXPECT_EQ(displayNameFor(c.provider), c.display);
    EXPECT_EQ(providerNameFor(c.display), c.provider);
}

// Literals are split after an escape because a following "b" or "c" would be read as another hex
// digit. The name with a zero byte needs its length given, or it would end after "a". The empty
// name and the zero byte share one substitute.
INSTANTIATE_TEST_SUITE_P(Names, NameMappingTable,
                         ::testing::Values(NameCase{"Report.pdf", "Report.pdf"},
                                           NameCase{"a/b/c", "a\xEF\xBC\x8F" "b\xEF\xBC\x8F" "c"},
                                           NameCase{".", "\xEF\xBC\x8E"},
                                           NameCase{"..", "\xEF\xBC\x8E\xEF\xBC\x8E"},
                                           NameCase{"...", "..."},
                                           NameCase{".hidden", ".hidden"},
                                           NameCase{"", "\xE2\x90\x80"},
                                           NameCase{std::string("a\0b", 3), "a\xE2\x90\x80" "b"},
                                           NameCase{"Caf\xC3\xA9", "Caf\xC3\xA9"}));

// Both names are 305 bytes and differ only at byte 301, so a plain cut would make them equal. A
// name of exactly 255 bytes must stay as it is.
TEST(NameMapping, LongNamesAreShortenedDistinctlyKeepingTheExtension) {
    const std::string a = std::string(300, 'a') + "1.txt";
    const std::string b = std::string(300, 'a') + "2.txt";
    const auto da = displayNameFor(a), db = displayNameFor(b);
    EXPECT_LE(da.size(), kMaxNameBytes);
    EXPECT_NE(da, db);
    EXPECT_EQ(da.substr(da.size() - 4), ".txt");
    EXPECT_EQ(displayNameFor(std::string(255, 'z')), std::string(255, 'z'));
}

TEST(NameMapping, ShorteningNeverCutsAMultiByteCharacter) {
    std::string name;
    for (int i = 0; i < 200; ++i) name += "\xC3\xA9";  // 400 bytes
    const auto shown = displayNameFor(name);
    EXPECT_LE(shown.size(), kMaxNameBytes);
    const size_t tilde = shown.find('~');
    ASSERT_NE(tilde, std::string::npos);
    // The characters before the tilde take two bytes each, so an odd offset would mean that one
    // was split.
    EXPECT_EQ(tilde % 2, 0u);
}

TEST(NameMapping, DuplicateSuffixGoesBeforeTheExtension) {
    EXPECT_EQ(withDuplicateSuffix("dup.txt", 2), "dup (2).txt");
    EXPECT_EQ(withDuplicateSuffix("Folder", 3), "Folder (3)");
    // A leading dot starts no extension, so the number goes at the end.
    EXPECT_EQ(withDuplicateSuffix(".bashrc", 2), ".bashrc (2)");
    // " (12)" would bring 255 bytes to 260, so the base has to give way.
    EXPECT_LE(withDuplicateSuffix(std::string(255, 'q'), 12).size(), kMaxNameBytes);
}

}  // namespace
}  // namespace fp::host
