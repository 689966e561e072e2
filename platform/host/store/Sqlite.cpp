/*
 * Wraps one SQLite connection so that callers bind, step and read through Statement and get
 * failures as Expected or Error. Database::open() configures the connection, after which prepare()
 * hands out statements that are finalized and cached() ones that are reset for reuse. Binding and
 * preparing report nothing themselves; a failure shows in the result of step() and in the
 * connection's last error, which has to be read before another call replaces it. A full disk is
 * recognised by SQLite's message text, so lastError() and databaseError() depend on the same
 * words.
 */
#include "platform/host/store/Sqlite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace fp::host {

Statement& Statement::bind(int index, int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during this call, so the caller's string may be
    // gone before step().
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bindBlob(int index, std::string_view bytes) {
    sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind(int index, const std::optional<int64_t>& value) {
    return value ? bind(index, *value) : bindNull(index);
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
    return value ? bind(index, std::string_view(*value)) : bindNull(index);
}

Statement& Statement::bindNull(int index) {
    sqlite3_bind_null(stmt_, index);
    return *this;
}

Statement::~Statement() {
    if (stmt_ == nullptr) return;
    if (owned_) {
        sqlite3_finalize(stmt_);
    } else {
        // Resetting ends the read a half-stepped query still holds open; clearing the bindings
        // keeps this use's values out of the next one.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
}

bool Statement::step() {
    last_ = sqlite3_step(stmt_);
    return last_ == SQLITE_ROW;
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

std::string Statement::text(int column) const {
    // SQLite returns a null pointer for a zero-length value as well as for NULL, so both give an
    // empty string here; optionalText() tells them apart.
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::string(data, static_cast<size_t>(size)) : std::string();
}

std::optional<int64_t> Statement::optionalInteger(int column) const {
    if (isNull(column)) return std::nullopt;
    return integer(column);
}

std::optional<std::string> Statement::optionalText(int column) const {
    if (isNull(column)) return std::nullopt;
    return text(column);
}

Expected<Database> Database::open(const std::string& path) {
    // SQLite creates the file with the umask's mode and gives its journal files the same:
    // created by this call first, the database and its journals stay private to the user.
    if (const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) ::close(fd);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite normally hands back a handle even when opening fails. It carries the message and
        // still has to be closed; it is null when there was no memory for one.
        std::string detail = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return databaseError("open " + path, detail);
    }
    Database database(db);
    sqlite3_busy_timeout(db, 5000);
    // WAL with synchronous=NORMAL: a commit is not flushed (only checkpoints are), so no change
    // costs an fsync; a power loss may take the last commits back but never damages the file.
    if (auto done = database.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"); !done)
        return std::move(done).takeError();
    return database;
}

Database::~Database() {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
}

Statement Database::cached(const char* sql) {
    // Two live Statements for the same text share one sqlite3_stmt, so the first must be destroyed
    // before the text is asked for again.
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
        it = cache_.emplace(sql, stmt).first;
    }
    return Statement(it->second, false);
}

Statement Database::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // A statement that does not compile is a programming error; step() then reports misuse.
    sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    return Statement(stmt, true);
}

Expected<void> Database::exec(std::string_view sql) {
    char* message = nullptr;
    // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
    const std::string text(sql);
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string detail = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        return databaseError("run", detail);
    }
    return {};
}

Expected<int> Database::checkpoint() {
    int log = 0;
    int copied = 0;
    if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) != SQLITE_OK)
        return databaseError("checkpoint", sqlite3_errmsg(db_));
    return copied;
}

Expected<void> Database::truncateLog() {
    if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK)
        return databaseError("truncate the log", lastError());
    return {};
}

std::string Database::lastError() const {
    std::string message = sqlite3_errmsg(db_);
    // An I/O error caused by a full disk reads "disk I/O error"; with the words for SQLITE_FULL
    // appended, databaseError() reports it as out of space.
    if (failureErrno() == ENOSPC && message.find(sqlite3_errstr(SQLITE_FULL)) == std::string::npos)
        message += std::string(" (") + sqlite3_errstr(SQLITE_FULL) + ")";
    return message;
}

int Database::failureErrno() const {
    const int code = sqlite3_errcode(db_);
    if (code == SQLITE_FULL) return ENOSPC;
    // The low byte is the primary code: SQLITE_IOERR_WRITE is 778, and 778 & 0xff is 10,
    // SQLITE_IOERR.
    if ((code & 0xff) == SQLITE_IOERR && sqlite3_system_errno(db_) == ENOSPC) return ENOSPC;
    return EIO;
}

Error databaseError(const std::string& what, const std::string& detail) {
    // SQLite's own words for SQLITE_FULL: the cause is space, not the replica.
    const bool full = detail.find(sqlite3_errstr(SQLITE_FULL)) != std::string::npos;
    return cocoaError(full ? CocoaErrorCode::fileWriteOutOfSpace : CocoaErrorCode::fileWriteUnknown,
                      "replica: " + what + ": " + detail);
}

}  // namespace fp::host
