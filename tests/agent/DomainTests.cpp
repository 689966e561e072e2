// DriveDomain over an injected domain service, the command paths that only a refusing
// platform reaches, and where the agent finds the provider plug-in.
#include <gtest/gtest.h>

#include <cerrno>

#include "tests/agent/AgentFixtures.h"
#include "agent/Commands.h"
#include "agent/DriveDomain.h"
#include "agent/ProviderLocation.h"
#include "tests/support/TempDir.h"

namespace wendra {
namespace {

using test::logMessages;

class DomainTest : public ::testing::Test {
protected:
    void SetUp() override { DriveShared::resetProcessState(); }

    test::TempHome home;
    test::RecordingDomainService service;
    DriveDomain domain{service, "/opt/wendra/WendraDriveProvider.so"};
};

TEST_F(DomainTest, RegisterAddsTheDriveOnceAndLogsIt) {
    ASSERT_TRUE(domain.registerDomain().ok());
    ASSERT_TRUE(domain.registerDomain().ok());
    EXPECT_EQ(service.calls(), std::vector<std::string>{"add"});
    EXPECT_EQ(service.domains(), (std::vector<fp::DomainRecord>{
                                     {"wendra", "Wendra Drive", "/opt/wendra/WendraDriveProvider.so", true}}));
    EXPECT_EQ(logMessages(), std::vector<std::string>{"domain registered"});
}

TEST_F(DomainTest, RefusedRegistrationReturnsPlatformErrorAndLogsNothing) {
    service.failAdd(fp::makeError("Test", 7, "The registry is read-only."));
    auto registered = domain.registerDomain();
    ASSERT_FALSE(registered.ok());
    const auto* error = registered.error().as<PlatformError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, "Test");
    EXPECT_EQ(error->code, 7);
    EXPECT_EQ(registered.error().text(), "The registry is read-only.");
    EXPECT_TRUE(logMessages().empty());
}

TEST_F(DomainTest, IdentifierAloneMakesTheDomainRegistered) {
    service.setDomains({{"other", "Wendra Drive", "/x.so", true}, {"wendra", "Old Name", "/y.so", false}});
    EXPECT_TRUE(domain.isRegistered());
    EXPECT_EQ(domain.state(), (DomainState{true, false}));
    service.setDomains({{"Wendra", "Wendra Drive", "/x.so", true}});
    EXPECT_FALSE(domain.isRegistered());
    EXPECT_EQ(domain.state(), (DomainState{false, false}));
}

TEST_F(DomainTest, UnavailableDomainListMeansNotRegistered) {
    service.setDomains({test::registeredDrive()});
    service.failList();
    EXPECT_FALSE(domain.isRegistered());
    EXPECT_EQ(domain.state(), (DomainState{false, false}));
}

TEST_F(DomainTest, WithoutManagerSignalIsSilentAndReimportStillLogs) {
    service.setDomains({test::registeredDrive()});
    service.withoutManager();
    domain.signal();
    domain.reimportAll();
    EXPECT_EQ(domain.folderPath(), std::nullopt);
    EXPECT_TRUE(service.calls().empty());
    EXPECT_EQ(logMessages(), std::vector<std::string>{"access changed: Finder is re-reading everything"});
}

TEST_F(DomainTest, FolderPathOnlyForRegisteredDomain) {
    EXPECT_EQ(domain.folderPath(), std::nullopt);
    service.setDomains({test::registeredDrive()});
    EXPECT_EQ(domain.folderPath(), "/home/test/Wendra Drive");
}

TEST_F(DomainTest, RemovalUsesRemoveAllAndReportsRefusal) {
    service.setDomains({test::registeredDrive()});
    service.failRemove(fp::makeError("Test", 8, "Busy."));
    auto removed = domain.removeDomain();
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().text(), "Busy.");
    EXPECT_EQ(service.calls(), std::vector<std::string>{"remove:all"});
}

TEST_F(DomainTest, UnregisterWhoseRemovalFailsKeepsConfiguration) {
    ASSERT_TRUE(DriveShared::saveConfig(test::accountConfig("http://127.0.0.1:9", "t")).ok());
    service.setDomains({test::registeredDrive()});
    service.failRemove(fp::makeError("Test", 8, "Busy."));
    auto out = unregister(domain);
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(out.object, (nlohmann::json{{"ok", false}, {"error", "Busy."}}));
    EXPECT_TRUE(DriveShared::loadConfig().has_value());
    EXPECT_TRUE(logMessages().empty());
}

TEST_F(DomainTest, WipeWithoutConfigurationIgnoresRefusedRemoval) {
    service.setDomains({test::registeredDrive()});
    service.failRemove(fp::makeError("Test", 8, "Busy."));
    auto out = wipeCommand(domain);
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.object, (nlohmann::json{{"ok", true}}));
    EXPECT_EQ(service.calls(), std::vector<std::string>{"remove:all"});
    EXPECT_TRUE(logMessages().empty());
}

TEST_F(DomainTest, SaveFailureIsReportedWithoutLogLine) {
    // The configuration's place is taken by a folder, so the rename over it fails.
    std::filesystem::create_directories(DriveShared::container() / "config.json" / "x");
    auto out = configure(std::string(R"({"baseUrl":"http://h","token":"secret-token","device":"mac"})"));
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(out.object["ok"], false);
    const std::string error = out.object["error"];
    EXPECT_NE(error.find("config.json"), std::string::npos) << error;
    EXPECT_EQ(error.find("secret-token"), std::string::npos);
    EXPECT_TRUE(logMessages().empty());
}

TEST(ProviderLocationTest, AgentInTheBuildTreeUsesTheBuiltPlugin) {
    auto plugin = providerPluginPath(WENDRA_DRIVE_EXECUTABLE);
    ASSERT_TRUE(plugin.ok()) << plugin.error().text();
    EXPECT_EQ(*plugin, std::filesystem::path(WENDRA_PROVIDER_BUILD_PATH));
}

TEST(ProviderLocationTest, InstalledAgentWithoutItsPluginIsAnError) {
    test::TempHome home;
    const std::filesystem::path prefix = std::filesystem::path(home.path()) / "prefix";
    auto plugin = providerPluginPath(prefix / "bin/wendra-drive");
    ASSERT_FALSE(plugin.ok());
    const auto* error = plugin.error().as<FileSystemError>();
    ASSERT_NE(error, nullptr) << plugin.error().text();
    EXPECT_EQ(error->code, ENOENT);
    EXPECT_EQ(error->operation, "find the provider plug-in at");
    // The path looked at lies in the agent's own prefix, never in the build tree.
    EXPECT_EQ(error->path.rfind(prefix.string() + "/", 0), 0u) << error->path;
    EXPECT_EQ(std::filesystem::path(error->path).filename(), "WendraDriveProvider.so");
}

}  // namespace
}  // namespace wendra
