// write_all: one line of output, handed to the kernel with as few write calls as it takes, so
// that lines written by several threads to the same descriptor never interleave mid-line.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace qlr {

// Writes all of `text` to `fd`, retrying interrupted and partial writes. Returns false when the
// descriptor cannot take it (a closed pipe, a full disk, ...).
inline bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace qlr
