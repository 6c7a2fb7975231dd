// The size bound of the L2 directory: which files a sweep picks (plan_sweep), when a process
// sweeps which group (SweepSchedule), the names it recognises, the walk that removes files from a
// real directory (never through a symbolic link, never anything but our own regular files, never
// a file that changed since it was listed), two sweepers at once removing the excess once, and
// the hit's refresh of an entry's modification time.
#include "cache/l2_sweep.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache/l2_entry.hpp"
#include "cache/l2_entry_file.hpp"
#include "support/files.hpp"

namespace qlr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kSecond = 1'000'000'000;

SweptFile entry(std::string path, std::uint64_t size, std::int64_t mtime_s) {
  return SweptFile{std::move(path), size, mtime_s * kSecond, false};
}
SweptFile temp(std::string path, std::uint64_t size, std::int64_t mtime_s) {
  return SweptFile{std::move(path), size, mtime_s * kSecond, true};
}

std::vector<std::string> removed_paths(const std::vector<SweptFile>& files, const SweepPlan& p) {
  std::vector<std::string> out;
  for (std::size_t i : p.remove) out.push_back(files[i].path);
  return out;
}

TEST(SweepPlan, PicksTheLeastRecentlyUsedDownToTheLowWaterMark) {
  struct Case {
    const char* name;
    std::vector<SweptFile> files;
    std::uint64_t share;
    std::vector<std::string> removed;
    std::uint64_t after;
  };
  const std::int64_t now = 100000;
  const Case cases[] = {
      {"under the share: nothing", {entry("a", 40, 1), entry("b", 50, 2)}, 100, {}, 90},
      {"exactly the share: nothing", {entry("a", 50, 1), entry("b", 50, 2)}, 100, {}, 100},
      {"over: the oldest until at or below 90",
       {entry("new", 30, 30), entry("old", 30, 10), entry("mid", 30, 20), entry("x", 11, 40)},
       100,
       {"old"},
       71},
      {"removes several when one is not enough",
       {entry("a", 40, 4), entry("b", 40, 3), entry("c", 40, 2), entry("d", 40, 1)},
       100,
       {"d", "c"},
       80},
      {"equal times: by path, the same in every process",
       {entry("z", 60, 5), entry("m", 60, 5), entry("a", 60, 5)},
       100,
       {"a", "m"},
       60},
      {"one entry larger than the share goes too", {entry("huge", 500, 9)}, 100, {"huge"}, 0},
      {"old temporaries go, young ones stay and are not counted",
       {temp(".tmp-old", 1000, now - 11 * 60), temp(".tmp-young", 1000, now - 60),
        entry("e", 50, 1)},
       100,
       {".tmp-old"},
       50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SweepPlan plan = plan_sweep(c.files, c.share, now * kSecond);
    EXPECT_EQ(removed_paths(c.files, plan), c.removed);
    EXPECT_EQ(plan.entry_bytes_after, c.after);
  }
}

TEST(SweepPlan, TwoSweepersOfOneListingPickTheSameFiles) {
  std::vector<SweptFile> files;
  for (int i = 0; i < 200; ++i) {
    std::string name = std::to_string(i);
    name.insert(0, 1, 'f');
    files.push_back(entry(std::move(name), 1000 + i, (i * 7919) % 97));
  }
  std::vector<SweptFile> reversed(files.rbegin(), files.rend());
  const SweepPlan a = plan_sweep(files, 100000, 0);
  const SweepPlan b = plan_sweep(reversed, 100000, 0);
  const auto pa = removed_paths(files, a);
  const auto pb = removed_paths(reversed, b);
  EXPECT_EQ(std::set<std::string>(pa.begin(), pa.end()),
            std::set<std::string>(pb.begin(), pb.end()));
  EXPECT_LE(a.entry_bytes_after, low_water(100000));
  EXPECT_GT(a.entry_bytes_after + 1199, low_water(100000)) << "no more than needed";
}

TEST(SweepNames, EntryAndTemporaryNames) {
  const std::string key = objkey("k");
  struct Case {
    std::string name;
    bool entry, temp;
  };
  const Case cases[] = {
      {key, true, false},
      {".tmp-" + key + "-12-0-0123456789abcdef", false, true},
      {".tmp-" + key + "-12-0", false, true},
      {".tmp-" + key, false, false},
      {key.substr(1), false, false},
      {key + "x", false, false},
      {std::string(64, 'A'), false, false},
      {".probe-12", false, false},
      {"ab", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_entry_name(c.name), c.entry);
    std::string_view k;
    EXPECT_EQ(is_temp_name(c.name, &k), c.temp);
    if (c.temp) {
      EXPECT_EQ(k, key);
    }
  }
  EXPECT_EQ(sweep_group_of("0abc"), 0u);
  EXPECT_EQ(sweep_group_of("fabc"), 15u);
  EXPECT_EQ(group_share(64 << 20), 4u << 20);
  EXPECT_EQ(low_water(1000), 900u);
  EXPECT_EQ(low_water(UINT64_MAX), UINT64_MAX / 100 * 90 + UINT64_MAX % 100 * 90 / 100);
}

TEST(SweepSchedule, StoredBytesTriggerAndTheRoundRobinCatchesTheRest) {
  using Clock = SweepSchedule::Clock;
  using Groups = std::vector<unsigned>;
  const Clock::time_point t0{};
  // Bound 1600: share 100, low water 90, trigger 10 bytes.
  SweepSchedule s(1600, 4s, 14, t0);
  EXPECT_EQ(s.trigger_bytes(), 10u);
  EXPECT_EQ(s.due(t0), Groups{});
  EXPECT_FALSE(s.note_stored(3, 9));
  EXPECT_EQ(s.due(t0 + 1s), Groups{});
  EXPECT_TRUE(s.note_stored(3, 1)) << "reaching the trigger wakes the sweeper";
  EXPECT_FALSE(s.note_stored(3, 5)) << "once";
  EXPECT_TRUE(s.note_stored(7, 20));
  EXPECT_EQ(s.next_check(), Clock::time_point{}) << "at once";
  EXPECT_EQ(s.due(t0 + 1s), (Groups{7, 3})) << "every triggered group, the most stored first";
  s.started({7, 3}, t0 + 1s);
  s.finished(t0 + 1s, 0s);
  EXPECT_EQ(s.due(t0 + 1s), Groups{});
  EXPECT_EQ(s.next_check(), t0 + 4s);
  EXPECT_EQ(s.due(t0 + 4s), Groups{14}) << "the round robin";
  s.started({14}, t0 + 4s);
  EXPECT_EQ(s.due(t0 + 7s), Groups{});
  EXPECT_EQ(s.due(t0 + 8s), Groups{15});
  s.started({15}, t0 + 8s);
  EXPECT_EQ(s.due(t0 + 12s), Groups{0}) << "wraps around";
  EXPECT_EQ(s.next_periodic(), t0 + 12s);
}

// After a sweep job that took d, the next one waits d: at most half the time goes to sweeping.
TEST(SweepSchedule, RestsAsLongAsTheLastSweepTook) {
  using Clock = SweepSchedule::Clock;
  using Groups = std::vector<unsigned>;
  const Clock::time_point t0{};
  SweepSchedule s(1600, 4s, 0, t0);
  s.note_stored(1, 10);
  ASSERT_EQ(s.due(t0), Groups{1});
  s.started({1}, t0);
  s.note_stored(2, 10);
  s.note_stored(5, 30);
  s.finished(t0 + 30ms, 30ms);
  EXPECT_EQ(s.due(t0 + 59ms), Groups{});
  EXPECT_EQ(s.next_check(), t0 + 60ms);
  EXPECT_EQ(s.due(t0 + 60ms), (Groups{5, 2})) << "what came meanwhile, in one job";
}

// A real directory for the walk.
class SweepDir : public ::testing::Test {
 protected:
  SweepDir() {
    std::string tmpl = (fs::temp_directory_path() / "qlr-sweep-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    base_ = tmpl;
    root_ = base_ / "l2";
    fs::create_directories(root_);
  }
  ~SweepDir() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // Writes `size` bytes at `path` with modification time `age` ago.
  static void put(const fs::path& path, std::size_t size, std::chrono::seconds age) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    set_age(path, age);
  }
  static void set_age(const fs::path& path, std::chrono::seconds age) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const struct timespec times[2] = {now, {now.tv_sec - age.count(), now.tv_nsec}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  // The entry path of key number `i` within group `group` (keys are searched for).
  fs::path entry_in_group(unsigned group, int& next, std::size_t depth = 2) {
    for (;;) {
      const std::string k = objkey("key" + std::to_string(next++));
      if (sweep_group_of(k) == group) return l2_path_for(root_, depth, k);
    }
  }
  std::uint64_t bytes_in_group(unsigned group) {
    std::uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.is_regular_file() && is_entry_name(e.path().filename().string()) &&
          sweep_group_of(e.path().filename().string()) == group) {
        total += e.file_size();
      }
    }
    return total;
  }

  fs::path base_;
  fs::path root_;
};

