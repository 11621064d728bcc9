// A mutex, its scoped lock and a condition variable that carry clang's thread-safety annotations
// (libstdc++'s std::mutex has none), so that -Wthread-safety checks which state each lock guards.
// Other compilers see plain code. Modelled on LevelDB's port/thread_annotations.h. Shared by the
// platform layers and the server (header only: the target `locks`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define LOCKS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LOCKS_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) LOCKS_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY LOCKS_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) LOCKS_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) LOCKS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) LOCKS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) LOCKS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LOCKS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace locks {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }

 private:
  friend class CondVar;
  std::mutex m_;
};

//! Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  //! Waits until pred() holds or the deadline passes; returns pred(). REQUIRES: m held.
  //! pred runs with m held: annotate a lambda with REQUIRES(m) when it reads guarded state.
  template <typename Pred>
  bool waitUntil(Mutex& m, Clock::time_point deadline, Pred pred) REQUIRES(m) {
    std::unique_lock<std::mutex> lock(m.m_, std::adopt_lock);
    const bool held = cv_.wait_until(lock, deadline, pred);
    lock.release();  // m stays held, as the caller's annotation says
    return held;
  }
  template <typename Pred>
  bool waitFor(Mutex& m, std::chrono::milliseconds timeout, Pred pred) REQUIRES(m) {
    return waitUntil(m, Clock::now() + timeout, pred);
  }
  //! Waits until pred() holds; as waitUntil without a deadline.
  template <typename Pred>
  void wait(Mutex& m, Pred pred) REQUIRES(m) {
    waitUntil(m, Clock::time_point::max(), pred);
  }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace locks
