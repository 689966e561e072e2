/*
 * Turns a failed open of the replica into either a fresh replica or an error that explains why the
 * old one was kept. The normal open is tried first; only when it fails does a separate read-only
 * SQLite connection look for damage and, if there is any, count the queued changes. That count, or
 * the state of the contents folder when there is no count, decides whether the files may be
 * renamed. The look closes its connection before the rename, and the second open comes after it.
 */
#include "platform/host/store/ReplicaRecovery.h"

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <system_error>

#include "platform/host/base/HostLog.h"
#include "platform/host/store/Sqlite.h"

namespace fp::host {

namespace {

namespace fs = std::filesystem;

// What a read-only look at a replica that failed to open finds.
struct Damage {
    std::string cause;                   // empty: not damaged
    std::optional<int64_t> queuedChanges;  // absent: the queue cannot be read
};

// Extended codes keep the primary code in their low byte: SQLITE_CORRUPT_INDEX is 779, and 779 &
// 0xFF is 11, SQLITE_CORRUPT.
bool isDamageCode(int code) { return (code & 0xFF) == SQLITE_CORRUPT || (code & 0xFF) == SQLITE_NOTADB; }

// One integer or text answer of `sql`; on failure the SQLite code and message.
struct Answer {
    int code = SQLITE_OK;
    std::string text;
    int64_t number = 0;
};

// Reads only the first column of the first row, both as number and as text. No row counts as
// success with 0 and empty text. On failure the message is copied before the statement is
// finalized.
Answer ask(sqlite3* db, const char* sql) {
    Answer a;
    sqlite3_stmt* s = nullptr;
    a.code = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    if (a.code == SQLITE_OK) {
        a.code = sqlite3_step(s);
        if (a.code == SQLITE_ROW) {
            a.code = SQLITE_OK;
            a.number = sqlite3_column_int64(s, 0);
            if (const auto* t = sqlite3_column_text(s, 0)) a.text = reinterpret_cast<const char*>(t);
        } else if (a.code == SQLITE_DONE) {
            a.code = SQLITE_OK;
        }
    }
    if (a.code != SQLITE_OK) {
        a.code = sqlite3_extended_errcode(db);
        a.text = sqlite3_errmsg(db);
    }
    sqlite3_finalize(s);
    return a;
}

// Only damage codes or a failed check fill in the cause. Other failures, such as a locked or
// unreadable file, leave it empty, and then nothing is renamed.
Damage inspect(const fs::path& path) {
    Damage d;
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (opened != SQLITE_OK) {
        // The handle can be null when SQLite could not allocate it, so the text then comes from
        // the code alone. Closing a null handle does nothing.
        if (isDamageCode(opened)) d.cause = db ? sqlite3_errmsg(db) : sqlite3_errstr(opened);
        sqlite3_close(db);
        return d;
    }
    // Opening may succeed on a file that is no database, since SQLite reads its header only when a
    // statement needs it. The check answers "ok" or the first problem found.
    const Answer check = ask(db, "PRAGMA quick_check(1)");
    if (check.code != SQLITE_OK) {
        if (isDamageCode(check.code)) d.cause = check.text;
    } else if (check.text != "ok") {
        d.cause = check.text;
    }
    if (!d.cause.empty()) {
        // A failed count leaves queuedChanges absent, which is not the same as 0: the caller then
        // goes by the contents folder.
        const Answer queued = ask(db, "SELECT count(*) FROM changes");
        if (queued.code == SQLITE_OK) d.queuedChanges = queued.number;
    }
    sqlite3_close(db);
    return d;
}

bool holdsFiles(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return ec != std::errc::no_such_file_or_directory;  // unknown counts as holding
    return it != fs::directory_iterator();
}

std::string utcStamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    return stamp;
}

// Renames the database and its journal files to one free "damaged" name; that name, or why not.
Expected<fs::path> setAside(const fs::path& path) {
    fs::path aside = path.string() + ".damaged-" + utcStamp();
    // A name is also taken when only its -wal file exists. The second try ends in "-2".
    for (int n = 2; fs::exists(aside) || fs::exists(aside.string() + "-wal"); ++n)
        aside = path.string() + ".damaged-" + utcStamp() + "-" + std::to_string(n);
    // The database goes last: if a journal file cannot be renamed, the database is still at its
    // own path. Once it has moved, no old -wal is left for the fresh database to pick up.
    for (const char* suffix : {"-wal", "-shm", ""}) {
        std::error_code ec;
        const fs::path from = path.string() + suffix;
        if (!fs::exists(from, ec)) continue;
        fs::rename(from, aside.string() + suffix, ec);
        if (ec) return databaseError("set aside " + from.string(), ec.message());
    }
    return aside;
}

}  // namespace

Expected<std::unique_ptr<Replica>> openReplicaRecovering(const fs::path& path, const std::string& rootName,
                                                         const fs::path& contentsFolder, std::string_view domain) {
    auto replica = Replica::open(path.string(), rootName);
    if (replica) return replica;
    const Damage damage = inspect(path);
    // Returns the error of the first open unchanged.
    if (damage.cause.empty()) return replica;
    // A readable count wins over the folder: 0 lets the replica be replaced even if the folder
    // holds files, and 3 keeps it. Without a count, any entry in the folder keeps it.
    const bool nothingUnsent = damage.queuedChanges ? *damage.queuedChanges == 0 : !holdsFiles(contentsFolder);
    if (!nothingUnsent) {
        const std::string why = damage.queuedChanges
                                    ? std::to_string(*damage.queuedChanges) + " change(s) not yet sent"
                                    : "it cannot be read and " + contentsFolder.string() + " holds files written here";
        return databaseError(
            "open", "the replica " + path.string() + " is damaged (" + damage.cause + ") and is kept because " + why +
                        ". To start over from the server, copy what you need out of " + contentsFolder.string() +
                        " (one file per item), then move " + path.string() + " away; the domain starts again by itself");
    }
    auto aside = setAside(path);
    if (!aside) return std::move(aside).takeError();
    hostLog(domain, "the replica " + path.string() + " is damaged (" + damage.cause + ") and held no unsent change: set aside as " +
                        aside->string() + "; listing again from the provider");
    // A failure of this second open goes straight to the caller, without another look for damage.
    return Replica::open(path.string(), rootName);
}

}  // namespace fp::host
