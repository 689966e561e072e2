/*
 * Tests the domain registry through the service and checks what it leaves on disk. Each test gets
 * a fresh temporary home from ManagerTest, acts through the blocking wrappers, and then compares
 * results, error texts, files and permission bits. Two parameterized suites cover refused domains
 * and corrupt registry files. Two rules run through the tests: a refused call leaves no state
 * behind, and a registry that cannot be read is never replaced. Managers are obtained from the
 * service and look the domain up when they are called, so several tests create one for a domain
 * that is missing or unreadable.
 */
#include <gtest/gtest.h>

#include "tests/platform/manager/ManagerTestSupport.h"
#include "platform/manager/DomainRegistry.h"
#include "platform/manager/ManagerErrors.h"

namespace fp::test {
namespace {

TEST_F(ManagerTest, LocationsFollowHomeAndRuntimeDir) {
    EXPECT_EQ(locations.stateRoot, home.path() + "/.local/state/fileprovider");
    EXPECT_EQ(locations.socketPath, home.path() + "/run/fileproviderd.sock");
    setenv("XDG_STATE_HOME", (home.path() + "/state").c_str(), 1);
    // Without a runtime directory the socket moves into the state folder, so both paths below
    // share the root taken from XDG_STATE_HOME.
    unsetenv("XDG_RUNTIME_DIR");
    auto l = Locations::fromEnvironment();
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l->stateRoot, home.path() + "/state/fileprovider");
    EXPECT_EQ(l->socketPath, home.path() + "/state/fileprovider/fileproviderd.sock");
    // A relative value would make the state folder depend on the working directory of each
    // process.
    setenv("XDG_STATE_HOME", "relative/state", 1);  // ignored: not absolute
    EXPECT_EQ(Locations::fromEnvironment()->stateRoot, home.path() + "/.local/state/fileprovider");
}

// A missing registry is an empty list, not an error. An empty registry file, in contrast, counts
// as corrupt.
TEST_F(ManagerTest, NoRegistryMeansNoDomains) {
    auto list = domains(service);
    ASSERT_TRUE(list.ok());
    EXPECT_TRUE(list->empty());
    EXPECT_FALSE(exists(locations.stateRoot));  // reading creates nothing
}

TEST_F(ManagerTest, AddGetAndRemoveKeepOrderAndFields) {
    ASSERT_TRUE(add(service, record("wendra", "Wendra Drive")).ok());
    ASSERT_TRUE(add(service, DomainRecord{"other", "Other", "/x/other.so", true}).ok());
    auto list = domains(service);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0], record("wendra", "Wendra Drive"));
    EXPECT_EQ((*list)[1].identifier, "other");

    // Folders are 0700 and the registry 0600, so other users can neither list the domains nor read
    // their data.
    EXPECT_EQ(mode(locations.stateRoot), 0700u);
    EXPECT_EQ(mode(locations.registryPath()), 0600u);
    EXPECT_EQ(mode(locations.domainFolder("wendra")), 0700u);

    // This record carries the name "Drive" while the registered one is "Wendra Drive": removal
    // goes by the identifier alone.
    auto removed = remove(service, record("wendra"), RemoveMode::removeAll);
    ASSERT_TRUE(removed.ok());
    // removeAll keeps no data, so there is no folder to report.
    EXPECT_FALSE(removed->has_value());
    list = domains(service);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].identifier, "other");
}

// The user's choice outlives a new registration. The second add passes true, yet the stored record
// keeps the false set in between, while name and path are replaced.
TEST_F(ManagerTest, AddingAgainUpdatesNameAndPathButKeepsUserEnabled) {
    ASSERT_TRUE(add(service, record("wendra", "Old")).ok());
    std::optional<Expected<void>> set;
    service.setUserEnabled("wendra", false, [&](Expected<void> e) { set.emplace(std::move(e)); });
    // The optional is tested first because it stays empty if the completion has not run.
    ASSERT_TRUE(set && set->ok());
    ASSERT_TRUE(add(service, DomainRecord{"wendra", "New", "/new/p.so", true}).ok());
    auto list = domains(service);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0], (DomainRecord{"wendra", "New", "/new/p.so", false}));
}

TEST_F(ManagerTest, IdentifiersMatchExactly) {
    ASSERT_TRUE(add(service, record("wendra")).ok());
    // These differ by case, by a trailing space and by a missing last letter, so folding, trimming
    // or prefix matching would each be caught.
    for (const char* id : {"Wendra", "wendra ", "wendr"}) {
        auto removed = remove(service, record(id), RemoveMode::removeAll);
        ASSERT_FALSE(removed.ok()) << id;
        EXPECT_TRUE(removed.error().is(kFileProviderErrorDomain, ManagerErrorCode::providerDomainNotFound));
        EXPECT_EQ(removed.error().localizedDescription(),
                  std::string("The file provider domain \"") + id + "\" is not registered.");
    }
    EXPECT_EQ(domains(service)->size(), 1u);
}

