// Helpers for the domain-manager tests: a service in a temporary home, blocking wrappers that
// check each completion runs exactly once, and file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "platform/manager/LocalDomainService.h"

namespace fp::test {

// record("wendra") gives the name "Drive", the path "/opt/plugins/wendra.so" and an enabled
// domain.
inline DomainRecord record(const std::string& id, const std::string& name = "Drive") {
    return DomainRecord{id, name, "/opt/plugins/" + id + ".so", true};
}

// The callback writes to locals by reference and the result is read as soon as addDomain returns,
// so this suits only a service that completes before returning. The count reveals a second call,
// which would otherwise just replace the first result. The wrappers below work the same way.
[[nodiscard]] inline Expected<void> add(DomainService& s, const DomainRecord& d) {
    int calls = 0;
    std::optional<Expected<void>> out;
    s.addDomain(d, [&](Expected<void> e) { ++calls; out.emplace(std::move(e)); });
    EXPECT_EQ(calls, 1);
    return std::move(*out);
}

inline Expected<std::vector<DomainRecord>> domains(DomainService& s) {
    int calls = 0;
    std::optional<Expected<std::vector<DomainRecord>>> out;
    s.getDomains([&](Expected<std::vector<DomainRecord>> r) { ++calls; out.emplace(std::move(r)); });
    EXPECT_EQ(calls, 1);
    return std::move(*out);
}

// A success holds the folder where data was preserved, or nullopt when nothing was kept.
inline Expected<std::optional<std::string>> remove(DomainService& s, const DomainRecord& d, RemoveMode mode) {
    int calls = 0;
    std::optional<Expected<std::optional<std::string>>> out;
    s.removeDomain(d, mode, [&](Expected<std::optional<std::string>> r) { ++calls; out.emplace(std::move(r)); });
    EXPECT_EQ(calls, 1);
    return std::move(*out);
}

[[nodiscard]] inline Expected<void> signal(DomainManager& m, const std::string& container) {
    int calls = 0;
    std::optional<Expected<void>> out;
    m.signalEnumerator(container, [&](Expected<void> e) { ++calls; out.emplace(std::move(e)); });
    EXPECT_EQ(calls, 1);
    return std::move(*out);
}

[[nodiscard]] inline Expected<void> reimport(DomainManager& m, const std::string& item) {
    int calls = 0;
    std::optional<Expected<void>> out;
    m.reimportItemsBelow(item, [&](Expected<void> e) { ++calls; out.emplace(std::move(e)); });
    EXPECT_EQ(calls, 1);
    return std::move(*out);
}

inline Expected<std::string> visibleURL(DomainManager& m, const std::string& item) {
    int calls = 0;
    std::optional<Expected<std::string>> out;
    m.getUserVisibleURL(item, [&](Expected<std::string> r) { ++calls; out.emplace(std::move(r)); });
    EXPECT_EQ(calls, 1);
    return std::move(*out);
}

using wendra::test::contents;
using wendra::test::writeFile;

// lstat does not follow links, so a dangling symbolic link counts as existing.
inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The mask drops the file type and keeps the permission bits: a regular file with st_mode 0100600
// gives 0600.
inline unsigned mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A temporary home with a service over its default locations.
class ManagerTest : public ::testing::Test {
protected:
    // Members are built in this order. The home has to come first, because the service and the
    // locations are derived from the environment it sets up, and it is destroyed last.
    wendra::test::TempHome home;
    LocalDomainService service;
    Locations locations = *Locations::fromEnvironment();
};

}  // namespace fp::test
