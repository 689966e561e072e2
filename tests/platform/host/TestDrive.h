// The in-memory drive behind the host tests' plug-in: items, a change cursor with
// tombstones, and switches for outages and held fetches. The plug-in exports the one
// instance (test_drive()); tests reach it by opening the same library. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/framework/ItemCapabilities.h"

namespace fp::hosttest {

inline constexpr const char* kRoot = "NSFileProviderRootContainerItemIdentifier";
inline constexpr uint64_t kAllCapabilities = 1 | 2 | 4 | 8 | 32;

struct TestEntry {
    std::string identifier;
    std::string parent;
    std::string name;
    bool folder = false;
    std::string content;
    int64_t generatedSize = -1;  // >= 0: that many deterministic bytes instead of `content`
    int64_t version = 1;
    uint64_t capabilities = kAllCapabilities;
    int64_t changedAt = 0;

    int64_t size() const { return generatedSize >= 0 ? generatedSize : static_cast<int64_t>(content.size()); }
};

class TestDrive {
public:
    std::string addFolder(const std::string& parent, const std::string& name);
    std::string addFile(const std::string& parent, const std::string& name, const std::string& content);
    std::string addGeneratedFile(const std::string& parent, const std::string& name, int64_t size);
    void edit(const std::string& id, const std::string& content);
    void rename(const std::string& id, const std::string& name);
    void move(const std::string& id, const std::string& parent);
    void remove(const std::string& id);  // with everything below it
    // Changes capabilities without a change record: only a re-import shows it.
    void setCapabilitiesQuietly(const std::string& id, uint64_t capabilities);
    void reset();

    void setOffline(bool offline);
    bool offline();
    // While held, fetches wait (until released or cancelled).
    void holdFetches(bool hold);
    // From now on fetches tell the host where their bytes land: the first `headBytes` are
    // written at once, the rest once releaseTails() is called; then, with `corrupt`, the
    // fetch fails as a download whose fingerprint does not match, else it succeeds.
    void streamFetches(int64_t headBytes, bool corrupt);
    void releaseTails();
    struct Streaming {
        int64_t headBytes = 0;
        bool corrupt = false;
    };
    std::optional<Streaming> streaming();
    void setChangePageSize(size_t size);

    // For the plug-in.
    std::optional<TestEntry> entry(const std::string& id);
    std::vector<TestEntry> children(const std::string& parent);
    int64_t cursor();
    struct Page {
        std::vector<TestEntry> updated;
        std::vector<std::string> deleted;
        int64_t cursor = 0;
        bool more = false;
    };
    Page changesSince(int64_t since);
    // Waits while fetches are held; false when `cancelled` became true or the drive shut down.
    bool waitForFetchRelease(const std::atomic<bool>& cancelled);
    // Waits while tails are held; false when `cancelled` became true.
    bool waitForTailRelease(const std::atomic<bool>& cancelled);
    void wake();

    int fetches = 0;   // guarded by mutex_
    int listings = 0;  // guarded by mutex_
    int fetchCount();
    int listingCount();
    void countListing();
    void countFetch();

private:
    std::string add(TestEntry entry);
    void touch(TestEntry& entry);

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, TestEntry> items_;
    std::map<std::string, int64_t> tombstones_;
    int64_t cursor_ = 100;
    int64_t nextId_ = 1;
    bool offline_ = false;
    bool hold_ = false;
    std::optional<Streaming> streaming_;
    bool tailsHeld_ = false;
    size_t pageSize_ = 1000;
};

// Deterministic bytes of a generated file.
char generatedByte(int64_t offset);

}  // namespace fp::hosttest

extern "C" fp::hosttest::TestDrive* test_drive();
