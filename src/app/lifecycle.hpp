// Lifecycle files in the state directory: the instance lock and the files that tell the client
// library where a running proxy listens.
//
// State directory S holds
//   quarry-lane-relay.bind.lock  empty; an exclusive flock on it marks the one live instance
//   quarry-lane-relay.port       the bound TCP port, decimal ASCII, no sign, newline or leading 0
//   quarry-lane-relay.pid        the process id, same form
// The instance holding the lock owns the port and pid files: it writes them (atomically, by rename)
// once it is listening and removes them on the way out, whether the run ends in an orderly stop
// or in a failure (finish_run). The lock file itself is never removed;
// the lock goes away with the descriptor, so a crashed instance frees it too. An instance that
// ends without waiting for all its threads lets it go explicitly (BindLock::release): a thread held
// by a hung mount keeps the process, and so its descriptors, alive. Errors are the bare
// OS error codes; callers add the context. Functions here keep no state of their own and may be
// called from any thread; a BindLock object is not shared between threads.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace qlr {

inline constexpr std::string_view kBindLockFile = "quarry-lane-relay.bind.lock";
inline constexpr std::string_view kPortFile = "quarry-lane-relay.port";
inline constexpr std::string_view kPidFile = "quarry-lane-relay.pid";

enum class LockOutcome { Acquired, HeldElsewhere };

// The open, flock-ed lock file. Move-only; destroying it releases the lock (release()). The
// descriptor is close-on-exec, so child processes never inherit the lock.
class BindLock {
 public:
  BindLock(BindLock&& other) noexcept;
  BindLock& operator=(BindLock&& other) noexcept;
  BindLock(const BindLock&) = delete;
  BindLock& operator=(const BindLock&) = delete;
  ~BindLock();

  // Unlocks the file and closes the descriptor; the object then holds nothing, and calling this
  // again does nothing. Another instance can take the lock as soon as this returns, even while
  // this process goes on existing. Call only once the state files are removed (finish_run), so
  // that a successor never finds them.
  void release() noexcept;

 private:
  explicit BindLock(int fd) noexcept : fd_(fd) {}
  friend std::error_code acquire_bind_lock(const std::filesystem::path&, LockOutcome&,
                                           std::optional<BindLock>&);

  int fd_ = -1;
};

// Creates `state_dir` and its missing parents (mode 0777 less the umask), opens the lock file in
// it (created or truncated, mode 0666 less the umask) and takes an exclusive, non-blocking flock.
// On success returns {} and sets `outcome`: Acquired with `lock` engaged, or HeldElsewhere (another
// open of the file holds the lock, usually another live instance) with `lock` empty. On failure
// returns the OS error, leaves `outcome` alone and `lock` empty. No descriptor is left open except
// the one inside `lock`. Any lock `lock` held before the call is released first.
std::error_code acquire_bind_lock(const std::filesystem::path& state_dir, LockOutcome& outcome,
                                  std::optional<BindLock>& lock);

// Writes the port file, then the pid file (getpid()), each with write_atomic. Stops at the first
// error and returns it; a port file already written then stays. Call only while holding the lock.
std::error_code write_state(const std::filesystem::path& state_dir, std::uint16_t port);

// Removes the port file, then the pid file, ignoring failures (a file already gone included). The
// lock file stays. Call only while holding the lock, before releasing it.
void clear_state(const std::filesystem::path& state_dir) noexcept;

// Replaces the contents of `path` with `bytes` so that readers see the old file or the new one,
// never a partial one: an AtomicFile "{name}.tmp-{pid}-{n}" beside it, synced and renamed over
// `path`. A failure leaves no temporary file; a file left under such a name by an instance that
// crashed is never opened.
std::error_code write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The start-up error that an exception stands for, for the failures that arrive as exceptions
// rather than values (a thread that cannot be started, memory, ...): a std::system_error or any
// other std::exception gives its description, std::bad_alloc "out of memory", anything else
// "unexpected exception". REQUIRES: `e` is not null.
Error error_from_exception(const std::exception_ptr& e);

// Ends a run that held the bind lock on `state_dir`, however it ended: removes the state files
// (clear_state; they may be gone already), prints `result` with print_error on `err` when it is an
// error, and returns the exit status: 0 without an error, 1 with one. Call before releasing the
// lock, so that a successor never finds the files of its predecessor.
int finish_run(const std::filesystem::path& state_dir, const std::optional<Error>& result,
               std::ostream& err) noexcept;

}  // namespace qlr
