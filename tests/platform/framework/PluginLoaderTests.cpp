/*
 * Loads real shared libraries through the plug-in loader and checks the extensions they create. A
 * good plug-in is taken from loading through calls to destruction, with its counter of live
 * extensions showing that each one is destroyed. The failing plug-ins run through one
 * parameterized test that compares error codes and part of the message. The counter belongs to the
 * loaded library and is shared by the tests in this process, so each must release its extension
 * before it ends.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>

#include "platform/framework/CustomActionProviding.h"
#include "platform/framework/PluginLoader.h"

namespace {

namespace fs = std::filesystem;

// Reads the test plug-in's live-extension counter through a handle of our own.
int liveExtensions() {
    // RTLD_NOLOAD yields a handle only if the library is already loaded, so looking does not load
    // it. A result of -1 means not loaded or no such symbol, while 0 means loaded with no live
    // extension.
    void* handle = dlopen(TEST_PLUGIN_GOOD, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return -1;
    auto counter = reinterpret_cast<int (*)()>(dlsym(handle, "fp_test_live_extensions"));
    int live = counter ? counter() : -1;
    // Gives back the reference that dlopen added; otherwise each look would keep the library
    // loaded.
    dlclose(handle);
    return live;
}

TEST(PluginLoader, CreatesAnExtensionThatAnswersCalls) {
    auto loader = fp::PluginLoader::load(TEST_PLUGIN_GOOD);
    ASSERT_TRUE(loader) << loader.error().localizedDescription();
    auto extension = loader->createExtension({"wendra", "Wendra Drive"});
    ASSERT_TRUE(extension) << extension.error().localizedDescription();
    EXPECT_EQ(liveExtensions(), 1);

    // Checks inside a callback that is not called would pass unnoticed, so each call is also
    // counted.
    int calls = 0;
    auto progress = (*extension)->itemForIdentifier(
        fp::kRootContainerItemIdentifier, [&](fp::ItemPtr item, std::optional<fp::Error> error) {
            ++calls;
            ASSERT_TRUE(item);
            EXPECT_FALSE(error);
            EXPECT_EQ(item->filename(), "Wendra Drive");
            EXPECT_EQ(item->contentType(), fp::UTType::folder());
        });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(progress->isFinished());

    (*extension)->itemForIdentifier("f:1", [&](fp::ItemPtr item, std::optional<fp::Error> error) {
        ++calls;
        EXPECT_FALSE(item);
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, fp::noSuchItemError());
    });
    EXPECT_EQ(calls, 2);

    fp::CustomActionProviding* actions = (*extension)->customActions();
    ASSERT_NE(actions, nullptr);
    (void)actions->performAction("open", {"f:1", "f:2"}, [&](fp::Expected<void> performed) {
        ++calls;
        ASSERT_FALSE(performed.ok());
        // The test plug-in returns its input as an error: the code 2 is the number of items and
        // the text is the action.
        EXPECT_EQ(performed.error(), fp::makeError("test", 2, "open"));
    });
    EXPECT_EQ(calls, 3);
    EXPECT_EQ((*extension)->thumbnails(), nullptr);

    // The extension is released while its loader is still alive, and the counter must drop from 1
    // to 0.
    extension->reset();
    EXPECT_EQ(liveExtensions(), 0);
}

TEST(PluginLoader, ExtensionOutlivesItsLoader) {
    // Declared outside the block so that it is still alive when both loader objects are gone.
    fp::ExtensionPtr extension;
    {
        auto loader = fp::PluginLoader::load(TEST_PLUGIN_GOOD);
        ASSERT_TRUE(loader);
        // Moving the loader out first also checks that a moved loader still creates extensions.
        fp::PluginLoader moved = std::move(loader).value();
        auto created = moved.createExtension({"wendra", ""});
        ASSERT_TRUE(created);
        extension = std::move(created).value();
    }
    // This call runs code inside the library, which must therefore still be mapped after the
    // loaders are destroyed.
    int calls = 0;
    (void)extension->deleteItem("f:1", {}, {}, [&](fp::Expected<void> deleted) {
        ++calls;
        ASSERT_FALSE(deleted.ok());
        EXPECT_EQ(deleted.error(), fp::deletionRejectedError());
    });
    EXPECT_EQ(calls, 1);
    extension.reset();
    // Expecting 0 and not -1 also requires that the library is still loaded after the last
    // extension is gone.
    EXPECT_EQ(liveExtensions(), 0);
}

TEST(PluginLoader, ReportsAnExtensionThePluginDeclines) {
    auto loader = fp::PluginLoader::load(TEST_PLUGIN_GOOD);
    ASSERT_TRUE(loader);
    // The plug-in's constructor throws for this identifier. The host must get an error value that
    // names the domain, not an exception.
    auto extension = loader->createExtension({"decline", "Declined"});
    ASSERT_FALSE(extension);
    EXPECT_TRUE(extension.error().is(fp::kCocoaErrorDomain, fp::CocoaErrorCode::executableLoad));
    EXPECT_NE(extension.error().localizedDescription().find("could not create an extension for domain decline"),
              std::string::npos);
}

struct BadPlugin {
    const char* name;
    // An empty path asks the test to write a text file and load that instead.
    std::string path;
    int64_t code;
    std::string descriptionPart;
};

class PluginLoaderFailure : public testing::TestWithParam<BadPlugin> {};

TEST_P(PluginLoaderFailure, NamesTheCause) {
    const BadPlugin& bad = GetParam();
    fs::path path = bad.path;
    if (path.empty()) {
        // The process id keeps test processes that run at the same time from using the same file.
        path = fs::temp_directory_path() / ("fp-not-a-library-" + std::to_string(::getpid()) + ".so");
        std::ofstream(path) << "not a shared library\n";
    }
    auto loader = fp::PluginLoader::load(path);
    // Removed before the assertions, which could leave the function early.
    if (bad.path.empty()) fs::remove(path);
    ASSERT_FALSE(loader);
    EXPECT_EQ(loader.error().domain, fp::kCocoaErrorDomain);
    EXPECT_EQ(loader.error().code, bad.code);
    EXPECT_NE(loader.error().localizedDescription().find(bad.descriptionPart), std::string::npos)
        << loader.error().localizedDescription();
}

// The mismatched plug-in reports the host's version plus one, hence 4 against 3.
INSTANTIATE_TEST_SUITE_P(
    All, PluginLoaderFailure,
    testing::Values(BadPlugin{"MissingFile", "/nonexistent/WendraDriveProvider.so", 3587,
                              "/nonexistent/WendraDriveProvider.so: cannot open shared object file"},
                    BadPlugin{"NotALibrary", "", 3587, "Could not load the plug-in"},
                    BadPlugin{"NoEntryPoint", TEST_PLUGIN_NOENTRY, 3588, "has no entry point fp_plugin"},
                    BadPlugin{"OtherContractVersion", TEST_PLUGIN_MISMATCH, 3586,
                              "was built for contract version 4, this host needs 3"}),
    [](const testing::TestParamInfo<BadPlugin>& info) { return std::string(info.param.name); });

}  // namespace
