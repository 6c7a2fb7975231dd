// A shared library for LD_PRELOAD that makes part of the file system hang, the way a hard-mounted
// NFS share whose server is gone or a stopped FUSE server does: opening a file for reading under
// a directory named "hang-here" (any path containing "/hang-here/") never returns. Opens that may
// create or write a file, and every other path, go on to the real calls, so a directory created
// and probed at start-up still works and only later reads get stuck. Under a directory named
// "hang-all" every open hangs, writes included: a mount that is already hung at start-up.
//
// Test-only. The calling thread blocks in pause() for good; signals it does not block interrupt
// the pause only to resume it. With QLR_HANG_RELEASE_FILE set to a path, a hanging open waits only
// until a file exists at that path and then goes on: a mount whose server comes back. With
// QLR_HANG_FILES_ONLY set, opens of directories (O_DIRECTORY) never hang: a mount on which reading
// files hangs while listing directories still answers. Built without sanitizer instrumentation:
// under AddressSanitizer the process needs ASAN_OPTIONS=verify_asan_link_order=0, since this
// library then comes first.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kMarker = "/hang-here/";
constexpr const char* kEverythingMarker = "/hang-all/";

bool hangs(const char* path, int flags) {
  if (path == nullptr) return false;
  if ((flags & O_DIRECTORY) != 0 && std::getenv("QLR_HANG_FILES_ONLY") != nullptr) return false;
  if (std::strstr(path, kEverythingMarker) != nullptr) return true;
  return (flags & O_ACCMODE) == O_RDONLY && (flags & O_CREAT) == 0 &&
         (flags & O_TMPFILE) != O_TMPFILE && std::strstr(path, kMarker) != nullptr;
}

void hang_if_marked(const char* path, int flags) {
  if (!hangs(path, flags)) return;
  const char* release = std::getenv("QLR_HANG_RELEASE_FILE");
  if (release == nullptr || *release == '\0') {
    for (;;) ::pause();
  }
  const struct timespec tick = {0, 10 * 1000 * 1000};
  while (::access(release, F_OK) != 0) ::nanosleep(&tick, nullptr);
}

template <class Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// The mode argument is there only when the flags may create a file.
bool takes_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takes_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  hang_if_marked(path, flags);
  static const OpenFn next = real<OpenFn>("open");
  return next(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takes_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  hang_if_marked(path, flags);
  static const OpenFn next = real<OpenFn>("open64");
  return next(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takes_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  hang_if_marked(path, flags);
  static const OpenatFn next = real<OpenatFn>("openat");
  return next(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takes_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  hang_if_marked(path, flags);
  static const OpenatFn next = real<OpenatFn>("openat64");
  return next(dirfd, path, flags, mode);
}

// The entry points of fortified builds.
int __open_2(const char* path, int flags) {
  hang_if_marked(path, flags);
  static const OpenFn next = real<OpenFn>("open");
  return next(path, flags);
}

int __open64_2(const char* path, int flags) {
  hang_if_marked(path, flags);
  static const OpenFn next = real<OpenFn>("open64");
  return next(path, flags);
}

}  // extern "C"
