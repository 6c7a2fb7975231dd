// write_all: bytes handed to the kernel with as few write calls as it takes. Used for the lines of
// output (so that lines written by several threads to one descriptor never interleave mid-line)
// and for the files the proxy writes (state files, L2 entry files).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "base/system_error.hpp"

namespace qlr {

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes. Returns the write's error
// when the descriptor cannot take it (a closed pipe, a full disk, ...); a write that takes nothing
// of a non-empty buffer would otherwise loop for ever, so it counts as an I/O error.
inline std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace qlr