TEST_F(SweepDir, RemovesTheOldestEntriesOfTheGroupOnly) {
  int n = 0;
  std::vector<fs::path> g5;
  for (int i = 0; i < 10; ++i) {
    g5.push_back(entry_in_group(5, n));
    put(g5.back(), 100, std::chrono::seconds(1000 - i * 10));  // g5[0] oldest
  }
  std::vector<fs::path> g6;
  for (int i = 0; i < 10; ++i) {
    g6.push_back(entry_in_group(6, n));
    put(g6.back(), 100, std::chrono::seconds(5000));  // older than any of group 5
  }
  const SweepResult r = sweep_group(root_, 2, 5, 500, std::chrono::system_clock::now());
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.entries, 10u);
  EXPECT_EQ(r.entry_bytes, 1000u);
  EXPECT_EQ(r.removed, 6u) << "1000 bytes down to 450, the low-water mark of 500";
  EXPECT_EQ(r.removed_bytes, 600u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(fs::exists(g5[i]), i >= 6) << i;
  for (const fs::path& p : g6) EXPECT_TRUE(fs::exists(p)) << "another group is not touched";
}

TEST_F(SweepDir, DepthZeroAndDepthOne) {
  for (std::size_t depth : {0u, 1u}) {
    SCOPED_TRACE(depth);
    fs::remove_all(root_);
    fs::create_directories(root_);
    int n = 0;
    std::vector<fs::path> files;
    for (int i = 0; i < 4; ++i) {
      files.push_back(entry_in_group(9, n, depth));
      put(files.back(), 100, std::chrono::seconds(100 - i));
    }
    const SweepResult r = sweep_group(root_, depth, 9, 200, std::chrono::system_clock::now());
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.removed, 3u);
    EXPECT_TRUE(fs::exists(files[3]));
  }
}

