// Entry files on disk: the reader that loads one entry file of the shared L2 directory. (Entries
// are written by the tier's store task, cache/l2cache.cpp: encoded with encode_entry into an
// AtomicFile of its own, base/atomic_file.hpp, which is renamed into place; it never opens a file
// it did not create itself.)
//
// The directory is writable by every user of the mount, so whatever lies at an entry path is
// untrusted: it may be a symbolic link (to /dev/zero, say), a FIFO, a directory, a file whose size
// disagrees with the lengths it declares, or a file that another writer is changing. The reader
// refuses all of these without blocking and never reads more than the file held when it was
// opened.
//
// These functions make blocking POSIX calls and belong on the pool for blocking work; they report
// failures as values and never throw. They keep no state and may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cache/range_entry.hpp"

namespace qlr {

// What reading one entry path found. No error and no entry: something lies at the path but it is
// not an entry file (not a regular file, a symbolic link, or bytes decode_entry refuses).
struct EntryRead {
  std::error_code error;            // ENOENT when nothing lies at the path
  std::optional<RangeEntry> entry;  // set when the file holds a valid entry
};

// Reads the entry file at `path`:
//  1. opens it with O_NONBLOCK and O_NOFOLLOW, so neither a FIFO nor a symbolic link at the path
//     (entries are only ever made by renaming a regular file) can make it wait or lead elsewhere;
//  2. refuses anything but a regular file;
//  3. reads the head (at most kEntryHeadReadSize bytes, which always hold it) and checks its
//     lengths against the size the file had when opened, before the payload buffer is allocated;
//  4. reads exactly the payload into the entry's own buffer, so a hit costs no copy of ours.
// A file that is shorter than its size said by the time it is read (changed under us) is refused
// too. Errors: the open's or read's error code, or ENOMEM when the payload buffer cannot be had.
// With `refresh_recency`, a valid entry whose modification time is kRecencyRefreshEvery or more in
// the past gets the current time (futimens; a failure is ignored): the modification time is the
// recency that the size bound's sweep (l2_sweep.hpp) ranks entries by, and refreshing it at
// most once a minute keeps hits from writing to the mount on every read.
inline constexpr std::chrono::seconds kRecencyRefreshEvery{60};
EntryRead read_entry_file(const std::filesystem::path& path, bool refresh_recency = false);

}  // namespace qlr
