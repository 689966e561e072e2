#include "devserver/StateDatabase.h"

#include <sqlite3.h>

namespace wendra::devserver {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS drive (id INTEGER PRIMARY KEY CHECK (id = 1), state TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY, item TEXT NOT NULL);";

// Finalizes a statement of one query on every path.
struct Query {
    sqlite3_stmt* stmt = nullptr;
    ~Query() { sqlite3_finalize(stmt); }
};

}  // namespace

std::unique_ptr<StateDatabase> StateDatabase::open(const std::filesystem::path& file, std::optional<int64_t> pageLimit,
                                                   std::string& error) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        error = "cannot open " + file.string() + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    std::unique_ptr<StateDatabase> database(new StateDatabase(db));
    // WAL: a change is in the log before it is answered, so it survives the server stopping
    // or crashing at any point, and the file is never left half-written. Synchronous=NORMAL
    // flushes the log at checkpoints rather than at every commit: an operating-system crash
    // may lose the last changes but never corrupts the drive, and a change costs no disk
    // flush, so the server is not what a client waits for.
    // The limit comes last, so that it never keeps the tables from being created.
    std::string pragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
    std::string limit = pageLimit ? "PRAGMA max_page_count=" + std::to_string(*pageLimit) + ";" : "";
    for (const char* sql : {pragmas.c_str(), kSchema, limit.c_str()}) {
        if (auto failed = database->exec(sql)) {
            error = "cannot prepare " + file.string() + ": " + *failed;
            return nullptr;
        }
    }
    if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO drive (id, state) VALUES (1, ?)", -1, &database->putDrive_, nullptr) !=
            SQLITE_OK ||
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO items (id, item) VALUES (?, ?)", -1, &database->putItem_, nullptr) !=
            SQLITE_OK) {
        error = database->failure("cannot prepare the statements");
        return nullptr;
    }
    return database;
}

StateDatabase::~StateDatabase() {
    sqlite3_finalize(putDrive_);
    sqlite3_finalize(putItem_);
    sqlite3_close(db_);
}

std::string StateDatabase::failure(const char* what) const { return std::string(what) + ": " + sqlite3_errmsg(db_); }

std::optional<std::string> StateDatabase::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return std::nullopt;
    std::string text = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return text;
}

std::optional<StoredDrive> StateDatabase::load(std::string& error) {
    StoredDrive stored;
    const auto read = [&](const char* sql, const auto& take) {
        Query query;
        if (sqlite3_prepare_v2(db_, sql, -1, &query.stmt, nullptr) != SQLITE_OK) {
            error = failure("cannot read the drive");
            return false;
        }
        int result = SQLITE_ROW;
        while ((result = sqlite3_step(query.stmt)) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(query.stmt, 0));
            nlohmann::json value = nlohmann::json::parse(text ? text : "", nullptr, false);
            if (value.is_discarded()) {
                error = "a stored row is not valid JSON";
                return false;
            }
            take(std::move(value));
        }
        if (result != SQLITE_DONE) error = failure("cannot read the drive");
        return result == SQLITE_DONE;
    };
    if (!read("SELECT state FROM drive WHERE id = 1", [&](nlohmann::json value) { stored.drive = std::move(value); }) ||
        !read("SELECT item FROM items ORDER BY id", [&](nlohmann::json value) { stored.items.push_back(std::move(value)); })) {
        return std::nullopt;
    }
    return stored;
}

std::optional<std::string> StateDatabase::store(const nlohmann::json& drive,
                                                const std::vector<std::pair<int64_t, std::string>>& items) {
    if (auto failed = exec("BEGIN IMMEDIATE")) return "cannot start a transaction: " + *failed;
    const auto abandon = [&](const char* what) {
        std::string text = failure(what);
        // Nothing of the change may stay behind, whether or not SQLite already rolled back.
        if (sqlite3_get_autocommit(db_) == 0) (void)exec("ROLLBACK");
        return text;
    };
    const std::string driveText = drive.dump();
    sqlite3_reset(putDrive_);
    sqlite3_bind_text(putDrive_, 1, driveText.data(), static_cast<int>(driveText.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(putDrive_) != SQLITE_DONE) return abandon("cannot store the drive");
    for (const auto& [id, text] : items) {
        sqlite3_reset(putItem_);
        sqlite3_bind_int64(putItem_, 1, id);
        sqlite3_bind_text(putItem_, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        if (sqlite3_step(putItem_) != SQLITE_DONE) return abandon("cannot store an item");
    }
    sqlite3_reset(putItem_);
    if (auto failed = exec("COMMIT")) {
        std::string text = "cannot commit: " + *failed;
        if (sqlite3_get_autocommit(db_) == 0) (void)exec("ROLLBACK");
        return text;
    }
    return std::nullopt;
}

}  // namespace wendra::devserver