// The directory is writable by everyone: nothing but our own regular files under our own names at
// their place in the layout is ever removed, and no symbolic link is followed.
TEST_F(SweepDir, RemovesNothingThatIsNotOurs) {
  int n = 0;
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  const fs::path victim_elsewhere = outside / objkey("elsewhere");
  put(victim_elsewhere, 1000, 100000s);

  // Group 2 holds only things that must stay, all old and large.
  const fs::path e1 = entry_in_group(2, n);
  fs::create_directories(e1.parent_path());
  // A symbolic link under an entry name, to a file outside.
  fs::create_symlink(victim_elsewhere, e1);
  // A shard directory that is a symbolic link to a directory outside holding an "entry".
  const fs::path e2 = entry_in_group(2, n);
  fs::create_directories(e2.parent_path().parent_path());
  const std::string k2 = e2.filename().string();
  fs::create_directories(outside / "linked");
  put(outside / "linked" / k2, 1000, 100000s);
  fs::create_symlink(outside / "linked", e2.parent_path());
  // A directory under an entry name.
  const fs::path e3 = entry_in_group(2, n);
  fs::create_directories(e3);
  // A FIFO under an entry name.
  const fs::path e4 = entry_in_group(2, n);
  fs::create_directories(e4.parent_path());
  ASSERT_EQ(::mkfifo(e4.c_str(), 0666), 0);
  // An entry name in the wrong shard directory, and a file with another name.
  const fs::path e5 = entry_in_group(2, n);
  const std::string k5 = e5.filename().string();
  const fs::path misplaced =
      root_ / k5.substr(0, 2) / (k5.substr(2, 2) == "ff" ? "fe" : "ff") / e5.filename();
  put(misplaced, 1000, 100000s);
  const fs::path foreign = e5.parent_path() / "notes.txt";
  put(foreign, 1000, 100000s);
  // An old temporary of another key placed in group 2's tree under a name of group 3.
  const std::string k3 = entry_in_group(3, n).filename().string();
  const fs::path foreign_temp = e5.parent_path() / (".tmp-" + k3 + "-1-0");
  put(foreign_temp, 1000, 100000s);

  const SweepResult r = sweep_group(root_, 2, 2, 1, std::chrono::system_clock::now());
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.removed, 0u);
  EXPECT_EQ(r.temps_removed, 0u);
  EXPECT_TRUE(fs::is_symlink(e1));
  EXPECT_TRUE(fs::exists(victim_elsewhere));
  EXPECT_TRUE(fs::exists(outside / "linked" / k2));
  EXPECT_TRUE(fs::is_directory(e3));
  EXPECT_TRUE(fs::is_fifo(e4));
  EXPECT_TRUE(fs::exists(misplaced));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(foreign_temp));
}

