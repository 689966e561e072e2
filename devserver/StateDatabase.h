// The stored form of the development server's drive: one SQLite file with a row for the
// drive's own state (cursor, counters, areas) and one row per item, each as JSON text. A
// change rewrites only the rows it touched, in one transaction written to the log before it
// returns, so its cost does not grow with the drive. Not thread-safe: DriveStore calls it
// with its mutex held. Owns its connection and statements.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace wendra::devserver {

struct StoredDrive {
    nlohmann::json drive;  // null: nothing stored yet
    nlohmann::json items = nlohmann::json::array();
};

class StateDatabase {
public:
    // Opens (creating) `file`. `pageLimit` caps the file's pages, the way a full disk would.
    static std::unique_ptr<StateDatabase> open(const std::filesystem::path& file, std::optional<int64_t> pageLimit,
                                               std::string& error);
    ~StateDatabase();
    StateDatabase(const StateDatabase&) = delete;
    StateDatabase& operator=(const StateDatabase&) = delete;

    [[nodiscard]] std::optional<StoredDrive> load(std::string& error);
    // Writes the drive's row and the given items (id, JSON text) all together or not at all.
    // Returns an error text on failure; the stored drive is then unchanged.
    [[nodiscard]] std::optional<std::string> store(const nlohmann::json& drive,
                                                   const std::vector<std::pair<int64_t, std::string>>& items);

private:
    explicit StateDatabase(sqlite3* db) : db_(db) {}
    std::optional<std::string> exec(const char* sql);
    std::string failure(const char* what) const;

    sqlite3* db_;
    sqlite3_stmt* putDrive_ = nullptr;
    sqlite3_stmt* putItem_ = nullptr;
};

}  // namespace wendra::devserver
