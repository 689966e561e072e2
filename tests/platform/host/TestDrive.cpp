/*
 * Keeps items in a map by id and gives each change the next number of one counter, so finding
 * changes means scanning for numbers above the caller's. Removal leaves the id behind with such a
 * number, which lets changesSince() tell deletions from updates. One mutex covers this state;
 * public methods take it, so none may be called with it held, while touch() expects it held. Both
 * kinds of held fetch sleep on one condition variable, and whoever sets a waiter's cancel flag
 * must call wake() afterwards.
 */
#include "tests/platform/host/TestDrive.h"

#include <algorithm>

namespace fp::hosttest {

// Depends on the offset alone, so any range can be produced or checked without the bytes before
// it. Offset 0 gives 0; offset 1 gives 324027 after the shift, whose low byte is 187.
char generatedByte(int64_t offset) { return static_cast<char>((offset * 2654435761u) >> 13); }

std::string TestDrive::add(TestEntry entry) {
    std::lock_guard lock(mutex_);
    // Files and folders share one counter, and reset() does not rewind it, so an id is not handed
    // out twice.
    entry.identifier = (entry.folder ? "folder-" : "file-") + std::to_string(nextId_++);
    touch(entry);
    items_[entry.identifier] = entry;
    return entry.identifier;
}

void TestDrive::touch(TestEntry& entry) { entry.changedAt = ++cursor_; }

std::string TestDrive::addFolder(const std::string& parent, const std::string& name) {
    TestEntry e;
    e.parent = parent;
    e.name = name;
    e.folder = true;
    return add(e);
}

std::string TestDrive::addFile(const std::string& parent, const std::string& name, const std::string& content) {
    TestEntry e;
    e.parent = parent;
    e.name = name;
    e.content = content;
    return add(e);
}

std::string TestDrive::addGeneratedFile(const std::string& parent, const std::string& name, int64_t size) {
    TestEntry e;
    e.parent = parent;
    e.name = name;
    e.generatedSize = size;
    return add(e);
}

void TestDrive::edit(const std::string& id, const std::string& content) {
    std::lock_guard lock(mutex_);
    auto& e = items_.at(id);
    e.content = content;
    // Turns a generated file into an ordinary one; otherwise size() and the fetches would go on
    // using the generated bytes.
    e.generatedSize = -1;
    ++e.version;
    touch(e);
}

void TestDrive::rename(const std::string& id, const std::string& name) {
    std::lock_guard lock(mutex_);
    auto& e = items_.at(id);
    // The version stays, as the contents are the same; the new name reaches the host through the
    // change number.
    e.name = name;
    touch(e);
}

void TestDrive::move(const std::string& id, const std::string& parent) {
    std::lock_guard lock(mutex_);
    auto& e = items_.at(id);
    e.parent = parent;
    touch(e);
}

void TestDrive::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    // Grows while it is walked: if A holds B and B holds C, removing A makes it A, then A B, then
    // A B C.
    std::vector<std::string> doomed{id};
    for (size_t i = 0; i < doomed.size(); ++i)
        for (const auto& [key, e] : items_)
            if (e.parent == doomed[i] && std::find(doomed.begin(), doomed.end(), key) == doomed.end())
                doomed.push_back(key);  // once, even when the drive holds a loop
    for (const auto& key : doomed) {
        items_.erase(key);
        // Each removed item gets a number of its own, so a page of changes can end between any two
        // of them.
        tombstones_[key] = ++cursor_;
    }
}

void TestDrive::setCapabilitiesQuietly(const std::string& id, uint64_t capabilities) {
    std::lock_guard lock(mutex_);
    items_.at(id).capabilities = capabilities;
}

void TestDrive::reset() {
    // The cursor is kept, so anchors from before stay comparable with later changes. Items vanish
    // without tombstones, so changesSince() does not report them as deleted.
    std::lock_guard lock(mutex_);
    items_.clear();
    tombstones_.clear();
    offline_ = false;
    hold_ = false;
    streaming_.reset();
    tailsHeld_ = false;
    pageSize_ = 1000;
    fetches = 0;
    listings = 0;
    cv_.notify_all();
}

void TestDrive::setOffline(bool offline) {
    std::lock_guard lock(mutex_);
    offline_ = offline;
}

bool TestDrive::offline() {
    std::lock_guard lock(mutex_);
    return offline_;
}

void TestDrive::holdFetches(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
    cv_.notify_all();
}

void TestDrive::streamFetches(int64_t headBytes, bool corrupt) {
    std::lock_guard lock(mutex_);
    streaming_ = Streaming{headBytes, corrupt};
    // After releaseTails() later fetches still stream but no longer pause, until this is called
    // again.
    tailsHeld_ = true;
}

void TestDrive::releaseTails() {
    std::lock_guard lock(mutex_);
    tailsHeld_ = false;
    cv_.notify_all();
}

std::optional<TestDrive::Streaming> TestDrive::streaming() {
    std::lock_guard lock(mutex_);
    return streaming_;
}

void TestDrive::setChangePageSize(size_t size) {
    std::lock_guard lock(mutex_);
    // Must be at least 1, because changesSince() takes its cursor from the last change kept on a
    // full page.
    pageSize_ = size;
}

std::optional<TestEntry> TestDrive::entry(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = items_.find(id);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

std::vector<TestEntry> TestDrive::children(const std::string& parent) {
    std::lock_guard lock(mutex_);
    std::vector<TestEntry> out;
    for (const auto& [id, e] : items_)
        if (e.parent == parent) out.push_back(e);
    return out;
}

int64_t TestDrive::cursor() {
    std::lock_guard lock(mutex_);
    return cursor_;
}

TestDrive::Page TestDrive::changesSince(int64_t since) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<int64_t, std::string>> changed;
    for (const auto& [id, e] : items_)
        if (e.changedAt > since) changed.emplace_back(e.changedAt, id);
    for (const auto& [id, at] : tombstones_)
        if (at > since) changed.emplace_back(at, id);
    // Oldest first, so that cutting the list leaves only later changes for the next call.
    std::sort(changed.begin(), changed.end());
    Page page;
    page.cursor = cursor_;
    // With a page size of 2 and changes at 101, 102 and 103, the first page holds 101 and 102 with
    // cursor 102 and `more` set; asking since 102 then gives 103.
    if (changed.size() > pageSize_) {
        changed.resize(pageSize_);
        page.more = true;
        page.cursor = changed.back().first;
    }
    for (const auto& [at, id] : changed) {
        auto it = items_.find(id);
        if (it != items_.end()) page.updated.push_back(it->second);
        else page.deleted.push_back(id);
    }
    return page;
}

bool TestDrive::waitForFetchRelease(const std::atomic<bool>& cancelled) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !hold_ || cancelled; });
    // Cancellation wins even when the hold was lifted at the same moment.
    return !cancelled;
}

bool TestDrive::waitForTailRelease(const std::atomic<bool>& cancelled) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !tailsHeld_ || cancelled; });
    return !cancelled;
}

void TestDrive::wake() {
    // The lock matters although nothing is changed here: without it the notification could fall
    // between a waiter's look at its flag and its going to sleep, and be lost.
    std::lock_guard lock(mutex_);
    cv_.notify_all();
}

int TestDrive::fetchCount() {
    std::lock_guard lock(mutex_);
    return fetches;
}

int TestDrive::listingCount() {
    std::lock_guard lock(mutex_);
    return listings;
}

void TestDrive::countListing() {
    std::lock_guard lock(mutex_);
    ++listings;
}

void TestDrive::countFetch() {
    std::lock_guard lock(mutex_);
    ++fetches;
}

}  // namespace fp::hosttest