struct InvalidCase {
    DomainRecord domain;
    std::string description;
};

// ManagerTest already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class InvalidDomainTest : public ManagerTest, public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(InvalidDomainTest, IsRefusedWithoutTouchingState) {
    auto e = add(service, GetParam().domain);
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(e.error().is(kCocoaErrorDomain, ManagerErrorCode::fileWriteInvalidFileName));
    EXPECT_EQ(e.error().localizedDescription(), GetParam().description);
    // The values are checked before the first folder is created, so a refused domain leaves not
    // even the state root.
    EXPECT_FALSE(exists(locations.stateRoot));
}

// Each case breaks one field and keeps the others valid, so the text shows which rule applied. The
// limit is counted in bytes: 201 letters are one over the 200 allowed. The byte 0xff cannot occur
// in UTF-8, and a display name may not hold "/" because it becomes a folder name in the home.
INSTANTIATE_TEST_SUITE_P(
    Values, InvalidDomainTest,
    ::testing::Values(
        InvalidCase{{"", "D", "/p.so", true}, "The domain identifier is empty."},
        InvalidCase{{"..", "D", "/p.so", true}, "The domain identifier is \"..\"."},
        InvalidCase{{"a/b", "D", "/p.so", true}, "The domain identifier contains \"/\"."},
        InvalidCase{{"a\nb", "D", "/p.so", true}, "The domain identifier contains a control character."},
        InvalidCase{{"a\xff", "D", "/p.so", true}, "The domain identifier is not UTF-8."},
        InvalidCase{{std::string(201, 'a'), "D", "/p.so", true}, "The domain identifier is longer than 200 bytes."},
        InvalidCase{{"ok", "../x", "/p.so", true}, "The domain display name contains \"/\"."},
        InvalidCase{{"ok", "", "/p.so", true}, "The domain display name is empty."},
        InvalidCase{{"ok", "D", "p.so", true}, "The provider path \"p.so\" is not absolute."}));

TEST_F(ManagerTest, RemoveAllDeletesTheDomainsLocalData) {
    ASSERT_TRUE(add(service, record("wendra")).ok());
    ASSERT_TRUE(add(service, record("other")).ok());
    auto manager = service.managerForDomain(record("wendra"));
    ASSERT_NE(manager, nullptr);
    // Asking for the temporary directory also creates it, so the partial download can be written
    // there below.
    auto tmp = manager->temporaryDirectory();
    ASSERT_TRUE(tmp.ok());
    std::filesystem::create_directories(locations.dataFolder("wendra") + "/sub");
    writeFile(locations.dataFolder("wendra") + "/sub/file", "contents");
    writeFile(*tmp + "/download", "partial");
    // Here the data path of the other domain is a plain file, which is enough to show that
    // removing one domain leaves its neighbour alone.
    writeFile(locations.dataFolder("other"), "kept");

    ASSERT_TRUE(remove(service, record("wendra"), RemoveMode::removeAll).ok());
    EXPECT_FALSE(exists(locations.domainFolder("wendra")));
    EXPECT_EQ(contents(locations.dataFolder("other")), "kept");
    // Nothing may be moved aside in this mode, so even the parent folder for preserved data is
    // absent.
    EXPECT_FALSE(exists(locations.preservedRoot()));
}

TEST_F(ManagerTest, PreserveModeKeepsTheDataFolderAndSaysWhere) {
    ASSERT_TRUE(add(service, record("wendra")).ok());
    std::filesystem::create_directories(locations.dataFolder("wendra"));
    writeFile(locations.dataFolder("wendra") + "/unsent.txt", "edit");
    auto removed = remove(service, record("wendra"), RemoveMode::preserveDirtyUserData);
    ASSERT_TRUE(removed.ok());
    ASSERT_TRUE(removed->has_value());
    // rfind with position 0 tests for a prefix. The part after "wendra-" is chosen by the service,
    // so callers have to use the returned path instead of building it.
    EXPECT_EQ(removed->value().rfind(locations.preservedRoot() + "/wendra-", 0), 0u);
    EXPECT_EQ(contents(removed->value() + "/unsent.txt"), "edit");
    // The data folder has been moved out, and the rest of the domain's folder is deleted as with
    // removeAll.
    EXPECT_FALSE(exists(locations.domainFolder("wendra")));
    EXPECT_TRUE(domains(service)->empty());

    // Without data there is nothing to preserve.
    ASSERT_TRUE(add(service, record("wendra")).ok());
    removed = remove(service, record("wendra"), RemoveMode::preserveDirtyUserData);
    ASSERT_TRUE(removed.ok());
    EXPECT_FALSE(removed->has_value());
}

