// The optional size bound of the L2 directory (--l2cache-max-bytes): which entry files to remove,
// when, and the walk of the directory that removes them.
//
// Every proxy process that shares the directory sweeps it on its own, without talking to the
// others. The entry files are split into kSweepGroups groups by the first character of their
// object key (with shard depth D >= 1, group g is every shard tree R/g?; with depth 0 the files in
// R whose name starts with g). A sweep handles one group: it lists the group's files, and when
// their total size exceeds the group's share of the bound (max_bytes / kSweepGroups) it removes
// the least recently used ones until the total is at or below the low-water mark (90 % of the
// share). Object keys are digests, so every group gets an even part of the entries. Two processes
// that sweep the same group at the same time list the same files, rank them the same way (by
// modification time, then name) and so pick the same victims: together they remove the excess
// once, not twice. Recency is the modification time: a store sets it, and a hit refreshes it at
// most once a minute (cache/l2_entry_file.hpp), so every process sees the same order; access times
// are unreliable on network mounts.
//
// The sweep also removes temporary files of writes that were cut off (".tmp-" names older than
// kTempMaxAge). It never follows a symbolic link, never enters a directory that is not a shard
// directory of the layout, and never removes anything but a regular file whose name is an entry
// name at its place in the layout or a temporary name of ours; a file whose modification time or
// identity changed since it was listed (a hit refreshed it, a writer replaced it) is left alone.
//
// plan_sweep, SweepSchedule and the name checks are pure (sans-I/O). sweep_group makes blocking
// POSIX calls and belongs on the pool for blocking work; it reports errors as values. Nothing here
// keeps state between calls apart from a SweepSchedule object, which is not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qlr {

inline constexpr unsigned kSweepGroups = 16;
// Temporary files older than this are leftovers of writes that were cut off.
inline constexpr std::chrono::minutes kTempMaxAge{10};
// A sweep trims a group to this fraction of its share (in percent).
inline constexpr std::uint64_t kLowWaterPercent = 90;

// The group of an object key (its first hexadecimal digit). REQUIRES: a non-empty key.
unsigned sweep_group_of(std::string_view objkey);
// max_bytes / kSweepGroups, at least 1.
std::uint64_t group_share(std::uint64_t max_bytes);
// 90 % of a share.
std::uint64_t low_water(std::uint64_t share);

// 64 lowercase hexadecimal characters: the name of an entry file.
bool is_entry_name(std::string_view name);
// ".tmp-" followed by an entry name and "-": the name of a temporary entry file; the object key
// is set to that entry name.
bool is_temp_name(std::string_view name, std::string_view* objkey = nullptr);

// One file found in a group.
struct SweptFile {
  std::string path;           // relative to the root, e.g. "ab/cd/{objkey}"
  std::uint64_t size = 0;     // bytes
  std::int64_t mtime_ns = 0;  // modification time, ns since the epoch
  bool temp = false;          // a temporary file rather than an entry
};

struct SweepPlan {
  std::vector<std::size_t>
      remove;  // indices into the listing: temporaries, then entries oldest first
  std::uint64_t entry_bytes = 0;        // total size of the entries listed
  std::uint64_t entry_bytes_after = 0;  // what stays once the plan is carried out
  std::size_t temps = 0;                // how many of `remove` are stale temporaries
};

// Which files a sweep of one group removes: every temporary file older than `temp_max_age` at
// `now_ns`; and, when the entries' total exceeds `share`, the least recently used entries (oldest
// modification time first, ties broken by path so that every process picks the same ones) until
// the total is at or below low_water(share). Temporaries younger than the age belong to writes in
// progress: neither removed nor counted.
SweepPlan plan_sweep(std::span<const SweptFile> files, std::uint64_t share, std::int64_t now_ns,
                     std::chrono::nanoseconds temp_max_age = kTempMaxAge);

// When to sweep which groups, for one process. Two reasons make a group due: this process has
// stored at least trigger_bytes() into it since its last sweep (the gap between the share and the
// low-water mark, so a group that a sweep left at the mark is swept again about when it reaches
// its share), or it is the next group of a slow round-robin over all groups (one every `period`),
// which catches what other processes wrote and stale temporaries. One sweep job takes every group
// that is due; after a job that took d, the next starts no sooner than d later, so a process
// spends at most half of one thread's time sweeping, however fast it writes (what it writes
// meanwhile is the slack above the bound).
class SweepSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  SweepSchedule(std::uint64_t max_bytes, Clock::duration period, unsigned first_group,
                Clock::time_point now);

  // A store of `bytes` into `group` succeeded. Returns true when this makes the group due by
  // bytes (the caller wakes the sweeper).
  bool note_stored(unsigned group, std::uint64_t bytes);
  // The groups to sweep at `now`: none before the previous job's rest is over; else every group
  // with bytes stored at or past the trigger, most first; else the round-robin group once its
  // time has come; else none.
  std::vector<unsigned> due(Clock::time_point now) const;
  // The earliest time at which due() may name a group, as things stand.
  Clock::time_point next_check() const;
  // A sweep of `groups` starts at `now`: their stored bytes count from 0 again; when the
  // round-robin group is among them (or its time has come), the round-robin moves on by one.
  void started(const std::vector<unsigned>& groups, Clock::time_point now);
  // The sweep job ended at `now` after running for `took`.
  void finished(Clock::time_point now, Clock::duration took);
  // When the round-robin group is due.
  Clock::time_point next_periodic() const { return next_periodic_; }
  std::uint64_t trigger_bytes() const { return trigger_; }

 private:
  std::uint64_t trigger_;
  Clock::duration period_;
  unsigned next_group_;
  Clock::time_point next_periodic_;
  Clock::time_point not_before_{};
  std::uint64_t stored_[kSweepGroups] = {};
};

struct SweepResult {
  std::error_code error;            // the first error that stopped the listing, if any
  std::size_t entries = 0;          // entry files listed
  std::uint64_t entry_bytes = 0;    // their total size
  std::size_t removed = 0;          // entry files removed
  std::uint64_t removed_bytes = 0;  // their total size
  std::size_t temps_removed = 0;    // stale temporary files removed
};

// Sweeps `group` of the directory `root` with shard depth `shard_depth` against `share` bytes at
// wall-clock time `now`: lists the group's files (no symbolic link followed, only shard
// directories entered), plans with plan_sweep, and removes what the plan names, each only if it
// is still the regular file that was listed with the same modification time. A directory that
// cannot be read ends the sweep with its error before anything is removed; a missing root is an
// empty group. Blocking.
SweepResult sweep_group(const std::filesystem::path& root, std::size_t shard_depth, unsigned group,
                        std::uint64_t share, std::chrono::system_clock::time_point now);

}  // namespace qlr
