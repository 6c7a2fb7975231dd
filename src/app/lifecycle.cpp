#include "app/lifecycle.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/system_error.hpp"

namespace qlr {
namespace {

// Creates `dir` and each missing parent, top down. mkdir is tried on every prefix rather than
// checked with stat first, so a directory created concurrently by someone else is simply accepted.
// Modes are left to the umask, as the client library expects of a directory it named.
std::error_code make_dirs_with_parents(const std::filesystem::path& dir) {
  // An empty path names no directory (mkdir("") fails the same way); without this the files
  // would land in the working directory.
  if (dir.empty()) return errno_code(ENOENT);
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part.empty()) continue;  // the trailing "" of "a/b/"
    if (::mkdir(prefix.c_str(), 0777) == 0) continue;
    const int mkdir_errno = errno;
    struct stat st {};
    if (mkdir_errno == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return errno_code(mkdir_errno);
  }
  return {};
}

int open_for_writing(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

BindLock::BindLock(BindLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

BindLock& BindLock::operator=(BindLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

BindLock::~BindLock() {
  release();
}

void BindLock::release() noexcept {
  if (fd_ < 0) return;
  // The flock belongs to the open file description, which a close frees only with its last
  // reference; the explicit unlock lets it go at once whatever else still refers to it.
  ::flock(fd_, LOCK_UN);
  ::close(std::exchange(fd_, -1));
}

std::error_code acquire_bind_lock(const std::filesystem::path& state_dir, LockOutcome& outcome,
                                  std::optional<BindLock>& lock) {
  lock.reset();
  if (auto ec = make_dirs_with_parents(state_dir)) return ec;
  const int fd = open_for_writing(state_dir / kBindLockFile);
  if (fd < 0) return last_error();
  // Owned from here on, so every return below closes it unless it is handed to `lock`.
  BindLock held(fd);
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      outcome = LockOutcome::HeldElsewhere;
      return {};
    }
    return last_error();
  }
  outcome = LockOutcome::Acquired;
  lock = std::move(held);
  return {};
}

std::error_code write_state(const std::filesystem::path& state_dir, std::uint16_t port) {
  if (auto ec = write_atomic(state_dir / kPortFile, std::to_string(port))) return ec;
  return write_atomic(state_dir / kPidFile, std::to_string(::getpid()));
}

void clear_state(const std::filesystem::path& state_dir) noexcept {
  // Best effort: a file left behind only points at a port nobody listens on, and the next
  // instance overwrites it. Building the paths allocates, hence the catch.
  try {
    ::unlink((state_dir / kPortFile).c_str());
    ::unlink((state_dir / kPidFile).c_str());
  } catch (...) {
  }
}

std::error_code write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  // "{name}.tmp-{pid}-{n}": the lock keeps other instances out of the directory; the pid keeps
  // a file left by an instance that crashed mid-write from being taken for ours.
  const std::string stem = path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-";
  int n = 0;
  std::expected<AtomicFile, std::error_code> file =
      AtomicFile::create(path.parent_path(), [&] { return stem + std::to_string(n++); });
  if (!file) return file.error();
  if (std::error_code ec = file->write(bytes)) return ec;
  return file->commit(path, AtomicFile::Sync::Yes);
}

Error error_from_exception(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return Error{"out of memory", {}};
  } catch (const std::exception& x) {
    return Error{x.what(), {}};
  } catch (...) {
    return Error{"unexpected exception", {}};
  }
}

int finish_run(const std::filesystem::path& state_dir, const std::optional<Error>& result,
               std::ostream& err) noexcept {
  clear_state(state_dir);
  if (!result) return 0;
  try {
    print_error(err, *result);
    err.flush();
  } catch (...) {
    // A stream that throws has nowhere left to report to; the status still tells.
  }
  return 1;
}

}  // namespace qlr
