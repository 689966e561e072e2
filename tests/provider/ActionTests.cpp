// Context-menu actions against a loopback server, with a stand-in xdg-open that records the link.
#include <map>

#include "provider/DriveItem.h"
#include "provider/MenuURL.h"
#include "core/WireDecoding.h"
#include "tests/provider/ActionSupport.h"

namespace wendra::test {
namespace {

// Runs menu actions through the extension and compares the link that a scripted xdg-open recorded
// with the one expected. An action test installs the opener and the server's reply first, then
// calls perform(), which blocks until the callback has run, so the recorded link, the log and the
// request count can be read straight afterwards. Two parameterised groups cover links that nobody
// answers and actions refused before a link is opened. The MenuURLTest cases call menuURL()
// directly, without server or opener. The manifest tests perform no action: they match the
// declared conditions against the userInfo of items.
json itemBody(json item) { return {{"item", std::move(item)}}; }

// The "wendra." prefix is cut off and the rest goes into the link as it is. "x" is not among the
// manifest's actions, so this also shows that the name isn't checked against them.
TEST_F(ActionTest, FileLinkCarriesTheSixItemsInOrder) {
    installOpener(0);
    server.onAPI("GET", "/sync/items/file/12", jsonReply(itemBody(file(12, 7, "Plan B.pdf"))));
    EXPECT_TRUE(perform("wendra.x", {"f:12"}).ok());
    EXPECT_EQ(opened(), "tavrin://drive?action=x&key=menu-key&type=file&id=12&folder=7&name=Plan%20B.pdf\n");
    // One argument: the link reached the opener whole.
    EXPECT_EQ(recorded("argc"), "1\n");
    EXPECT_TRUE(logged("menu: x on Plan B.pdf"));
}

// For a folder, "folder" repeats its own id, 7, and not that of its parent, 3. A file gives its
// parent's id there.
TEST_F(ActionTest, FolderLinkNamesTheFolderItself) {
    installOpener(0);
    server.onAPI("GET", "/sync/items/folder/7", jsonReply(itemBody(folder(7, 3, "Designs"))));
    EXPECT_TRUE(perform("wendra.open", {"d:7"}).ok());
    EXPECT_EQ(opened(), "tavrin://drive?action=open&key=menu-key&type=folder&id=7&folder=7&name=Designs\n");
    EXPECT_TRUE(logged("menu: open on Designs"));
}

// The key and the name hold characters that would end a value or start a new one. "k&y=1 2" has to
// arrive as k%26y%3D1%202, with the space as %20 and not as a plus sign.
TEST_F(ActionTest, NameAndKeyAreEncodedSoNothingSplitsTheQuery) {
    installOpener(0);
    configureMenuKey("k&y=1 2");
    const std::string name = "R&D = a+b? #1 \u00dcn\u00efc\u00f8d\u00e9 'ok'; $(id).pdf";
    json item = file(5, 0, name);
    // Without a parent the file's link says folder=0.
    item.erase("parent_id");
    server.onAPI("GET", "/sync/items/file/5", jsonReply(itemBody(item)));
    EXPECT_TRUE(perform("wendra.share", {"f:5"}).ok());
    EXPECT_EQ(opened(),
              "tavrin://drive?action=share&key=k%26y%3D1%202&type=file&id=5&folder=0"
              "&name=R%26D%20%3D%20a%2Bb%3F%20%231%20%C3%9Cn%C3%AFc%C3%B8d%C3%A9%20'ok';%20$(id).pdf\n");
    // The quotes, the semicolon and $(id) stay unencoded in the link, so a shell between the
    // extension and the opener would change it. The single argument and the exact text above show
    // that none did.
    EXPECT_EQ(recorded("argc"), "1\n");
    EXPECT_TRUE(logged("menu: share on " + name));
}

// Both files have a reply, so a look-up of the second would succeed and show up in the request
// count.
TEST_F(ActionTest, OnlyTheFirstOfSeveralItemsIsSent) {
    installOpener(0);
    server.onAPI("GET", "/sync/items/file/12", jsonReply(itemBody(file(12, 7, "a.txt"))));
    server.onAPI("GET", "/sync/items/file/13", jsonReply(itemBody(file(13, 7, "b.txt"))));
    EXPECT_TRUE(perform("wendra.copylink", {"f:12", "f:13"}).ok());
    EXPECT_EQ(opened(), "tavrin://drive?action=copylink&key=menu-key&type=file&id=12&folder=7&name=a.txt\n");
    EXPECT_EQ(apiRequests(), 1u);
    EXPECT_EQ(requestsTo("/sync/items/file/12"), 1u);
}

// A missing name leaves "name=" empty in the link, but the log line falls back to the identifier
// so that it still says which item was meant.
TEST_F(ActionTest, ItemWithoutNameIsLoggedByItsIdentifier) {
    installOpener(0);
    json item = file(4, 2, "");
    item.erase("name");
    server.onAPI("GET", "/sync/items/file/4", jsonReply(itemBody(item)));
    EXPECT_TRUE(perform("wendra.open", {"f:4"}).ok());
    EXPECT_EQ(opened(), "tavrin://drive?action=open&key=menu-key&type=file&id=4&folder=2&name=\n");
    EXPECT_TRUE(logged("menu: open on f:4"));
}

// A link that nobody answers is not the action's failure; it is only logged.
struct OpenerCase {
    const char* name;
    std::optional<int> exitStatus;  // absent: no xdg-open on PATH
};

class UnansweredLinkTest : public ActionTest, public ::testing::WithParamInterface<OpenerCase> {};

// Both cases still report success. The log has the "didn't answer" line in place of the usual one
// with the item's name, never both.
TEST_P(UnansweredLinkTest, SucceedsAndLogsThatTavrinDidNotAnswer) {
    // With nothing installed, PATH leads to a directory without an xdg-open, which is the
    // "Missing" case.
    if (GetParam().exitStatus) installOpener(*GetParam().exitStatus);
    server.onAPI("GET", "/sync/items/file/12", jsonReply(itemBody(file(12, 7, "a.txt"))));
    EXPECT_TRUE(perform("wendra.open", {"f:12"}).ok());
    EXPECT_TRUE(logged("menu: open \u2014 Tavrin didn't answer"));
    EXPECT_FALSE(logged("menu: open on a.txt"));
    // Only a script that ran can have recorded the link. Its exit status of 3 is what counts as no
    // answer.
    if (GetParam().exitStatus) {
        EXPECT_EQ(opened(), "tavrin://drive?action=open&key=menu-key&type=file&id=12&folder=7&name=a.txt\n");
    }
}

// The last argument names each case after its "name" field. GoogleTest needs these names to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Openers, UnansweredLinkTest,
                         ::testing::Values(OpenerCase{"Fails", 3}, OpenerCase{"Missing", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// The states of the configuration a refusal can start from. A missing and an empty menu key are
// separate states but must lead to the same refusal.
enum class Setup { configured, notConfigured, noMenuKey, emptyMenuKey };

// One refused action with its starting state and the expected error. "server" does double duty: it
// supplies the reply and also decides whether one request or none is expected.
struct RefusalCase {
    const char* name;
    std::string action;
    std::vector<fp::ItemIdentifier> items;
    std::optional<Reply> server;  // the reply to GET /sync/items/file/12; absent: no request expected
    int64_t code;                 // in NSFileProviderErrorDomain
    std::string text;             // the error text of the failure line
    Setup setup = Setup::configured;
};

class ActionRefusalTest : public ActionTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ActionRefusalTest, FailsWithTheMappedErrorAndOneFailureLine) {
    const auto& c = GetParam();
    // The opener would succeed if it were called, so its missing record proves that the action
    // stopped before opening a link.
    installOpener(0);
    switch (c.setup) {
        case Setup::configured: break;
        case Setup::notConfigured: unconfigure(); break;
        case Setup::noMenuKey: configureMenuKey(std::nullopt); break;
        case Setup::emptyMenuKey: configureMenuKey(""); break;
    }
    if (c.server) server.onAPI("GET", "/sync/items/file/12", *c.server);
    const auto performed = perform(c.action, c.items);
    ASSERT_FALSE(performed.ok());
    EXPECT_EQ(performed.error().domain, fp::kFileProviderErrorDomain);
    EXPECT_EQ(performed.error().code, c.code);
    EXPECT_TRUE(logged("menu: " + c.action + " failed: " + c.text));
    EXPECT_FALSE(openerRan());
    // The rows without a menu key expect one request: the item is fetched before the key is found
    // missing. Without any configuration, or with an unusable action or item, the refusal comes
    // before the server is asked.
    EXPECT_EQ(apiRequests(), c.server ? 1u : 0u);
}

const Reply kFileReply = jsonReply(itemBody(file(12, 7, "a.txt")));
const std::string kNoSuchItem = "The item no longer exists.";
const std::string kNotConnected = "Wendra Drive isn't connected";

// -1005 is "no such item", -1000 "not authenticated" and -1004 "server unreachable". A 404 shares
// its code with the refusals made locally, but its log text carries the server's answer instead of
// the fixed sentence.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ActionRefusalTest,
    ::testing::Values(
        RefusalCase{"WithoutPrefix", "open", {"f:12"}, std::nullopt, -1005, kNoSuchItem},
        RefusalCase{"OtherPrefix", "other.open", {"f:12"}, std::nullopt, -1005, kNoSuchItem},
        RefusalCase{"NoItems", "wendra.open", {}, std::nullopt, -1005, kNoSuchItem},
        RefusalCase{"Projects", "wendra.open", {"projects"}, std::nullopt, -1005, kNoSuchItem},
        RefusalCase{"Root", "wendra.open", {fp::kRootContainerItemIdentifier}, std::nullopt, -1005, kNoSuchItem},
        RefusalCase{"NotConfigured", "wendra.open", {"f:12"}, std::nullopt, -1000, kNotConnected, Setup::notConfigured},
        RefusalCase{"NoMenuKey", "wendra.open", {"f:12"}, kFileReply, -1000, kNotConnected, Setup::noMenuKey},
        RefusalCase{"EmptyMenuKey", "wendra.open", {"f:12"}, kFileReply, -1000, kNotConnected, Setup::emptyMenuKey},
        RefusalCase{"ItemGone", "wendra.open", {"f:12"}, Reply{404, R"({"message":"No such file"})"}, -1005,
                    "Wendra answered 404: No such file"},
        RefusalCase{"ServerBusy", "wendra.open", {"f:12"}, Reply{503, ""}, -1004,
                    "Can't reach Wendra (Wendra is busy (503))"}),
    [](const auto& info) { return std::string(info.param.name); });

// Encoding works byte by byte: a tab becomes %09, 0x7f becomes %7F and the two UTF-8 bytes of é
// become %C3%A9. A percent sign turns into %25, so text that looks like an escape survives
// decoding. The action goes through the same encoding, "v w" giving v%20w.
TEST(MenuURLTest, KeepsTheUnreservedMarksAndEncodesEveryOtherByte) {
    SyncItem item;
    item.type = "file";
    item.id = 3;
    item.parent_id = 9;
    item.name = "-._~!$'()*,;:@/ %\t\x7f\xc3\xa9\"<>[]{}|\\^`";
    EXPECT_EQ(menuURL("v w", item, "k"),
              "tavrin://drive?action=v%20w&key=k&type=file&id=3&folder=9"
              "&name=-._~!$'()*,;:@/%20%25%09%7F%C3%A9%22%3C%3E%5B%5D%7B%7D%7C%5C%5E%60");
}

// An absent key and an empty one both give no link at all. The last line shows that the same item
// does get one with a key, and that a negative folder id keeps its sign in both places.
TEST(MenuURLTest, AbsentWithoutAKey) {
    SyncItem item;
    item.type = "folder";
    item.id = -3;
    EXPECT_EQ(menuURL("open", item, std::nullopt), std::nullopt);
    EXPECT_EQ(menuURL("open", item, ""), std::nullopt);
    EXPECT_EQ(menuURL("open", item, "k"), "tavrin://drive?action=open&key=k&type=folder&id=-3&folder=-3&name=");
}

}  // namespace
}  // namespace wendra::test

