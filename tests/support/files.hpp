// Small file-system probes shared by the tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

namespace qlr::test {

// The permission bits (with the special bits) of `path`, following symlinks; 0 when it is absent.
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets the process's file-creation mask for its scope (processes spawned meanwhile inherit it);
// the previous mask returns on destruction.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t previous_;
};

// The names of the entries of `dir`.
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

}  // namespace qlr::test
