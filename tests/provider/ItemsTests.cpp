// Identifiers and item records: the parse table, every property of server and virtual items,
// version ids and dates.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "provider/DriveID.h"
#include "provider/DriveItem.h"
#include "core/DriveShared.h"
#include "provider/InternetDate.h"
#include "tests/support/TempDir.h"
#include "core/WireDecoding.h"

namespace wendra {
namespace {

using nlohmann::json;

// Checks how identifiers are read and how server records turn into the items the host sees,
// without any server. JSON records pass through decodeSyncItem and DriveItem::make, and the tests
// then compare the item's properties. The drive root id and the configuration are state shared by
// the whole process, so tests that depend on them take a temporary home, reset that state and set
// their own values before asking. The root id matters twice: it decides which items appear
// directly under the root, and whether the root accepts new items.
struct ParseCase {
    std::string identifier;
    std::optional<DriveID::Parsed> expected;
};

class DriveIDParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DriveIDParse, ReadsOnlyTheTwoPrefixesAndStrictDecimals) {
    // These rows have no labels, so the identifier is printed to show which one failed.
    EXPECT_EQ(DriveID::parse(GetParam().identifier), GetParam().expected) << GetParam().identifier;
}

// Prefixes are case-sensitive, and a sign is accepted: "d:+5" gives 5 and "f:-3" gives -3. The
// number must fill the rest of the text, so an empty one or a trailing blank is refused. The
// twenty nines exceed the largest int64_t, 9223372036854775807, and must give nothing, not a
// clamped id. The virtual identifiers have no parsed form, so callers have to handle them
// separately.
INSTANTIATE_TEST_SUITE_P(
    Table, DriveIDParse,
    ::testing::Values(ParseCase{"d:42", DriveID::Parsed{"folder", 42}}, ParseCase{"f:7", DriveID::Parsed{"file", 7}},
                      ParseCase{"d:+5", DriveID::Parsed{"folder", 5}}, ParseCase{"f:-3", DriveID::Parsed{"file", -3}},
                      ParseCase{"d:", std::nullopt}, ParseCase{"d", std::nullopt}, ParseCase{"d:x1", std::nullopt},
                      ParseCase{"d:12 ", std::nullopt}, ParseCase{"x:12", std::nullopt},
                      ParseCase{"D:12", std::nullopt}, ParseCase{"projects", std::nullopt},
                      ParseCase{"d:99999999999999999999", std::nullopt},
                      ParseCase{fp::kRootContainerItemIdentifier, std::nullopt},
                      ParseCase{fp::kWorkingSetContainerItemIdentifier, std::nullopt}));

// Returns a value, so it can't use ASSERT. A record that fails to decode is reported and replaced
// by an empty SyncItem, which avoids reading a failed result.
SyncItem sync(const json& j) {
    auto item = decodeSyncItem(j);
    EXPECT_TRUE(item.ok());
    return item.ok() ? *item : SyncItem{};
}

// One server record and the item expected from it. Rows are filled by position, so a field added
// in the middle shifts the values after it in each row.
struct ItemCase {
    std::string label;
    json sync;
    // Stored before the item is made. With 12 here, a record whose parent_id is 12 hangs under the
    // host's root and not under "d:12"; its metadata version still says 12.
    std::optional<int64_t> driveRoot;
    // A folder without a parent_id belongs under "projects" if it has a project_id. Otherwise it
    // sits under the root and is shown as "Studio", whatever the server calls it. A file without a
    // parent gets "d:0".
    std::string identifier, parent, filename, contentType;
    // Compared as a raw number: 47 for an editable item, 3 for a folder that has no parent folder,
    // 1 for a view-only or locked one. The locked row has access "edit" and still gets 1, so the
    // lock wins.
    uint64_t capabilities;
    // A file's content version is its version_id as text, or "0" without one; a folder's is the
    // fixed word "folder". The metadata version joins name, parent id, locker's id and access, as
    // in "x.jpg|3|77|edit". It uses the name as sent: "Anything" for the folder shown as Studio,
    // and nothing for the file shown as Untitled.
    std::string contentVersion, metadataVersion;
    // Empty for folders, but 0 for a file whose record gives no size.
    std::optional<int64_t> size;
    fp::UserInfo userInfo;
};

// The fixture is built anew for each row, so the temporary home exists before the body stores a
// root id and is dropped after the final reset.
class DriveItemProperties : public ::testing::TestWithParam<ItemCase> {
protected:
    test::TempHome home;
};

TEST_P(DriveItemProperties, FollowTheServerRecord) {
    const auto& c = GetParam();
    // Clears what an earlier test may have left in the process, such as a root id of 12, which
    // would change the parents expected here.
    DriveShared::resetProcessState();
    DriveShared::setDriveRootId(c.driveRoot);
    auto item = DriveItem::make(sync(c.sync));
    EXPECT_EQ(item->itemIdentifier(), c.identifier);
    EXPECT_EQ(item->parentItemIdentifier(), c.parent);
    EXPECT_EQ(item->filename(), c.filename);
    EXPECT_EQ(item->contentType()->identifier(), c.contentType);
    EXPECT_EQ(item->capabilities().rawValue(), c.capabilities);
    EXPECT_EQ(item->itemVersion().contentVersion, c.contentVersion);
    EXPECT_EQ(item->itemVersion().metadataVersion, c.metadataVersion);
    EXPECT_EQ(item->documentSize(), c.size);
    EXPECT_EQ(item->userInfo(), c.userInfo);
    DriveShared::resetProcessState();
}

// The flags of an ordinary item. "manage" is false because this table stores no configuration, and
// the conflicted-copy row spells out its own map because it carries an extra key.
fp::UserInfo flags(bool file, bool locked, bool markup) {
    return {{"item", true}, {"file", file}, {"locked", locked}, {"markup", markup}, {"manage", false}};
}

const char* kRoot = fp::kRootContainerItemIdentifier;

// The content type follows the name's extension in either case, so "R.PDF" is a PDF, but a folder
// called "Plans.pdf" stays a folder. A record of an unknown type such as "link" is treated as a
// file.
INSTANTIATE_TEST_SUITE_P(
    Table, DriveItemProperties,
    ::testing::Values(
        ItemCase{"studio", {{"type", "folder"}, {"id", 9}, {"name", "Anything"}, {"deleted", false}}, std::nullopt,
                 "d:9", kRoot, "Studio", "inode/directory", 3, "folder", "Anything|0|0|edit", std::nullopt,
                 flags(false, false, false)},
        ItemCase{"projectTop", {{"type", "folder"}, {"id", 4}, {"project_id", 2}, {"name", "Harbor"}, {"deleted", false}},
                 std::nullopt, "d:4", "projects", "Harbor", "inode/directory", 3, "folder", "Harbor|0|0|edit",
                 std::nullopt, flags(false, false, false)},
        ItemCase{"subfolder", {{"type", "folder"}, {"id", 5}, {"parent_id", 4}, {"name", "Plans.pdf"}, {"deleted", false}},
                 std::nullopt, "d:5", "d:4", "Plans.pdf", "inode/directory", 47, "folder", "Plans.pdf|4|0|edit",
                 std::nullopt, flags(false, false, false)},
        ItemCase{"underDriveRoot", {{"type", "folder"}, {"id", 6}, {"parent_id", 12}, {"name", "A"}, {"deleted", false}},
                 12, "d:6", kRoot, "A", "inode/directory", 47, "folder", "A|12|0|edit", std::nullopt,
                 flags(false, false, false)},
        ItemCase{"fileUnderDriveRoot",
                 {{"type", "file"}, {"id", 7}, {"parent_id", 12}, {"name", "a.txt"}, {"version_id", 12}, {"deleted", false}},
                 12, "f:7", kRoot, "a.txt", "text/plain", 47, "12", "a.txt|12|0|edit", 0, flags(true, false, false)},
        ItemCase{"plainFile",
                 {{"type", "file"}, {"id", 8}, {"parent_id", 3}, {"name", "a.txt"}, {"version_id", 12}, {"size", 10},
                  {"deleted", false}},
                 std::nullopt, "f:8", "d:3", "a.txt", "text/plain", 47, "12", "a.txt|3|0|edit", 10,
                 flags(true, false, false)},
        // A copy this extension made of a conflicting edit is marked for the host.
        ItemCase{"conflictedCopy",
                 {{"type", "file"}, {"id", 9}, {"parent_id", 3}, {"name", "a (Studio conflicted copy 2024-05-01).txt"},
                  {"version_id", 12}, {"size", 10}, {"deleted", false}},
                 std::nullopt, "f:9", "d:3", "a (Studio conflicted copy 2024-05-01).txt", "text/plain", 47, "12",
                 "a (Studio conflicted copy 2024-05-01).txt|3|0|edit", 10,
                 fp::UserInfo{{"item", true}, {"file", true}, {"locked", false}, {"markup", false}, {"manage", false},
                              {"conflictCopy", true}}},
        ItemCase{"noParent", {{"type", "file"}, {"id", 8}, {"name", "b"}, {"deleted", false}}, std::nullopt, "f:8", "d:0",
                 "b", "application/octet-stream", 47, "0", "b|0|0|edit", 0, flags(true, false, false)},
        ItemCase{"upperPdf", {{"type", "file"}, {"id", 8}, {"parent_id", 3}, {"name", "R.PDF"}, {"deleted", false}},
                 std::nullopt, "f:8", "d:3", "R.PDF", "application/pdf", 47, "0", "R.PDF|3|0|edit", 0,
                 flags(true, false, true)},
        ItemCase{"viewOnly",
                 {{"type", "file"}, {"id", 8}, {"parent_id", 3}, {"name", "x.png"}, {"access", "view"}, {"deleted", false}},
                 std::nullopt, "f:8", "d:3", "x.png", "image/png", 1, "0", "x.png|3|0|view", 0, flags(true, false, true)},
        ItemCase{"locked",
                 {{"type", "file"}, {"id", 8}, {"parent_id", 3}, {"name", "x.jpg"}, {"access", "edit"},
                  {"locked_by", {{"id", 77}, {"name", "Bo"}}}, {"deleted", false}},
                 std::nullopt, "f:8", "d:3", "x.jpg", "image/jpeg", 1, "0", "x.jpg|3|77|edit", 0, flags(true, true, true)},
        ItemCase{"untitled", {{"type", "file"}, {"id", 8}, {"parent_id", 3}, {"deleted", false}}, std::nullopt, "f:8",
                 "d:3", "Untitled", "application/octet-stream", 47, "0", "|3|0|edit", 0, flags(true, false, false)},
        ItemCase{"otherType", {{"type", "link"}, {"id", 8}, {"parent_id", 3}, {"name", "n"}, {"deleted", false}},
                 std::nullopt, "f:8", "d:3", "n", "application/octet-stream", 47, "0", "n|3|0|edit", 0,
                 flags(true, false, false)}),
    [](const auto& info) { return info.param.label; });

TEST(DriveItemVirtual, RootAndProjectsAreSharedReadOnlyFolders) {
    test::TempHome home;
    DriveShared::resetProcessState();
    DriveShared::setDriveRootId(std::nullopt);
    const auto& root = DriveItem::root();
    // Compares the handles, so both calls must return the same shared root. Only the root names
    // itself as its parent.
    EXPECT_EQ(root, DriveItem::root());
    EXPECT_EQ(root->itemIdentifier(), fp::kRootContainerItemIdentifier);
    EXPECT_EQ(root->parentItemIdentifier(), fp::kRootContainerItemIdentifier);
    EXPECT_EQ(root->filename(), "Wendra Drive");
    const auto& projects = DriveItem::projects();
    EXPECT_EQ(projects->itemIdentifier(), "projects");
    EXPECT_EQ(projects->parentItemIdentifier(), fp::kRootContainerItemIdentifier);
    EXPECT_EQ(projects->filename(), "Projects");
    for (const auto& item : {root, projects}) {
        EXPECT_EQ(item->capabilities(), fp::ItemCapabilities::reading);
        // "v" is no decimal number, so DriveItem::versionId finds no server version in a virtual
        // item.
        EXPECT_EQ(item->itemVersion(), (fp::ItemVersion{"v", "v"}));
        EXPECT_EQ(item->contentType(), fp::UTType::folder());
        EXPECT_EQ(item->documentSize(), std::nullopt);
        EXPECT_EQ(item->creationDate(), std::nullopt);
        EXPECT_EQ(item->userInfo(), std::nullopt);
    }
}

TEST(DriveItemVirtual, TheRootTakesNewItemsOnlyWhenAnAreaIsTheDrive) {
    test::TempHome home;
    DriveShared::resetProcessState();
    DriveShared::setDriveRootId(12);
    EXPECT_EQ(DriveItem::root()->capabilities(), fp::ItemCapabilities::reading | fp::ItemCapabilities::writing);
    EXPECT_EQ(DriveItem::projects()->capabilities(), fp::ItemCapabilities::reading);
    // Taking the id away must make the root read-only again, so its capabilities can't be kept
    // from the first answer. The projects folder is unaffected by the id.
    DriveShared::setDriveRootId(std::nullopt);
    EXPECT_EQ(DriveItem::root()->capabilities(), fp::ItemCapabilities::reading);
}

TEST(DriveItemUserInfo, ManageFollowsTheConfiguration) {
    test::TempHome home;
    DriveShared::resetProcessState();
    DriveConfig config;
    config.baseUrl = "http://127.0.0.1:1";
    config.token = "t";
    config.device = "Mac";
    config.canManageAccess = true;
    // Has to succeed before the item is made: without a stored configuration the flag is false.
    ASSERT_TRUE(DriveShared::saveConfig(config).ok());
    auto item = DriveItem::make(sync({{"type", "folder"}, {"id", 1}, {"parent_id", 2}, {"deleted", false}}));
    EXPECT_TRUE(item->userInfo()->at("manage"));
    DriveShared::resetProcessState();
}

TEST(DriveItemVersionId, ReadsOnlyDecimalContentVersions) {
    // The whole text must be a number, so "12a" isn't cut down to 12. The lone byte 0xff is not
    // valid UTF-8 and must simply give no id.
    const std::vector<std::pair<std::string, std::optional<int64_t>>> table{
        {"12", 12}, {"folder", std::nullopt}, {"v", std::nullopt}, {"", std::nullopt}, {"12a", std::nullopt},
        {"\xff", std::nullopt}};
    for (const auto& [text, expected] : table) EXPECT_EQ(DriveItem::versionId({text, "m"}), expected) << text;
}

TEST(DriveItemDates, ModifiedWinsAndFractionalSecondsGiveNoDate) {
    using namespace std::chrono;
    const auto may1 = sys_days(year(2024) / 5 / 1) + hours(10);
    // The offset is subtracted to reach UTC: 12:30 at +02:30 and 07:00 at -03:00 are both 10:00. A
    // fraction, a blank in place of the T, 30 February and a missing zone each give no date.
    const std::vector<std::pair<std::string, std::optional<system_clock::time_point>>> table{
        {"2024-05-01T10:00:00Z", may1},
        {"2024-05-01T12:30:00+02:30", may1},
        {"2024-05-01T07:00:00-03:00", may1},
        {"2024-05-01T10:00:00.5Z", std::nullopt},
        {"2024-05-01 10:00:00Z", std::nullopt},
        {"2024-02-30T10:00:00Z", std::nullopt},
        {"2024-05-01T10:00:00", std::nullopt},
        {"", std::nullopt}};
    for (const auto& [text, expected] : table) EXPECT_EQ(parseInternetDate(text), expected) << text;

    test::TempHome home;
    // The field is chosen by presence, before parsing. The modified_at here has a fraction and
    // gives no date, and the good updated_at doesn't step in.
    auto both = DriveItem::make(sync({{"type", "file"}, {"id", 1}, {"parent_id", 2}, {"deleted", false},
                                      {"modified_at", "2024-05-01T10:00:00.5Z"}, {"updated_at", "2024-05-01T10:00:00Z"}}));
    EXPECT_EQ(both->creationDate(), std::nullopt) << "updated_at is not tried when modified_at is present";
    auto updated = DriveItem::make(
        sync({{"type", "file"}, {"id", 1}, {"parent_id", 2}, {"deleted", false}, {"updated_at", "2024-05-01T10:00:00Z"}}));
    // One timestamp serves as both dates.
    EXPECT_EQ(updated->creationDate(), may1);
    EXPECT_EQ(updated->contentModificationDate(), may1);
}

}  // namespace
}  // namespace wendra
