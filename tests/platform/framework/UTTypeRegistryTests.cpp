/*
 * Checks how filename extensions map to MIME types and how one type conforms to another, in two
 * settings. The SystemTypes tests go through UTType's static functions and need the machine's own
 * MIME database for types such as PDF and PNG. The FakeDatabase tests instead write small glob,
 * subclass and alias files, point the XDG variables at them, and query a registry loaded from
 * those directories. Environment variables belong to the whole process, so the fixture saves them
 * before the change and restores them after each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "platform/framework/UTTypeRegistry.h"

namespace {

namespace fs = std::filesystem;
using fp::UTType;

TEST(SystemTypes, PdfExtensionIsPdfAndConformsToData) {
    auto type = UTType::fromFilenameExtension("pdf");
    // Stops the test here when the lookup is empty, because the lines below dereference the
    // optional.
    ASSERT_TRUE(type);
    EXPECT_EQ(type->identifier(), "application/pdf");
    EXPECT_TRUE(type->conforms(UTType::data()));
    EXPECT_FALSE(type->conforms(UTType::folder()));
}

TEST(SystemTypes, ExtensionsCompareWithoutCase) {
    // An empty optional never equals a UTType, so these comparisons also fail when the extension
    // isn't found.
    EXPECT_EQ(UTType::fromFilenameExtension("PDF"), UTType("application/pdf"));
    EXPECT_EQ(UTType::fromFilenameExtension("Png"), UTType("image/png"));
}

TEST(SystemTypes, UnknownOrEmptyExtensionHasNoType) {
    EXPECT_FALSE(UTType::fromFilenameExtension("wendra-no-such-extension"));
    EXPECT_FALSE(UTType::fromFilenameExtension(""));
}

// Folders and data are separate trees: neither conforms to the other, while a type does conform to
// itself.
TEST(SystemTypes, FolderIsInodeDirectoryAndNotData) {
    EXPECT_EQ(UTType::folder().identifier(), "inode/directory");
    EXPECT_TRUE(UTType::folder().conforms(UTType::folder()));
    EXPECT_FALSE(UTType::folder().conforms(UTType::data()));
    EXPECT_FALSE(UTType::data().conforms(UTType::folder()));
}

TEST(SystemTypes, TextTypesConformToPlainTextAndData) {
    auto type = UTType::fromFilenameExtension("txt");
    ASSERT_TRUE(type);
    EXPECT_TRUE(type->conforms(UTType("text/plain")));
    EXPECT_TRUE(UTType("text/x-csrc").conforms(UTType("text/plain")));
    EXPECT_TRUE(UTType("text/x-csrc").conforms(UTType::data()));
}

// Being data is the default for a type no database describes; conforming to any more specific type
// has to be declared.
TEST(SystemTypes, UnregisteredTypeStillConformsToData) {
    EXPECT_TRUE(UTType("application/x-wendra-unknown").conforms(UTType::data()));
    EXPECT_FALSE(UTType("application/x-wendra-unknown").conforms(UTType("application/pdf")));
}

// A database of our own under a temporary XDG_DATA_HOME, with a lower-priority directory in
// XDG_DATA_DIRS.
class FakeDatabase : public testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep test processes running at the same time out of each
        // other's directories.
        root_ = fs::temp_directory_path() / ("fp-mime-" + std::to_string(::getpid()) + "-" +
                                             testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        // Each line is weight:type:glob, with an optional flag such as cs for case-sensitive.
        // __NOGLOBS__ discards the globs that lower-priority directories give the type, yet
        // *.fparent from this same file stays. The last two lines are malformed on purpose and
        // must not stop the others from loading.
        write("home/mime/globs2",
              "# generated\n"
              "80:application/x-fake-child:*.fchild\n"
              "50:application/x-fake-parent:*.fparent\n"
              "50:application/x-fake-parent:__NOGLOBS__\n"
              "70:application/x-fake-high:*.dup\n"
              "50:application/x-fake-low:*.dup\n"
              "50:text/x-fake-upper:*.FK:cs\n"
              "50:text/x-fake-any:*.fk\n"
              "50:inode/x-fake-mount:*.fmount\n"
              "50:application/x-fake-tar:*.ftar.gz\n"
              "broken line\n"
              "abc:application/x-bad-weight:*.bad\n");
        // Each line names a type, then its direct parent. The two loop types are each other's
        // parent, so a walk up the parents must remember where it has been or it would not end.
        write("home/mime/subclasses",
              "application/x-fake-child application/x-fake-parent\n"
              "application/x-fake-parent application/x-fake-grand\n"
              "application/x-fake-loop-a application/x-fake-loop-b\n"
              "application/x-fake-loop-b application/x-fake-loop-a\n"
              "inode/x-fake-mount inode/directory\n"
              "application/x-fake-aliased application/x-fake-old-grand\n");
        // The old name comes first, then the name it stands for. The aliased type above has an old
        // name as its parent, so parents need resolving too.
        write("home/mime/aliases",
              "application/x-fake-old-parent application/x-fake-parent\n"
              "application/x-fake-old-grand application/x-fake-grand\n");
        // The *.fchild weight of 90 here beats the 80 in home, which shows that weight is compared
        // before directory priority.
        write("dirs/mime/globs2",
              "50:application/x-fake-parent:*.oldparent\n"
              "50:application/x-fake-system:*.fsys\n"
              "90:application/x-fake-system:*.fchild\n");

        // Both values must be saved before the first setenv, or TearDown would restore the test's
        // own paths.
        saveEnv("XDG_DATA_HOME");
        saveEnv("XDG_DATA_DIRS");
        setenv("XDG_DATA_HOME", (root_ / "home").c_str(), 1);
        // The relative entry must be dropped, which leaves one usable directory from this
        // variable.
        setenv("XDG_DATA_DIRS", ("relative/ignored:" + (root_ / "dirs").string()).c_str(), 1);
        // Comes last because environmentDirectories() reads the variables set just above and the
        // load needs the files written.
        registry_.emplace(fp::UTTypeRegistry::load(fp::UTTypeRegistry::environmentDirectories()));
    }

    void TearDown() override {
        for (auto& [name, value] : savedEnv_) {
            // A variable that was unset is removed again rather than left empty.
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
        fs::remove_all(root_);
    }

    void write(const std::string& relative, const std::string& text) {
        fs::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative) << text;
    }

    // Copies the value, since the pointer from getenv may not survive a later setenv of the same
    // name.
    void saveEnv(const char* name) {
        const char* value = std::getenv(name);
        savedEnv_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }

    // By default only types that are data are accepted, so a folder-like type gives nullopt unless
    // the caller asks for that supertype.
    std::optional<std::string> typeFor(const std::string& extension, const UTType& conformingTo = UTType::data()) {
        auto type = registry_->typeForFilenameExtension(extension, conformingTo);
        return type ? std::optional(type->identifier()) : std::nullopt;
    }
    bool conforms(const std::string& type, const std::string& to) { return registry_->conforms(UTType(type), UTType(to)); }

    fs::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
    std::optional<fp::UTTypeRegistry> registry_;
};

TEST_F(FakeDatabase, ReadsTheEnvironmentDirectoriesInPriorityOrder) {
    auto dirs = fp::UTTypeRegistry::environmentDirectories();
    ASSERT_EQ(dirs.size(), 2u);
    EXPECT_EQ(dirs[0], root_ / "home/mime");
    EXPECT_EQ(dirs[1], root_ / "dirs/mime");
}

TEST_F(FakeDatabase, ExtensionLookup) {
    EXPECT_EQ(typeFor("fchild"), "application/x-fake-system");  // higher weight, lower directory
    EXPECT_EQ(typeFor("FPARENT"), "application/x-fake-parent");
    EXPECT_EQ(typeFor("dup"), "application/x-fake-high");
    EXPECT_EQ(typeFor("fsys"), "application/x-fake-system");
    // The extension may itself contain a dot and is matched whole.
    EXPECT_EQ(typeFor("ftar.gz"), "application/x-fake-tar");
    // Case-sensitive glob only for its exact spelling; the other spellings take the plain one.
    EXPECT_EQ(typeFor("FK"), "text/x-fake-upper");
    EXPECT_EQ(typeFor("fk"), "text/x-fake-any");
    EXPECT_EQ(typeFor("Fk"), "text/x-fake-any");
    // Globs a higher directory replaced, and malformed lines, give nothing.
    EXPECT_EQ(typeFor("oldparent"), std::nullopt);
    EXPECT_EQ(typeFor("bad"), std::nullopt);
    // The machine's own database must not leak in: neither fake directory has a glob for pdf.
    EXPECT_EQ(typeFor("pdf"), std::nullopt);
}

TEST_F(FakeDatabase, ExtensionLookupHonoursTheRequiredSupertype) {
    EXPECT_EQ(typeFor("fmount"), std::nullopt);  // not data
    EXPECT_EQ(typeFor("fmount", UTType::folder()), "inode/x-fake-mount");
    // The heaviest match, x-fake-system at 90, doesn't conform to x-fake-grand and is passed over.
    // The next, x-fake-child at 80, gets there through x-fake-parent.
    EXPECT_EQ(typeFor("fchild", UTType("application/x-fake-grand")), "application/x-fake-child");
}

// One row of the table: whether type conforms to to. The relation has a direction, so some pairs
// appear both ways round with different results.
struct Conformance {
    const char* type;
    const char* to;
    bool expected;
};

class FakeConformance : public FakeDatabase, public testing::WithParamInterface<Conformance> {};

TEST_P(FakeConformance, FollowsSubclassesAliasesAndImplicitParents) {
    const Conformance& c = GetParam();
    EXPECT_EQ(conforms(c.type, c.to), c.expected) << c.type << " -> " << c.to;
}

// The rows cover chains, loops and aliases on either side. For example, x-fake-old-parent resolves
// to x-fake-parent, whose parent is x-fake-grand, so it conforms. The text/x-fake-any row has no
// subclass line and relies on text types implicitly having text/plain as parent.
INSTANTIATE_TEST_SUITE_P(
    Table, FakeConformance,
    testing::Values(Conformance{"application/x-fake-child", "application/x-fake-child", true},
                    Conformance{"application/x-fake-child", "application/x-fake-parent", true},
                    Conformance{"application/x-fake-child", "application/x-fake-grand", true},
                    Conformance{"application/x-fake-child", "application/octet-stream", true},
                    Conformance{"application/x-fake-grand", "application/x-fake-child", false},
                    Conformance{"application/x-fake-child", "inode/directory", false},
                    Conformance{"inode/x-fake-mount", "inode/directory", true},
                    Conformance{"inode/x-fake-mount", "application/octet-stream", false},
                    Conformance{"inode/directory", "application/octet-stream", false},
                    Conformance{"application/x-fake-loop-a", "application/x-fake-loop-b", true},
                    Conformance{"application/x-fake-loop-a", "application/x-fake-grand", false},
                    Conformance{"application/x-fake-old-parent", "application/x-fake-grand", true},
                    Conformance{"application/x-fake-child", "application/x-fake-old-grand", true},
                    Conformance{"application/x-fake-aliased", "application/x-fake-grand", true},
                    Conformance{"text/x-fake-any", "text/plain", true},
                    Conformance{"text/plain", "text/x-fake-any", false}));

// A missing directory still gives a usable registry: no extension is known, but the split between
// data and folders holds without any files.
TEST(EmptyDatabase, KnowsOnlyTheBuiltInRules) {
    auto registry = fp::UTTypeRegistry::load({"/nonexistent/mime"});
    EXPECT_FALSE(registry.typeForFilenameExtension("pdf"));
    EXPECT_TRUE(registry.conforms(UTType("application/pdf"), UTType::data()));
    EXPECT_FALSE(registry.conforms(UTType::folder(), UTType::data()));
}

}  // namespace