TEST_F(SweepDir, StaleTemporariesGoYoungOnesStay) {
  int n = 0;
  const fs::path e = entry_in_group(4, n);
  const std::string k = e.filename().string();
  const fs::path stale = e.parent_path() / (".tmp-" + k + "-7-0-0123456789abcdef");
  const fs::path young = e.parent_path() / (".tmp-" + k + "-7-1-0123456789abcdef");
  put(stale, 10, 11min);
  put(young, 10, 1min);
  put(e, 10, 1min);
  const SweepResult r = sweep_group(root_, 2, 4, 1 << 20, std::chrono::system_clock::now());
  EXPECT_EQ(r.temps_removed, 1u);
  EXPECT_EQ(r.removed, 0u);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(e));
}

TEST_F(SweepDir, MissingRootIsAnEmptyGroupAndAnUnreadableOneAnError) {
  const SweepResult missing =
      sweep_group(base_ / "none", 2, 0, 1, std::chrono::system_clock::now());
  EXPECT_FALSE(missing.error);
  EXPECT_EQ(missing.entries, 0u);
  put(base_ / "file", 1, 0s);
  const SweepResult not_dir =
      sweep_group(base_ / "file", 2, 0, 1, std::chrono::system_clock::now());
  EXPECT_EQ(not_dir.error, std::errc::not_a_directory);
}

// Two processes that sweep one group at the same moment remove its excess once between them, not
// once each: they rank the same files the same way.
TEST_F(SweepDir, TwoSweepersAtOnceRemoveTheExcessOnce) {
  constexpr int kFiles = 400;
  constexpr std::uint64_t kSize = 1000;
  constexpr std::uint64_t kShare = 200 * kSize;  // half of what is there
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(root_);
    int n = 0;
    for (int i = 0; i < kFiles; ++i) {
      put(entry_in_group(11, n), kSize, std::chrono::seconds(10000 - (i * 37) % 5000));
    }
    SweepResult a, b;
    const auto now = std::chrono::system_clock::now();
    std::thread ta([&] { a = sweep_group(root_, 2, 11, kShare, now); });
    std::thread tb([&] { b = sweep_group(root_, 2, 11, kShare, now); });
    ta.join();
    tb.join();
    const std::uint64_t left = bytes_in_group(11);
    EXPECT_LE(left, low_water(kShare));
    EXPECT_GE(left + kSize, low_water(kShare)) << "removed no more than the excess";
    EXPECT_EQ(a.removed_bytes + b.removed_bytes, kFiles * kSize - left);
  }
}

TEST_F(SweepDir, AHitRefreshesTheModificationTimeAtMostOnceAMinute) {
  const RangeEntry e{"text/plain", std::make_shared<const std::string>("payload"), 0, 7};
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool refresh;
    bool refreshed;
  };
  const Case cases[] = {
      {"older than a minute", 3600s, true, true},
      {"exactly a minute", 60s, true, true},
      {"younger than a minute", 30s, true, false},
      {"not asked to", 3600s, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = root_ / "entry";
    std::ofstream(p, std::ios::binary) << encode_entry(e);
    set_age(p, c.age);
    const auto before = fs::last_write_time(p);
    const EntryRead r = read_entry_file(p, c.refresh);
    ASSERT_TRUE(r.entry);
    const auto after = fs::last_write_time(p);
    if (c.refreshed) {
      EXPECT_GT(after - before, c.age - 5s);
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

}  // namespace
}  // namespace qlr
