// Fixtures for the custom-action tests: the provider fixture with a stand-in xdg-open, alone on
// PATH, that records the link it was given.
#pragma once

#include <sys/stat.h>

#include <cstdlib>

#include "tests/provider/ProviderTestSupport.h"

namespace wendra::test {

class ActionTest : public ProviderTest {
protected:
    void SetUp() override {
        ProviderTest::SetUp();
        bin = std::filesystem::path(home.path()) / "bin";
        std::filesystem::create_directories(bin);
        if (const char* path = std::getenv("PATH")) savedPath_ = path;
        // Only the stand-in can be found: the desktop's real opener must never run from a test.
        ::setenv("PATH", bin.c_str(), 1);
    }
    void TearDown() override {
        if (savedPath_) ::setenv("PATH", savedPath_->c_str(), 1);
        ProviderTest::TearDown();
    }

    void configureMenuKey(std::optional<std::string> key) {
        DriveConfig config;
        config.baseUrl = server.baseUrl();
        config.token = "secret-token";
        config.device = "Studio-Mac";
        config.menuKey = std::move(key);
        ASSERT_TRUE(DriveShared::saveConfig(config).ok());
        DriveShared::resetProcessState();
    }

    // Writes bin/xdg-open as a shell script with `body` after the interpreter line.
    void installOpenerScript(const std::string& body) {
        const auto script = bin / "xdg-open";
        {
            std::ofstream out(script);
            out << "#!/bin/sh\n" << body;
        }
        ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    }
    // An xdg-open that records its argument count and its first argument, then exits with `status`.
    void installOpener(int status) {
        installOpenerScript("printf '%s\\n' \"$#\" >> '" + (bin / "argc").string() + "'\n" +
                            "printf '%s\\n' \"$1\" >> '" + (bin / "opened").string() + "'\n" +
                            "exit " + std::to_string(status) + "\n");
    }
    std::string recorded(const std::string& name) const {
        std::ifstream in(bin / name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string opened() const { return recorded("opened"); }
    bool openerRan() const { return std::filesystem::exists(bin / "opened"); }

    [[nodiscard]] fp::Expected<void> perform(const std::string& action, std::vector<fp::ItemIdentifier> items) {
        std::promise<fp::Expected<void>> done;
        auto progress =
            ext().performAction(action, std::move(items), [&](fp::Expected<void> e) { done.set_value(std::move(e)); });
        auto result = done.get_future().get();
        EXPECT_EQ(progress->totalUnitCount(), 1);
        EXPECT_EQ(progress->completedUnitCount(), 1);
        return result;
    }

    std::filesystem::path bin;

private:
    std::optional<std::string> savedPath_;
};

}  // namespace wendra::test
