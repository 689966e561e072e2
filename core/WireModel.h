// The server's JSON bodies as records, and the fingerprint of local content.
// Immutable values once decoded; safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wendra {

struct Person {
    int64_t id = 0;
    std::string name;
    bool operator==(const Person&) const = default;
};

// An empty optional stands for a key that was absent or null; the two cannot be told apart after
// decoding. Equality compares every field, so a change in a timestamp alone makes two items
// differ.
struct SyncItem {
    std::string type;
    int64_t id = 0;
    std::optional<int64_t> parent_id;
    std::optional<int64_t> root_id;
    std::optional<int64_t> project_id;
    std::optional<std::string> name;
    std::optional<int64_t> size;
    std::optional<std::string> mime;
    std::optional<int64_t> version_id;
    std::optional<int64_t> version_number;
    std::optional<std::string> content_hash;
    std::optional<Person> locked_by;
    bool deleted = false;
    std::optional<std::string> updated_at;
    std::optional<std::string> modified_at;
    std::optional<std::string> access;

    // The type is free text that decoding does not restrict, so any value other than exactly
    // "folder" gives false.
    bool isFolder() const { return type == "folder"; }
    bool operator==(const SyncItem&) const = default;
};

struct ItemsResponse {
    std::optional<int64_t> cursor;
    std::vector<SyncItem> items;
};

struct Root {
    std::string kind;
    SyncItem folder;
    std::optional<bool> drive;
};

struct RootsResponse {
    int64_t cursor = 0;
    std::vector<Root> roots;
    std::optional<std::string> access_key;
};

struct ChangesResponse {
    int64_t cursor = 0;
    bool has_more = false;
    std::vector<SyncItem> items;
    std::optional<std::string> access_key;
};

struct User {
    int64_t id = 0;
    std::string name;
    std::string email;
};

struct MeResponse {
    User user;
    // Decoding accepts any whole 64-bit number, so zero or less can arrive here; cutting a file
    // needs a positive length.
    int64_t chunk_size = 0;
    int64_t cursor = 0;
    std::optional<std::string> access_key;
};

struct ItemResponse {
    SyncItem item;
};

struct ConflictBody {
    std::optional<std::string> message;
    std::optional<bool> wipe;
    std::optional<std::string> conflict;
    std::optional<SyncItem> current;
    bool operator==(const ConflictBody&) const = default;
};

// Index and size together place the chunk: its bytes start at index times the fingerprint's
// chunkSize, and the upload sends exactly size bytes from there.
struct Chunk {
    int64_t index = 0;
    std::string hash;
    int64_t size = 0;
    bool operator==(const Chunk&) const = default;
};

// Chunk hashes depend on chunkSize, so an upload reuses a known fingerprint only when its
// chunkSize equals the current one and its size matches the recorded file.
struct Fingerprint {
    int64_t size = 0;
    int64_t chunkSize = 0;
    std::vector<Chunk> chunks;
    std::string contentHash;
    bool operator==(const Fingerprint&) const = default;
};

}  // namespace wendra
