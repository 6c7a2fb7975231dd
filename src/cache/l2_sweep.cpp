/*
 * Keeps one group of cached entry files within its share of the size bound, and tracks when a
 * group is worth visiting. In a sweep, the group's files are first listed into SweptFile records,
 * plan_sweep then picks indices from that list without touching the disk, and each pick is checked
 * again just before it is unlinked. The root stays open throughout, so listing and removal work on
 * the same directory. SweepSchedule is separate bookkeeping: its owner asks due(), calls started()
 * before the job and finished() after it, and reports stores in between through note_stored().
 */
#include "cache/l2_sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/system_error.hpp"

namespace qlr {

namespace {

constexpr std::string_view kTempPrefix = ".tmp-";
constexpr std::size_t kObjkeyChars = 64;

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Needs a character that is_lower_hex accepts; 'b' gives 11.
unsigned hex_value(char c) {
  return c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(c - 'a' + 10);
}

bool is_shard_name(std::string_view name) {
  return name.size() == 2 && is_lower_hex(name[0]) && is_lower_hex(name[1]);
}

// Keeps the nanoseconds, because remove_listed compares this value for equality to notice a
// refreshed file.
std::int64_t mtime_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// A directory stream opened below a parent descriptor without following a symbolic link.
class DirStream {
 public:
  // Opens `name` below `parent` (or the path `name` when parent is AT_FDCWD).
  DirStream(int parent, const char* name, int extra_flags) {
    // O_DIRECTORY makes the open fail on anything but a directory. Shard directories are opened
    // with O_NOFOLLOW as the extra flag; the root is opened with none, so the root itself may be a
    // symbolic link.
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
    if (fd < 0) {
      error_ = last_error();
      return;
    }
    // On success the stream owns the descriptor and closedir releases it; on failure it is still
    // ours to close, after errno has been saved.
    dir_ = ::fdopendir(fd);
    if (dir_ == nullptr) {
      error_ = last_error();
      ::close(fd);
    }
  }
  ~DirStream() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  // A copy would close the same stream twice.
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;

  bool ok() const { return dir_ != nullptr; }
  std::error_code error() const { return error_; }
  // Needs ok(). The descriptor still belongs to the stream, so callers must not close it.
  int fd() const { return ::dirfd(dir_); }
  // The next name (neither "." nor ".."), or none at the end or on an error (see error()).
  const char* next() {
    for (;;) {
      // readdir returns null both at the end and on an error; only an errno cleared beforehand
      // tells the two apart.
      errno = 0;
      const dirent* e = ::readdir(dir_);
      if (e == nullptr) {
        if (errno != 0) error_ = last_error();
        return nullptr;
      }
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      // The name lives in the stream's buffer and is good only until the next call on this stream.
      // Recursing into a subdirectory reads a different stream and leaves it intact.
      return e->d_name;
    }
  }

