#include "cache/l2_entry_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>

#include "base/system_error.hpp"
#include "cache/l2_entry.hpp"

namespace qlr {

namespace fs = std::filesystem;

namespace {

// Closes a descriptor when it goes out of scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Reads up to `n` bytes into `out` from the descriptor's current position; the count read (less
// than `n` only at the end of the file), or -1 with errno set.
ssize_t read_up_to(int fd, char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t k = ::read(fd, out + done, n - done);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return -1;
    if (k == 0) break;
    done += static_cast<std::size_t>(k);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

EntryRead read_entry_file(const fs::path& path, bool refresh_recency) {
  EntryRead r;
  // O_NOFOLLOW: a symbolic link at an entry path was never made by a writer of this directory,
  // and following it could open a device (whose open alone may do something) or an endless file.
  // O_NONBLOCK: a FIFO's open does not wait for a writer (its reads would not either, but it is
  // refused before any read).
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ELOOP) return r;  // a symbolic link where an entry belongs: not an entry
    r.error = last_error();
    return r;
  }
  FdCloser closer(fd);

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    r.error = last_error();
    return r;
  }
  if (!S_ISREG(st.st_mode) || st.st_size < 0) return r;
  // Everything below reads at most this many bytes, whatever the file declares or becomes.
  const auto size = static_cast<std::uint64_t>(st.st_size);

  // The decoders cap the content type so that the head always lies within this first read: a
  // file at least kEntryHeadReadSize long holds its whole head in it, and a shorter one is read
  // whole.
  std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(size, kEntryHeadReadSize)),
                   '\0');
  const ssize_t got = read_up_to(fd, head.data(), head.size());
  if (got < 0) {
    r.error = last_error();
    return r;
  }
  if (static_cast<std::size_t>(got) != head.size()) return r;  // shorter than it was at open

  // Checks every declared length against `size` before anything is allocated for the payload.
  // Short cannot come back (see above); like Invalid, it means the file is not an entry.
  EntryHead h;
  if (decode_entry_head(head, size, h) != EntryHeadStatus::Ok) return r;

  // The payload goes straight into the entry's buffer, which is never zero-filled first; its length
  // is what is left of the file's size after the head, so it is no larger than the file.
  auto payload = std::make_shared<std::string>();
  const std::size_t have = head.size() - static_cast<std::size_t>(h.payload_offset);
  ssize_t more = 0;
  int read_errno = 0;
  try {
    payload->resize_and_overwrite(static_cast<std::size_t>(h.payload_len),
                                  [&](char* out, std::size_t n) {
                                    std::copy_n(head.data() + h.payload_offset, have, out);
                                    more = read_up_to(fd, out + have, n - have);
                                    if (more < 0) read_errno = errno;
                                    return more < 0 ? 0 : have + static_cast<std::size_t>(more);
                                  });
  } catch (const std::bad_alloc&) {
    r.error = std::make_error_code(std::errc::not_enough_memory);
    return r;
  } catch (const std::length_error&) {
    r.error = std::make_error_code(std::errc::not_enough_memory);
    return r;
  }
  if (more < 0) {
    r.error = errno_code(read_errno);
    return r;
  }
  if (payload->size() != h.payload_len) return r;  // shorter than it was at open
  if (refresh_recency) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec - st.st_mtim.tv_sec >= kRecencyRefreshEvery.count()) {
      (void)::futimens(fd, nullptr);  // the current time; needs write permission, files are 0666
    }
  }
  r.entry = std::move(h.meta);
  r.entry->bytes = std::move(payload);
  return r;
}

}  // namespace qlr
