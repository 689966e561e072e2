// Checkpoints the replica's write-ahead log on a thread of its own, with a connection of its
// own: copying committed pages into the database and flushing both files took a commit now and
// then several milliseconds, all of them under the replica's lock. The writer's commits only
// say how long the log has grown; the thread copies once enough of it is not yet in the
// database (not merely once it is long: a log that readers keep from starting again would
// have every commit copied on its own, two flushes each). Past a limit (the thread fell
// behind, or writes never paused for the log to start again) a commit checkpoints and
// restarts it, so the log stays bounded whatever happens.
// Thread-safe. Owned by the Replica; owns its connection and thread (stopped on destruction).
// Neither copyable nor movable: the thread and the writer's hook hold its address.
#pragma once

#include <condition_variable>
#include <memory>
#include <string>
#include <thread>

#include "platform/framework/Expected.h"
#include "platform/host/base/Mutex.h"
#include "platform/host/store/Sqlite.h"

namespace fp::host {

class WalCheckpointer {
public:
    // Log pages not yet copied after which the thread checkpoints; log pages after which a
    // commit does.
    static constexpr int kPagesForThread = 1000;
    static constexpr int kPagesForCommit = 16 * kPagesForThread;

    static Expected<std::unique_ptr<WalCheckpointer>> start(const std::string& path);
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Takes over the checkpoints of `writer`, which must outlive this object's use by it (its
    // commits call in here).
    void attach(Database& writer);

    // Checkpoints the thread has run.
    int checkpoints() const;

private:
    explicit WalCheckpointer(Database db) : db_(std::move(db)) {}
    static int committed(void* self, sqlite3* db, const char* name, int pages);
    void run();

    Database db_;  // used by thread_ only
    mutable Mutex mutex_;  // guards the fields below
    std::condition_variable_any cv_;
    bool wanted_ FP_GUARDED_BY(mutex_) = false;
    bool stopping_ FP_GUARDED_BY(mutex_) = false;
    int lastPages_ FP_GUARDED_BY(mutex_) = 0;    // the log's length at the last commit
    int restarts_ FP_GUARDED_BY(mutex_) = 0;     // times the log was seen starting again
    int copied_ FP_GUARDED_BY(mutex_) = 0;       // log pages in the database since the log last started
    int checkpoints_ FP_GUARDED_BY(mutex_) = 0;
    std::thread thread_;
};

}  // namespace fp::host
