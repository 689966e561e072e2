// Fixture for tests against a real FUSE mount: a private HOME and state root in a temporary
// folder, the test plug-in registered as domain "test" ("Test Drive"), and the host Daemon
// running in this process. One mount per test.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/host/TestDrive.h"
#include "platform/host/app/Daemon.h"
#include "platform/manager/HostSettings.h"
#include "platform/manager/LocalDomainService.h"
#include "tests/support/Eventually.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace fp::hosttest {

// Gives the tests the drive that lives inside the plug-in library. The host runs in this same
// process, so what a test changes through this reference is what the provider then serves.
inline TestDrive& drive() {
    static TestDrive* instance = [] {
        // RTLD_NODELETE keeps the library mapped for the life of the process, so the pointer
        // cached here stays valid from test to test.
        void* handle = dlopen(TEST_PROVIDER_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!handle) return static_cast<TestDrive*>(nullptr);
        auto get = reinterpret_cast<TestDrive* (*)()>(dlsym(handle, "test_drive"));
        return get ? get() : nullptr;
    }();
    return *instance;
}

using wendra::test::contents;
using wendra::test::eventually;
using wendra::test::readFile;
using wendra::test::writeFile;

class MountTest : public ::testing::Test {
protected:
    // Prepares the folders and registers the domain but starts no host, so a test can still fill
    // the drive and set options before startHost. The small file system has to be mounted before
    // addDomain, or state written by the registration would be hidden beneath it.
    void SetUp() override {
        // The drive outlives each test, so it is reset here. A fixture that registers another
        // provider does not use it.
        if (record.providerPath == TEST_PROVIDER_PATH) {
            ASSERT_NE(&drive(), nullptr) << dlerror();
            drive().reset();
        }
        if (stateFileSystemBytes > 0) {
            // The state (replica, contents, the provider's own files) on a file system of its own
            // that can run full.
            std::filesystem::create_directories(root + "/state");
            const std::string options = "size=" + std::to_string(stateFileSystemBytes) + ",mode=0700";
            // Mounting needs privileges the test run may not have, and then the test is skipped
            // instead of failing.
            if (::mount("tmpfs", (root + "/state").c_str(), "tmpfs", 0, options.c_str()) != 0)
                GTEST_SKIP() << "cannot mount a small file system: " << std::strerror(errno);
            stateMounted = true;
        }
        locations = Locations{root + "/state/fileprovider", root + "/run/fileproviderd.sock", root + "/home"};
        std::filesystem::create_directories(locations.home);
        std::filesystem::create_directories(root + "/run");
        // Stays empty until the callback runs, which tells a missing answer from a failed one. The
        // assertion reads it at once, so addDomain has to answer before it returns.
        std::optional<Expected<void>> added;
        LocalDomainService(locations).addDomain(record, [&](Expected<void> e) { added.emplace(std::move(e)); });
        ASSERT_TRUE(added && added->ok()) << (added && !added->ok() ? added->error().localizedDescription() : "");
    }

    void TearDown() override {
        // The host has to end first, while its state folder is still there. MNT_DETACH then lets
        // the unmount go ahead even if something still holds a file open.
        stopHost();
        if (stateMounted) ::umount2((root + "/state").c_str(), MNT_DETACH);
    }

    void startHost() {
        host::DaemonOptions options;
        options.registryPollInterval = std::chrono::milliseconds(50);
        options.host.sync = syncOptions;
        options.host.cacheLimitBytes = cacheLimit;
        options.host.sessionBus = sessionBus;
        // As fileproviderd runs: the default list, then what fileproviderctl sets.
        backgroundReaders = std::make_shared<host::BackgroundReaders>(defaultBackgroundReaders());
        options.host.mount.backgroundReaders = backgroundReaders;
        options.menus = menus;
        daemon = std::make_unique<host::Daemon>(locations, options);
        runner = std::thread([this] { EXPECT_TRUE(daemon->run().ok()); });
        ASSERT_TRUE(eventually([&] { return mounted(); })) << "the domain was not mounted";
    }

    // May be called again or without a host, so a test can stop the host itself before TearDown
    // does. stop() lets run() return, join() waits for that, and the daemon is destroyed only when
    // no thread uses it any longer.
    void stopHost() {
        if (!daemon) return;
        daemon->stop();
        runner.join();
        daemon.reset();
    }

    // A mounted file system has a device number of its own, whereas a plain folder at that path
    // would share the number of the home folder around it.
    bool mounted() {
        if (!daemon || !daemon->host(record.identifier)) return false;
        struct stat mine {}, parent {};
        return ::stat(mnt().c_str(), &mine) == 0 && ::stat(locations.home.c_str(), &parent) == 0 &&
               mine.st_dev != parent.st_dev;
    }

    // Needs a running host for the domain, so call it after startHost.
    host::DomainSync& sync() { return daemon->host(record.identifier)->sync(); }
    bool settle() { return eventually([&] { return sync().idle(); }); }

    std::string mnt() const { return locations.home + "/" + record.displayName; }
    std::string at(const std::string& relative) const { return mnt() + "/" + relative; }

    // Through the domain manager, as the agent does it.
    void request(bool reimport) {
        auto manager = LocalDomainService(locations).managerForDomain(record);
        ASSERT_NE(manager, nullptr);
        std::optional<Expected<void>> answer;
        const auto done = [&](Expected<void> e) { answer.emplace(std::move(e)); };
        if (reimport) manager->reimportItemsBelow(kRoot, done);
        else manager->signalEnumerator("NSFileProviderWorkingSetContainerItemIdentifier", done);
        ASSERT_TRUE(answer && answer->ok()) << (answer && !answer->ok() ? answer->error().localizedDescription() : "");
    }
    void signal() { request(false); }
    void reimport() { request(true); }

    // Sorted entry names (without "." and ".."), or the errno of opendir.
    static std::vector<std::string> list(const std::string& path, int* error = nullptr) {
        std::vector<std::string> names;
        DIR* dir = ::opendir(path.c_str());
        // errno is taken before any other call can change it.
        if (error) *error = dir ? 0 : errno;
        if (!dir) return names;
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
        // readdir promises no order, and the tests compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    wendra::test::TempDir temp{"fp-host"};
    const std::string root = temp.path();
    Locations locations;
    std::shared_ptr<host::BackgroundReaders> backgroundReaders;  // the running host's list
    // Derived fixtures may choose another domain before SetUp.
    DomainRecord record{"test", "Test Drive", TEST_PROVIDER_PATH, true};
    host::SyncOptions syncOptions;
    int64_t cacheLimit = host::kDefaultCacheLimitBytes;
    std::optional<std::string> sessionBus;  // where desktop notifications go; none by default
    // Where the host installs the file managers' menus; none by default.
    std::optional<host::DesktopMenuOptions> menus;
    // Before SetUp: > 0 puts the state folder on a file system of that size.
    int64_t stateFileSystemBytes = 0;
    bool stateMounted = false;
    std::unique_ptr<host::Daemon> daemon;
    std::thread runner;
};

}  // namespace fp::hosttest