// The name becomes part of the test's name, so it has to consist of letters, digits or underscores
// and be unique in the list. The detail is the text expected between the parentheses of the error.
struct CorruptCase {
    std::string name;
    std::string contents;
    std::string detail;
};

class CorruptRegistryTest : public ManagerTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptRegistryTest, IsReportedAndNeverOverwritten) {
    // Reading does not create the state root, so the folder is made by hand before the broken file
    // is placed in it.
    std::filesystem::create_directories(locations.stateRoot);
    writeFile(locations.registryPath(), GetParam().contents);
    const std::string expected = "The file " + locations.registryPath() + " is corrupt (" + GetParam().detail + ").";

    auto list = domains(service);
    ASSERT_FALSE(list.ok());
    EXPECT_TRUE(list.error().is(kCocoaErrorDomain, ManagerErrorCode::fileReadCorruptFile));
    EXPECT_EQ(list.error().localizedDescription(), expected);

    // Adding has to fail as well. Treating the broken file as empty would write a new registry
    // over it and lose the domains it still describes.
    auto added = add(service, record("wendra"));
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().localizedDescription(), expected);
    auto removed = remove(service, record("wendra"), RemoveMode::removeAll);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().localizedDescription(), expected);
    // After a failed add and a failed remove the file must hold the same bytes as before, so it
    // can still be repaired by hand.
    EXPECT_EQ(contents(locations.registryPath()), GetParam().contents);

    // A manager is handed out even now, as the identifier itself is valid. The corrupt registry
    // shows up when the manager is first asked for something.
    auto manager = service.managerForDomain(record("wendra"));
    ASSERT_NE(manager, nullptr);
    auto url = visibleURL(*manager, kRootContainerItemIdentifier);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().localizedDescription(), expected);
}

