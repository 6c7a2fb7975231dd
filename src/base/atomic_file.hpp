// AtomicFile: a file that appears under its final name whole or not at all. The bytes go to a
// temporary file of our own in the final name's directory, created exclusively and without
// following a symbolic link (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0666 under the umask), so a file or
// link that another writer left under that name is never opened, truncated or written; `commit`
// renames it over the final name. A temporary file that was not committed is removed when the
// AtomicFile goes away, so a failed write leaves nothing behind.
//
// Both writers of the process use it: the state files (synced before the rename, so that after a
// crash the name never points at an empty file) and the L2 entry files (not synced: an entry lost
// in a crash is only a miss).
//
// Not thread-safe: one writer per object. The calls block on the file system; run them where
// blocking is allowed.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qlr {

class AtomicFile {
 public:
  // How many names `create` tries before it gives up.
  static constexpr int kNameAttempts = 8;

  enum class Sync { No, Yes };

  // Creates the temporary file in `dir` under the first name from `next_name` that is not taken
  // (EEXIST moves on to the next name, up to kNameAttempts names). On failure returns the last
  // error and creates nothing.
  static std::expected<AtomicFile, std::error_code> create(
      const std::filesystem::path& dir, const std::function<std::string()>& next_name);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Appends `bytes`. REQUIRES: not committed.
  std::error_code write(std::string_view bytes);

  // Closes the file (syncing it first with Sync::Yes) and renames it to `final_path`, replacing
  // what was there. On failure the temporary file is removed and the final name is left as it was.
  // REQUIRES: not committed; `final_path` in the directory given to `create`.
  std::error_code commit(const std::filesystem::path& final_path, Sync sync);

  // The temporary file's path (for a caller that sets its mode or owner before the commit).
  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  AtomicFile(int fd, std::filesystem::path temp) : fd_(fd), temp_(std::move(temp)) {}
  void discard() noexcept;

  int fd_ = -1;
  std::filesystem::path temp_;  // empty once committed or discarded
};

}  // namespace qlr
