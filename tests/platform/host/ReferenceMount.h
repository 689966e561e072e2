// Fixture for the host with the real provider plug-in against the reference server on
// loopback: a seeded drive, the provider configured through the environment, one mount.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "devserver/DevServer.h"
#include "core/DriveShared.h"
#include "devserver/DriveTree.h"
#include "tests/platform/host/MountFixture.h"
#include "tests/support/Constants.h"

namespace fp::hosttest {

using wendra::devserver::DevServer;
using wendra::devserver::DevServerOptions;

class ReferenceMount : public MountTest {
protected:
    // Standard output of a command line (the environment is the test's).
    static std::string run(const std::string& command) {
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
            ::pclose(pipe);
        }
        return out;
    }
    void SetUp() override {
        record = DomainRecord{wendra::test::kDomainIdentifier, wendra::test::kDomainDisplayName, WENDRA_PROVIDER_PATH, true};
        // Written files go out soon after they are closed, and retries come quickly.
        syncOptions.queue.quietPeriod = std::chrono::milliseconds(100);
        syncOptions.queue.firstRetry = std::chrono::milliseconds(100);
        syncOptions.queue.maxRetry = std::chrono::milliseconds(1000);
        MountTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The provider finds its configuration, container and domain manager through these.
        setenv("HOME", locations.home.c_str(), 1);
        setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
        setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        serverOptions.token = "token-for-host-tests";
        serverOptions.store.seed = true;
        serverOptions.store.chunkSize = chunkSize;
        if (serverOnDisk) serverOptions.store.dataDirectory = root + "/server";
        std::string error;
        server = DevServer::start(serverOptions, error);
        ASSERT_NE(server, nullptr) << error;
        serverOptions.port = server->port();
        const std::string config = R"({"baseUrl":")" + server->baseUrl() + R"(","token":"token-for-host-tests","device":"host-test"})";
        if (configInFile) {
            // As a signed-in user has it: config.json, which a new sign-in replaces.
            unsetenv("WN_DRIVE_CONFIG_JSON");
            storeAccount(serverOptions.token);
        } else {
            setenv("WN_DRIVE_CONFIG_JSON", config.c_str(), 1);
        }
        startHost();
    }
    void TearDown() override {
        stopHost();
        server.reset();
        MountTest::TearDown();
    }

    // Stops the server and starts it again on the same port with what it held (serverOnDisk).
    void restartServer() {
        server.reset();
        serverOptions.store.seed = false;
        std::string error;
        server = DevServer::start(serverOptions, error);
        ASSERT_NE(server, nullptr) << error;
    }

    // Stores the account with `token` in config.json, as wendra-drive --configure does.
    void storeAccount(const std::string& token) {
        wendra::DriveConfig account;
        account.baseUrl = server->baseUrl();
        account.token = token;
        account.device = "host-test";
        ASSERT_TRUE(wendra::DriveShared::saveConfig(account).ok());
    }

    int64_t idOf(const std::string& path) { return server->drive().find(path).value()["id"].get<int64_t>(); }
    std::string serverBytes(const std::string& path) { return server->drive().contentOf(idOf(path)).value(); }
    // True once the server holds `bytes` at `path`.
    bool arrives(const std::string& path, const std::string& bytes) {
        return eventually([&] {
            const auto item = server->drive().find(path);
            return item && server->drive().contentOf((*item)["id"].get<int64_t>()) == bytes;
        });
    }

    // Every file and folder below a server folder: relative path -> bytes ("/" for folders).
    std::map<std::string, std::string> serverTree(const std::string& folderPath) {
        return wendra::devserver::readTree(server->drive(), folderPath).byPath;
    }
    // The same for a folder of the mount.
    static std::map<std::string, std::string> localTree(const std::string& folder) {
        std::map<std::string, std::string> tree;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            const std::string path = std::filesystem::relative(entry.path(), folder).string();
            tree[path] = entry.is_directory() ? "/" : contents(entry.path().string());
        }
        return tree;
    }
    // What the host says of its queue (the status file `fileproviderctl status` reads).
    nlohmann::json queueStatus() {
        const std::string text = contents(locations.dataFolder(record.identifier) + "/status.json");
        return nlohmann::json::parse(text, nullptr, false);
    }

    // Before SetUp: the server keeps its drive in a folder, so that restartServer() keeps it.
    bool serverOnDisk = false;
    // Before SetUp: the server's chunk size.
    int64_t chunkSize = 65536;
    // Before SetUp: the account is in config.json (storeAccount), not in the environment.
    bool configInFile = false;
    DevServerOptions serverOptions;
    std::unique_ptr<DevServer> server;
};

}  // namespace fp::hosttest