// The cases go from text that does not parse, through a missing list, to entries with wrong or
// missing fields. Identifiers read from the file obey the same rule as those passed to add, with
// the same wording, so an edited file cannot bring in "../x" as a folder name. In the duplicate
// case the display names differ, which shows that the identifier alone has to be unique.
INSTANTIATE_TEST_SUITE_P(
    Files, CorruptRegistryTest,
    ::testing::Values(
        CorruptCase{"Empty", "", "not JSON"},
        CorruptCase{"Truncated", "{\"domains\":[{\"identifier\":\"wen", "not JSON"},
        CorruptCase{"NoList", "{\"domain\":[]}", "no \"domains\" list"},
        CorruptCase{"Array", "[]", "no \"domains\" list"},
        CorruptCase{"EntryNotObject", "{\"domains\":[1]}", "a domain entry is not an object"},
        CorruptCase{"WrongType", "{\"domains\":[{\"identifier\":5,\"displayName\":\"D\",\"providerPath\":\"/p\",\"userEnabled\":true}]}",
                    "a domain has no text \"identifier\""},
        CorruptCase{"NoEnabled", "{\"domains\":[{\"identifier\":\"a\",\"displayName\":\"D\",\"providerPath\":\"/p\"}]}",
                    "a domain has no boolean \"userEnabled\""},
        CorruptCase{"BadIdentifier", "{\"domains\":[{\"identifier\":\"../x\",\"displayName\":\"D\",\"providerPath\":\"/p\",\"userEnabled\":true}]}",
                    "The domain identifier contains \"/\"."},
        CorruptCase{"Duplicate",
                    "{\"domains\":[{\"identifier\":\"a\",\"displayName\":\"D\",\"providerPath\":\"/p\",\"userEnabled\":true},"
                    "{\"identifier\":\"a\",\"displayName\":\"E\",\"providerPath\":\"/p\",\"userEnabled\":true}]}",
                    "the identifier \"a\" appears twice"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ManagerTest, OversizedRegistryIsCorrupt) {
    std::filesystem::create_directories(locations.stateRoot);
    // 5 * 1024 * 1024 is 5242880 bytes of spaces, reported with the same error code as broken
    // JSON.
    writeFile(locations.registryPath(), std::string(5 * 1024 * 1024, ' '));
    auto list = domains(service);
    ASSERT_FALSE(list.ok());
    EXPECT_TRUE(list.error().is(kCocoaErrorDomain, ManagerErrorCode::fileReadCorruptFile));
}

TEST_F(ManagerTest, RegistryFileIsCompactJSON) {
    ASSERT_TRUE(add(service, DomainRecord{"wendra", "Wendra Drive", "/usr/lib/p.so", true}).ok());
    // The file is compared byte for byte: keys in alphabetical order, no spaces between them and
    // no newline at the end.
    EXPECT_EQ(contents(locations.registryPath()),
              "{\"domains\":[{\"displayName\":\"Wendra Drive\",\"identifier\":\"wendra\",\"providerPath\":\"/usr/lib/p.so\","
              "\"userEnabled\":true}]}");
}

TEST_F(ManagerTest, UserVisibleURLOfTheRootUsesTheRegisteredDisplayName) {
    ASSERT_TRUE(add(service, record("wendra", "Wendra Drive")).ok());
    // The manager is asked with another display name: the registered one counts.
    auto manager = service.managerForDomain(record("wendra", "Something Else"));
    ASSERT_NE(manager, nullptr);
    auto url = visibleURL(*manager, kRootContainerItemIdentifier);
    ASSERT_TRUE(url.ok()) << url.error().localizedDescription();
    // The root's path is the home folder plus the registered name, so the display name decides
    // where users find the domain.
    EXPECT_EQ(*url, home.path() + "/Wendra Drive");

    // The domain is registered, so this failure concerns the item: the error is noSuchItem and not
    // providerDomainNotFound.
    auto other = visibleURL(*manager, "f:12");
    ASSERT_FALSE(other.ok());
    EXPECT_TRUE(other.error().is(kFileProviderErrorDomain, FileProviderErrorCode::noSuchItem));
}

// Having a manager does not prove that the domain exists. The registration is checked by the calls
// themselves, so callers have to handle providerDomainNotFound from each of them.
TEST_F(ManagerTest, UnregisteredDomainHasAManagerWhoseCallsFail) {
    auto manager = service.managerForDomain(record("wendra"));
    ASSERT_NE(manager, nullptr);
    auto url = visibleURL(*manager, kRootContainerItemIdentifier);
    ASSERT_FALSE(url.ok());
    EXPECT_TRUE(url.error().is(kFileProviderErrorDomain, ManagerErrorCode::providerDomainNotFound));
    auto tmp = manager->temporaryDirectory();
    ASSERT_FALSE(tmp.ok());
    EXPECT_TRUE(tmp.error().is(kFileProviderErrorDomain, ManagerErrorCode::providerDomainNotFound));
    // temporaryDirectory would otherwise create folders, so it has to look for the domain before
    // it touches the disk.
    EXPECT_FALSE(exists(locations.domainFolder("wendra")));
}

TEST_F(ManagerTest, NoManagerForAnIdentifierThatCannotNameADomain) {
    // The identifier becomes a folder name, and "../escape" would lead out of the folder that
    // holds the domains. The answer is a null pointer without an error, so callers must test it
    // before use.
    EXPECT_EQ(service.managerForDomain(record("../escape")), nullptr);
    EXPECT_EQ(service.managerForDomain(record("")), nullptr);
}

TEST_F(ManagerTest, TemporaryDirectoryIsPrivateAndUnderTheDomainFolder) {
    ASSERT_TRUE(add(service, record("wendra")).ok());
    auto manager = service.managerForDomain(record("wendra"));
    auto tmp = manager->temporaryDirectory();
    ASSERT_TRUE(tmp.ok()) << tmp.error().localizedDescription();
    EXPECT_EQ(*tmp, locations.domainFolder("wendra") + "/tmp");
    // Partial downloads may hold private content, so the folder is open to its owner only.
    EXPECT_EQ(mode(*tmp), 0700u);
    EXPECT_EQ(*manager->temporaryDirectory(), *tmp);  // a second call finds it
}

TEST_F(ManagerTest, SetUserEnabledOfAnUnregisteredDomainFails) {
    std::optional<Expected<void>> set;
    int calls = 0;
    // Calls the service directly, so the test counts the completions itself: a failure also has to
    // be reported exactly once.
    service.setUserEnabled("nobody", true, [&](Expected<void> e) { ++calls; set.emplace(std::move(e)); });
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(set && !set->ok());
    EXPECT_TRUE(set->error().is(kFileProviderErrorDomain, ManagerErrorCode::providerDomainNotFound));
}

TEST_F(ManagerTest, StateRootThatIsAFileGivesAClearError) {
    std::filesystem::create_directories(home.path() + "/.local/state");
    // A regular file takes the place of the state folder, so creating the folder fails whatever
    // permissions the test runs with.
    writeFile(locations.stateRoot, "not a folder");
    auto e = add(service, record("wendra"));
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(e.error().is(kCocoaErrorDomain, ManagerErrorCode::fileWriteUnknown));
    // The message names the folder and ends with the system's text for ENOTDIR, so the user can
    // see which path is in the way.
    EXPECT_EQ(e.error().localizedDescription(), "Could not create the folder " + locations.stateRoot + ": Not a directory.");
}

}  // namespace
}  // namespace fp::test
