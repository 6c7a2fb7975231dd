// errno as a std::error_code, for the code that wraps POSIX calls (the state files, the atomically
// replaced file, the L2 entry files): one category for all of them, so that codes compare alike
// wherever they were made.
#pragma once

#include <cerrno>
#include <system_error>

namespace qlr {

inline std::error_code errno_code(int err) noexcept {
  return {err, std::system_category()};
}

// The calling thread's errno, read at once (before anything else can change it).
inline std::error_code last_error() noexcept {
  return errno_code(errno);
}

}  // namespace qlr
