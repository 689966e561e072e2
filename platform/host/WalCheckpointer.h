// Checkpoints the replica's write-ahead log on a thread of its own, with a connection of its
// own: copying committed pages into the database and flushing both files took a commit now and
// then several milliseconds, all of them under the replica's lock. The writer's commits only
// say how long the log has grown; past a limit (the thread fell behind, or writes never
// paused for the log to start again) a commit checkpoints and restarts it, so the log stays
// bounded whatever happens.
// Thread-safe. Owned by the Replica; owns its connection and thread (stopped on destruction).
// Neither copyable nor movable: the thread and the writer's hook hold its address.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/framework/Expected.h"
#include "platform/host/Sqlite.h"

namespace fp::host {

class WalCheckpointer {
public:
    // Log pages after which the thread checkpoints, and after which a commit does.
    static constexpr int kPagesForThread = 1000;
    static constexpr int kPagesForCommit = 16 * kPagesForThread;

    static Expected<std::unique_ptr<WalCheckpointer>> start(const std::string& path);
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Takes over the checkpoints of `writer`, which must outlive this object's use by it (its
    // commits call in here).
    void attach(Database& writer);

private:
    explicit WalCheckpointer(Database db) : db_(std::move(db)) {}
    static int committed(void* self, sqlite3* db, const char* name, int pages);
    void run();

    Database db_;  // used by thread_ only
    std::mutex mutex_;  // guards wanted_ and stopping_
    std::condition_variable cv_;
    bool wanted_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace fp::host