 private:
  DIR* dir_ = nullptr;
  std::error_code error_;
};

struct Walk {
  std::size_t depth;
  unsigned group;
  std::vector<SweptFile>& out;
};

// A subdirectory that is not a directory (any more), is a symbolic link or is gone is simply not
// part of the layout; anything else stops the listing.
bool skippable(std::error_code ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::too_many_symbolic_link_levels;
}

// Lists the files of `dir` (at `level` shard levels below the root, reached through `rel`, whose
// shard names spell `prefix`).
std::error_code list_level(DirStream& dir, const Walk& w, std::size_t level, const std::string& rel,
                           const std::string& prefix) {
  while (const char* raw = dir.next()) {
    const std::string_view name = raw;
    // Above the last shard level only directories matter and stray files are ignored. With depth
    // 2, "ab" is entered at level 0 and "cd" at level 1, and files are collected at level 2.
    if (level < w.depth) {
      if (!is_shard_name(name)) continue;
      // The first digit of the top shard settles the group, so a sweep of group 10 opens only "a0"
      // to "af".
      if (level == 0 && hex_value(name[0]) != w.group) continue;
      DirStream sub(dir.fd(), raw, O_NOFOLLOW);
      if (!sub.ok()) {
        if (skippable(sub.error())) continue;
        return sub.error();
      }
      std::string sub_rel = rel;
      sub_rel.append(name).push_back('/');
      if (std::error_code ec = list_level(sub, w, level + 1, sub_rel, prefix + std::string(name))) {
        return ec;
      }
      continue;
    }
    std::string_view key;
    bool temp = false;
    if (is_entry_name(name)) {
      key = name;
    } else if (is_temp_name(name, &key)) {
      temp = true;
    } else {
      continue;
    }
    // Only names that belong at this place of the layout: the shard directories spell the start
    // of the key, and the key's group is the one being swept.
    if (!key.starts_with(prefix) || hex_value(key[0]) != w.group) continue;
    struct stat st {};
    if (::fstatat(dir.fd(), raw, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    // A symbolic link is reported as itself here and so is dropped. The sign check comes before
    // the cast, which would turn a negative size into a huge one.
    if (!S_ISREG(st.st_mode) || st.st_size < 0) continue;
    w.out.push_back(SweptFile{rel + std::string(name), static_cast<std::uint64_t>(st.st_size),
                              mtime_of(st), temp});
  }
  // Empty when the stream simply ended; a read error goes up through every level and stops the
  // listing.
  return dir.error();
}

// Removes the file at `rel` (below the root descriptor) when it is still a regular file with the
// size and modification time it was listed with. Every directory on the way is opened without
// following a symbolic link, so the removal cannot be steered out of the tree.
bool remove_listed(int root_fd, const SweptFile& f) {
  std::string_view rest = f.path;
  std::vector<int> opened;
  int at = root_fd;
  bool removed = false;
  for (;;) {
    // For "ab/cd/{objkey}" this opens "ab", then "cd" below it, and leaves the file name in
    // `rest`.
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    const std::string part(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    const int fd = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      at = -1;
      break;
    }
    opened.push_back(fd);
    at = fd;
  }
  if (at >= 0) {
    const std::string name(rest);
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) == f.size && mtime_of(st) == f.mtime_ns) {
      removed = ::unlinkat(at, name.c_str(), 0) == 0;
    }
  }
  // Closes only what was opened here; the root descriptor belongs to the caller.
  for (int fd : opened) ::close(fd);
  return removed;
}

}  // namespace

unsigned sweep_group_of(std::string_view objkey) {
  return !objkey.empty() && is_lower_hex(objkey[0]) ? hex_value(objkey[0]) : 0;
}

std::uint64_t group_share(std::uint64_t max_bytes) {
  return std::max<std::uint64_t>(1, max_bytes / kSweepGroups);
}

// Dividing first keeps the products small. A share of 250 gives 2 * 90 + 50 * 90 / 100 = 225; a
// share of 1 gives 0.
std::uint64_t low_water(std::uint64_t share) {
  // share * 90 / 100 without overflow for any share.
  return share / 100 * kLowWaterPercent + share % 100 * kLowWaterPercent / 100;
}

bool is_entry_name(std::string_view name) {
  return name.size() == kObjkeyChars && std::all_of(name.begin(), name.end(), is_lower_hex);
}

bool is_temp_name(std::string_view name, std::string_view* objkey) {
  if (!name.starts_with(kTempPrefix)) return false;
  const std::string_view rest = name.substr(kTempPrefix.size());
  // The length test must come first, since it makes the index valid. The key handed back is a view
  // into `name` and lives no longer than it.
  if (rest.size() <= kObjkeyChars || rest[kObjkeyChars] != '-') return false;
  const std::string_view key = rest.substr(0, kObjkeyChars);
  if (!is_entry_name(key)) return false;
  if (objkey) *objkey = key;
  return true;
}

SweepPlan plan_sweep(std::span<const SweptFile> files, std::uint64_t share, std::int64_t now_ns,
                     std::chrono::nanoseconds temp_max_age) {
  SweepPlan plan;
  std::vector<std::size_t> entries;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const SweptFile& f = files[i];
    if (f.temp) {
      // A file exactly at the age limit stays, and so does one dated in the future, whose age is
      // negative.
      if (now_ns - f.mtime_ns > temp_max_age.count()) {
        plan.remove.push_back(i);
        ++plan.temps;
      }
      continue;
    }
    entries.push_back(i);
    plan.entry_bytes += f.size;
  }
  plan.entry_bytes_after = plan.entry_bytes;
  if (plan.entry_bytes <= share) return plan;

  std::sort(entries.begin(), entries.end(), [&](std::size_t a, std::size_t b) {
    if (files[a].mtime_ns != files[b].mtime_ns) return files[a].mtime_ns < files[b].mtime_ns;
    return files[a].path < files[b].path;
  });
  const std::uint64_t target = low_water(share);
  for (std::size_t i : entries) {
    // With a share of 1000 and entries of 400, 400 and 300, oldest first, the total of 1100 is
    // over and the target is 900. Removing the first leaves 700, and the loop stops.
    if (plan.entry_bytes_after <= target) break;
    plan.remove.push_back(i);
    plan.entry_bytes_after -= files[i].size;
  }
  return plan;
}