namespace wendra::test {
namespace {

// The menu the manifest beside the plug-in declares: the actions whose "when" every userInfo
// value of the item matches.
class ActionManifestTest : public ProviderTest {
protected:
    // The path starts from this source file, so the manifest is read from the source tree. If it
    // can't be opened, the parser gets empty input and throws.
    static json manifest() {
        std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "../../provider/WendraDriveProvider.actions.json");
        return json::parse(in);
    }
    // An action is shown when all its conditions hold. An item without userInfo gets an empty
    // menu, and a key missing from userInfo is a mismatch even where the condition asks for false.
    // An action with no conditions would show for every item that has userInfo.
    static std::vector<std::string> menuFor(const fp::Item& item) {
        const auto info = item.userInfo();
        std::vector<std::string> shown;
        // Kept in a variable because the loop refers into it; looping over manifest()["actions"]
        // directly would leave that reference dangling.
        const json declared = manifest();
        for (const auto& action : declared["actions"]) {
            bool matches = info.has_value();
            for (const auto& [key, value] : action["when"].items()) {
                if (!matches) break;
                // Drops the prefix before the look-up: "userInfo.file" is searched for as "file".
                const auto found = info->find(key.substr(std::string("userInfo.").size()));
                matches = found != info->end() && found->second == value.get<bool>();
            }
            if (matches) shown.push_back(action["identifier"]);
        }
        return shown;
    }
};

// The titles are compared as a whole map, so an action added, removed or renamed in the manifest
// fails here. Keys outside the list are refused because a mistyped one would never match and would
// silently hide its action.
TEST_F(ActionManifestTest, DeclaresTheActionsWithTitlesAndConditionsOnUserInfoKeys) {
    const json m = manifest();
    std::map<std::string, std::string> titles;
    for (const auto& action : m["actions"]) {
        titles[action["identifier"]] = action["title"];
        ASSERT_TRUE(action["when"].is_object());
        for (const auto& [key, value] : action["when"].items()) {
            EXPECT_TRUE(key == "userInfo.item" || key == "userInfo.file" || key == "userInfo.locked" ||
                        key == "userInfo.markup" || key == "userInfo.manage")
                << key;
            EXPECT_TRUE(value.is_boolean()) << key;
        }
    }
    EXPECT_EQ(titles, (std::map<std::string, std::string>{{"wendra.open", "Open in Wendra"},
                                                          {"wendra.copylink", "Copy link"},
                                                          {"wendra.share", "Share\u2026"},
                                                          {"wendra.markup", "Mark up"},
                                                          {"wendra.access", "Manage access"}}));
}

TEST_F(ActionManifestTest, MenuFollowsTheItemsUserInfo) {
    auto item = [](const json& j) { return DriveItem::make(decodeSyncItem(j).value()); };
    using Menu = std::vector<std::string>;
    const Menu common{"wendra.open", "wendra.copylink", "wendra.share"};
    // Marking up depends on the type and the extension, whatever its case: Plan.PDF has it,
    // notes.txt doesn't, and neither does a folder called scans.pdf.
    EXPECT_EQ(menuFor(*item(file(1, 2, "Plan.PDF"))), (Menu{"wendra.open", "wendra.copylink", "wendra.share", "wendra.markup"}));
    EXPECT_EQ(menuFor(*item(file(1, 2, "notes.txt"))), common);
    EXPECT_EQ(menuFor(*item(folder(3, 2, "scans.pdf"))), common);
    EXPECT_EQ(menuFor(*DriveItem::root()), Menu{});
    // After this call a folder gains "wendra.access", which the folder above lacks. The item is
    // made afterwards, so it is built under the new configuration.
    configure("Studio-Mac", true);
    EXPECT_EQ(menuFor(*item(folder(3, 2, "Designs"))),
              (Menu{"wendra.open", "wendra.copylink", "wendra.share", "wendra.access"}));
}

}  // namespace
}  // namespace wendra::test
