// Lock annotations that clang's thread-safety analysis checks, and the mutex it can follow.
//
// A field says which mutex guards it (`GUARDED_BY(mu_)`), a function that expects the lock held
// says so (`REQUIRES(mu_)`), and a function that takes the lock itself may say that its caller
// must not hold it (`EXCLUDES(mu_)`). Built with clang and QLR_THREAD_SAFETY=ON (`make
// build-tsa`) a read or write of a guarded field without its lock, or a call without the lock a
// function requires, is an error; under g++ the macros are empty and cost nothing.
//
// std::mutex and std::lock_guard carry no annotations in libstdc++, so the analysis cannot see
// them: guarded state uses `Mutex` and `MutexLock` from here. A condition variable waits on a
// `Mutex` as std::condition_variable_any (it takes any lockable; std::condition_variable takes
// only std::unique_lock<std::mutex>), with the `Mutex` held through a `MutexLock` around the
// wait. A wait's predicate is a lambda of its own to the analysis: it says `REQUIRES(mu)`, which
// holds, since the condition variable calls it with the lock taken.
//
// Thread-safety: a `Mutex` is a std::mutex; a `MutexLock` belongs to the one thread that made it.
#pragma once

#include <mutex>

#if defined(__clang__)
#define QLR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QLR_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex" in the analysis' messages).
#define CAPABILITY(x) QLR_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock from construction to destruction (MutexLock).
#define SCOPED_CAPABILITY QLR_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only with the lock held.
#define GUARDED_BY(x) QLR_THREAD_ANNOTATION(guarded_by(x))
// A pointer field whose pointee is read or written only with the lock held.
#define PT_GUARDED_BY(x) QLR_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock order: this lock is taken before / after the named ones.
#define ACQUIRED_BEFORE(...) QLR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QLR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller holds the lock (exclusively / shared) and still holds it on return.
#define REQUIRES(...) QLR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QLR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes the lock and returns holding it.
#define ACQUIRE(...) QLR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QLR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// The function releases a lock its caller held.
#define RELEASE(...) QLR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QLR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The function tries to take the lock; the first argument is the return value that means it did.
#define TRY_ACQUIRE(...) QLR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) QLR_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// The caller must not hold the lock (the function takes it).
#define EXCLUDES(...) QLR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function checks at run time that the lock is held; the analysis takes it as held after.
#define ASSERT_CAPABILITY(x) QLR_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the named lock.
#define RETURN_CAPABILITY(x) QLR_THREAD_ANNOTATION(lock_returned(x))
// The function is not analysed: for the rare body the analysis cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS QLR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace qlr {

// A std::mutex the analysis can follow. Lockable, so std::condition_variable_any waits on it.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its own lifetime, as std::lock_guard does.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace qlr
