// Clang's thread-safety annotations, and a mutex they understand. Under clang with
// -Wthread-safety the compiler checks that state marked GUARDED_BY(mu) is touched only with `mu`
// held; under other compilers the macros are empty.
#pragma once

#include <mutex>

#if defined(__clang__)
#define QLR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QLR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QLR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QLR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QLR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QLR_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) QLR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QLR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QLR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QLR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QLR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QLR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace qlr {

// std::mutex as a capability.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope.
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
