#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/system_error.hpp"
#include "base/write_all.hpp"

namespace qlr {
std::expected<AtomicFile, std::error_code> AtomicFile::create(
    const std::filesystem::path& dir, const std::function<std::string()>& next_name) {
  std::error_code last = std::make_error_code(std::errc::file_exists);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::filesystem::path candidate = dir / next_name();
    const int fd =
        ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return AtomicFile(fd, std::move(candidate));
    last = last_error();
    if (errno != EEXIST) break;
  }
  return std::unexpected(last);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), temp_(std::exchange(other.temp_, {})) {}

AtomicFile::~AtomicFile() {
  discard();
}

void AtomicFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());  // ours: create made it
  temp_.clear();
}

std::error_code AtomicFile::write(std::string_view bytes) {
  return write_all(fd_, bytes);
}

std::error_code AtomicFile::commit(const std::filesystem::path& final_path, Sync sync) {
  std::error_code ec;
  if (sync == Sync::Yes && ::fsync(fd_) != 0) ec = last_error();
  // close(2) must not be retried on EINTR (the descriptor is gone either way on Linux); any other
  // failure of it means the data may not have been written.
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0 && !ec && errno != EINTR) ec = last_error();
  if (!ec && ::rename(temp_.c_str(), final_path.c_str()) != 0) ec = last_error();
  if (ec) {
    discard();
    return ec;
  }
  temp_.clear();
  return {};
}

}  // namespace qlr
