// Mutex and MutexLock: the host's one kind of lock, annotated so that clang's thread-safety
// analysis (-Wthread-safety, the clang build of scripts/test) checks at compile time that every
// field marked FP_GUARDED_BY(m) is touched only with m held, that a member marked
// FP_REQUIRES(m) is called only with m held, and that locks marked FP_ACQUIRED_BEFORE are taken
// in that order where they meet in one function. Under other compilers the annotations are
// empty and the types are a std::mutex and a std::unique_lock over it. The host's lock order
// as a whole is in platform/host/README.md ("Threads and locks").
// Mutex: thread-safe, not movable. MutexLock: one scope's hold of one Mutex, used by one
// thread; a condition variable waits on it as std::condition_variable_any (it is BasicLockable).
#pragma once

#include <mutex>

#if defined(__clang__)
#define FP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FP_THREAD_ANNOTATION(x)
#endif

#define FP_CAPABILITY(x) FP_THREAD_ANNOTATION(capability(x))
#define FP_SCOPED_CAPABILITY FP_THREAD_ANNOTATION(scoped_lockable)
#define FP_GUARDED_BY(x) FP_THREAD_ANNOTATION(guarded_by(x))
#define FP_PT_GUARDED_BY(x) FP_THREAD_ANNOTATION(pt_guarded_by(x))
#define FP_ACQUIRED_BEFORE(...) FP_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define FP_ACQUIRED_AFTER(...) FP_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define FP_REQUIRES(...) FP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define FP_ACQUIRE(...) FP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define FP_RELEASE(...) FP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define FP_TRY_ACQUIRE(...) FP_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define FP_EXCLUDES(...) FP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define FP_RETURN_CAPABILITY(x) FP_THREAD_ANNOTATION(lock_returned(x))
#define FP_NO_THREAD_SAFETY_ANALYSIS FP_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace fp::host {

class FP_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() FP_ACQUIRE() { mutex_.lock(); }
    void unlock() FP_RELEASE() { mutex_.unlock(); }
    [[nodiscard]] bool try_lock() FP_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    friend class MutexLock;
    std::mutex mutex_;
};

class FP_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) FP_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    // Takes over a hold the caller already has (after a successful try_lock).
    MutexLock(Mutex& mutex, std::adopt_lock_t) FP_REQUIRES(mutex) : lock_(mutex.mutex_, std::adopt_lock) {}
    ~MutexLock() FP_RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // For a condition variable's waits and for a stretch of the scope without the lock.
    void lock() FP_ACQUIRE() { lock_.lock(); }
    void unlock() FP_RELEASE() { lock_.unlock(); }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace fp::host
