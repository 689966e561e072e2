#include "platform/host/store/WalCheckpointer.h"

namespace fp::host {

Expected<std::unique_ptr<WalCheckpointer>> WalCheckpointer::start(const std::string& path) {
    auto db = Database::open(path);
    if (!db) return std::move(db).takeError();
    std::unique_ptr<WalCheckpointer> checkpointer(new WalCheckpointer(std::move(*db)));
    checkpointer->thread_ = std::thread([c = checkpointer.get()] { c->run(); });
    return checkpointer;
}

WalCheckpointer::~WalCheckpointer() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void WalCheckpointer::attach(Database& writer) { writer.onCommit(&WalCheckpointer::committed, this); }

int WalCheckpointer::committed(void* self, sqlite3* db, const char* name, int pages) {
    auto* c = static_cast<WalCheckpointer*>(self);
    if (pages >= kPagesForCommit) {
        // The log starts again from its beginning only when a write begins after a complete
        // checkpoint; writes that never pause would grow it for ever. Once this long, the
        // commit copies it and waits for the readers (short) so that the next write restarts
        // it. Busy (the thread is checkpointing): the next commit tries again.
        (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
        return SQLITE_OK;
    }
    bool wanted = false;
    {
        MutexLock lock(c->mutex_);
        if (pages < c->lastPages_) {
            ++c->restarts_;
            c->copied_ = 0;
        }
        c->lastPages_ = pages;
        wanted = pages - c->copied_ >= kPagesForThread && !c->wanted_;
        if (wanted) c->wanted_ = true;
    }
    if (wanted) c->cv_.notify_all();
    return SQLITE_OK;
}

int WalCheckpointer::checkpoints() const {
    MutexLock lock(mutex_);
    return checkpoints_;
}

void WalCheckpointer::run() {
    MutexLock lock(mutex_);
    while (true) {
        cv_.wait(lock, [this]() FP_REQUIRES(mutex_) { return stopping_ || wanted_; });
        if (stopping_) return;
        wanted_ = false;
        const int restarts = restarts_;
        lock.unlock();
        // A failure (the disk full, a reader in the way) leaves the log as it is: the next
        // commit past the mark asks again.
        const auto copied = db_.checkpoint();
        lock.lock();
        ++checkpoints_;
        // Copied from a log that has started again since: the count belongs to the old one.
        if (copied && restarts == restarts_) copied_ = *copied;
    }
}

}  // namespace fp::host
