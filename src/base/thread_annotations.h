// Thin macros over Clang's thread-safety attributes, so that `-Wthread-safety` checks which mutex
// guards which member and which functions expect it held. They expand to nothing for compilers
// without the attributes (GCC), where they are documentation only.
//
// libstdc++'s std::mutex carries no such attribute, so the analysis cannot see it being locked;
// `Mutex` and `MutexLock` below are std::mutex and a scoped lock that carry them. Guard members
// with a `Mutex` and lock it through `MutexLock` wherever the members are marked.
#pragma once

#include <mutex>

#if defined(__clang__)
#define QUELT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUELT_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a mutex).
#define QUELT_CAPABILITY(name) QUELT_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their lifetime (a scoped lock).
#define QUELT_SCOPED_CAPABILITY QUELT_THREAD_ANNOTATION(scoped_lockable)
// A member that may only be read or written with the lock held.
#define QUELT_GUARDED_BY(mu) QUELT_THREAD_ANNOTATION(guarded_by(mu))
// A function that the caller must call with the locks held.
#define QUELT_REQUIRES(...) QUELT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that the caller must not call with the locks held (it takes them itself).
#define QUELT_EXCLUDES(...) QUELT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes the locks and returns with them held.
#define QUELT_ACQUIRE(...) QUELT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that releases locks held on entry.
#define QUELT_RELEASE(...) QUELT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that takes the lock when it returns the given value.
#define QUELT_TRY_ACQUIRE(...) QUELT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// For code that runs under a lock its caller holds where the analysis cannot see it (hooks).
#define QUELT_RETURN_CAPABILITY(x) QUELT_THREAD_ANNOTATION(lock_returned(x))

#define QUELT_ASSERT_CAPABILITY(x) QUELT_THREAD_ANNOTATION(assert_capability(x))

#define QUELT_NO_THREAD_SAFETY_ANALYSIS QUELT_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quelt {

// A std::mutex the thread-safety analysis can follow.
class QUELT_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() QUELT_ACQUIRE() { mu_.lock(); }
  void Unlock() QUELT_RELEASE() { mu_.unlock(); }
  // Takes the lock only when it is free; true when it did.
  [[nodiscard]] bool TryLock() QUELT_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex from construction until destruction, or until Unlock.
class QUELT_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) QUELT_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() QUELT_RELEASE() {
    if (locked_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Releases the lock early; the destructor then leaves it alone.
  void Unlock() QUELT_RELEASE() {
    locked_ = false;
    mu_.Unlock();
  }

 private:
  Mutex& mu_;
  bool locked_ = true;
};

}  // namespace quelt