// For a bound of 16000 the share is 1000 and the mark 900, so 100 stored bytes make a group due.
// The first round-robin visit comes one period after construction.
SweepSchedule::SweepSchedule(std::uint64_t max_bytes, Clock::duration period, unsigned first_group,
                             Clock::time_point now)
    : trigger_(
          std::max<std::uint64_t>(1, group_share(max_bytes) - low_water(group_share(max_bytes)))),
      period_(period),
      next_group_(first_group % kSweepGroups),
      next_periodic_(now + period) {}

// True only for the store that crosses the trigger, so the sweeper is woken once: with a trigger
// of 100, three stores of 60 return false, true, false. The sum sticks at the maximum, as wrapping
// round would make a due group look idle.
bool SweepSchedule::note_stored(unsigned group, std::uint64_t bytes) {
  std::uint64_t& s = stored_[group % kSweepGroups];
  const bool was_due = s >= trigger_;
  s = bytes > UINT64_MAX - s ? UINT64_MAX : s + bytes;
  return !was_due && s >= trigger_;
}

std::vector<unsigned> SweepSchedule::due(Clock::time_point now) const {
  std::vector<unsigned> groups;
  if (now < not_before_) return groups;
  for (unsigned g = 0; g < kSweepGroups; ++g) {
    if (stored_[g] >= trigger_) groups.push_back(g);
  }
  // Stable, so groups with equal bytes stay in ascending order.
  std::stable_sort(groups.begin(), groups.end(),
                   [this](unsigned a, unsigned b) { return stored_[a] > stored_[b]; });
  if (groups.empty() && now >= next_periodic_) groups.push_back(next_group_);
  return groups;
}

// Must agree with due(), or the sweeper would wake for nothing or sleep too long: a group over the
// trigger waits only for the rest to end, the round-robin visit for both times.
SweepSchedule::Clock::time_point SweepSchedule::next_check() const {
  for (unsigned g = 0; g < kSweepGroups; ++g) {
    if (stored_[g] >= trigger_) return not_before_;
  }
  return std::max(next_periodic_, not_before_);
}

void SweepSchedule::started(const std::vector<unsigned>& groups, Clock::time_point now) {
  bool round_robin = now >= next_periodic_;
  for (unsigned g : groups) {
    // Cleared at the start, so bytes stored while the job runs count towards the next sweep.
    stored_[g % kSweepGroups] = 0;
    // A sweep triggered by bytes also serves as the round-robin visit of that group.
    round_robin = round_robin || g % kSweepGroups == next_group_;
  }
  if (round_robin) {
    next_group_ = (next_group_ + 1) % kSweepGroups;
    next_periodic_ = now + period_;
  }
}

void SweepSchedule::finished(Clock::time_point now, Clock::duration took) {
  not_before_ = now + std::max(took, Clock::duration::zero());
}

SweepResult sweep_group(const std::filesystem::path& root, std::size_t shard_depth, unsigned group,
                        std::uint64_t share, std::chrono::system_clock::time_point now) {
  SweepResult result;
  group %= kSweepGroups;
  DirStream top(AT_FDCWD, root.c_str(), 0);
  if (!top.ok()) {
    if (top.error() != std::errc::no_such_file_or_directory) result.error = top.error();
    return result;
  }
  std::vector<SweptFile> files;
  const Walk walk{shard_depth, group, files};
  // Nothing is removed after a failed listing, because a partial total would not show how far the
  // group is over its share.
  if (std::error_code ec = list_level(top, walk, 0, "", "")) {
    result.error = ec;
    return result;
  }
  const std::int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const SweepPlan plan = plan_sweep(files, share, now_ns);
  result.entries = static_cast<std::size_t>(
      std::count_if(files.begin(), files.end(), [](const SweptFile& f) { return !f.temp; }));
  result.entry_bytes = plan.entry_bytes;
  for (std::size_t i : plan.remove) {
    const SweptFile& f = files[i];
    // A file that changed or vanished is passed over and not counted, and no other victim replaces
    // it, so the group can stay above the mark until a later sweep.
    if (!remove_listed(top.fd(), f)) continue;
    if (f.temp) {
      ++result.temps_removed;
    } else {
      ++result.removed;
      result.removed_bytes += f.size;
    }
  }
  return result;
}

}  // namespace qlr
