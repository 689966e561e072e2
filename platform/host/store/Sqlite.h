// A thin owner of one SQLite connection and its prepared statements, for the replica.
// Not thread-safe: the owner serialises every use (the replica holds one mutex). Move-only.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "platform/framework/Expected.h"

namespace fp::host {

// A prepared statement. An owned one is finalized on destruction; a cached one (see
// Database::cached) is only reset, so it can be used again.
class Statement {
public:
    Statement(sqlite3_stmt* stmt, bool owned) : stmt_(stmt), owned_(owned) {}
    Statement(Statement&& other) noexcept : stmt_(other.stmt_), owned_(other.owned_) { other.stmt_ = nullptr; }
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binding is by 1-based position; chained for brevity.
    Statement& bind(int index, int64_t value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bindBlob(int index, std::string_view bytes);
    Statement& bind(int index, const std::optional<int64_t>& value);
    Statement& bind(int index, const std::optional<std::string>& value);
    Statement& bindNull(int index);
    // An enumeration is stored as its underlying integer.
    template <class E>
        requires std::is_enum_v<E>
    Statement& bind(int index, E value) {
        return bind(index, static_cast<int64_t>(static_cast<std::underlying_type_t<E>>(value)));
    }

    // True while a row is available; false when done. Errors surface through Database::check.
    bool step();
    int lastResult() const { return last_; }
    void reset();

    bool isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::string text(int column) const;
    std::optional<int64_t> optionalInteger(int column) const;
    std::optional<std::string> optionalText(int column) const;

private:
    sqlite3_stmt* stmt_;
    bool owned_;
    int last_ = SQLITE_OK;
};

class Database {
public:
    // Opens (creating) the file with WAL journaling, foreign keys and a busy timeout.
    static Expected<Database> open(const std::string& path);
    Database(Database&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) { other.db_ = nullptr; }
    Database& operator=(Database&&) = delete;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    Statement prepare(std::string_view sql);
    // A statement prepared once per connection and reused; `sql` must be a literal.
    Statement cached(const char* sql);
    // Runs one or more statements without results.
    Expected<void> exec(std::string_view sql);
    int64_t lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }
    int changes() const { return sqlite3_changes(db_); }
    bool inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }
    // Called after each commit with the pages in the write-ahead log, in place of SQLite's own
    // checkpoint every 1000 pages.
    void onCommit(int (*hook)(void*, sqlite3*, const char*, int), void* context) { sqlite3_wal_hook(db_, hook, context); }
    // Copies what the write-ahead log holds into the database, as far as readers allow: the
    // log pages now in the database.
    [[nodiscard]] Expected<int> checkpoint();
    // SQLite's words for the call that just failed; a write the disk had no room for says so
    // in SQLite's words for a full disk, whichever code it failed with.
    std::string lastError() const;
    // Copies the whole log into the database and truncates it to nothing, handing its space
    // back to the file system; fails while a reader still needs the log.
    [[nodiscard]] Expected<void> truncateLog();
    // The errno for the call that just failed: ENOSPC when the disk is full, else EIO.
    int failureErrno() const;

private:
    explicit Database(sqlite3* db) : db_(db) {}
    sqlite3* db_;
    // Keyed by the text, not the pointer: callers also pass SQL built at run time.
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// An SQLite failure as a Cocoa file error with the library's text.
Error databaseError(const std::string& what, const std::string& detail);

}  // namespace fp::host
