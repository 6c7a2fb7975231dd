// The L2 tier on a mount that fails, through the real binary against the fake S3: a mount that
// stops answering (open() hangs, under a preloaded library) and one whose directory starts failing
// with I/O errors are marked down after a run of failures, reads then skip the tier at once
// (counted as L2 errors) and stores with them, one WARN line says so, and a probe brings the tier
// back once the mount answers again, after which entries are served from it. Corrupt entry files
// never take it down. Jobs stuck on the mount never keep the probe from running. And the size
// bound: a directory written far past --l2cache-max-bytes is swept back under it, keeping the
// entries used last, and stale temporary files go with the sweep.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cache/l2_entry.hpp"
#include "cache/l2_sweep.hpp"
#include "support/curl_client.hpp"
#include "support/fake_s3.hpp"
#include "support/hang_open.hpp"
#include "support/proxy_process.hpp"
#include "support/wait.hpp"

namespace qlr::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint64_t kObjectSize = 1 << 20;
constexpr std::uint64_t kExtent = 65536;
constexpr const char* kDown = " is not answering (";
constexpr const char* kUp = " answers again;";

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The head-extent key of entry number `i`: 64 KiB at the start of the object.
std::string key_of(int i) {
  std::string key = std::to_string(i);
  key.insert(0, 1, 'k');
  key.append("@0-").append(std::to_string(kExtent - 1));
  return key;
}

class L2Health : public ::testing::Test {
 protected:
  void SetUp() override { s3_.put_generated_object("/b/obj", kObjectSize); }

  std::unique_ptr<ProxyProcess> start(std::vector<std::string> args,
                                      std::vector<std::string> env = {}) {
    env.push_back("SSL_CERT_FILE=" + s3_.ca_file());
    auto proxy =
        std::make_unique<ProxyProcess>(dir_.path() / "state", std::move(args), std::move(env));
    if (!proxy->wait_ready()) throw std::runtime_error("proxy did not start: " + proxy->err());
    return proxy;
  }

  // An R1 read of entry `i`. Inside the extent, a miss looks the extent up twice (the rule's
  // lookup, then the fill's); open-ended, once.
  HttpReply read(const ProxyProcess& proxy, int i, bool open_ended = false) {
    return CurlClient().get(proxy.url("/"), {"x-upstream-url: " + s3_.url("/b/obj"),
                                             open_ended ? "range: bytes=0-" : "range: bytes=0-99",
                                             "x-l2-cache-range: " + key_of(i)});
  }
  static void expect_good(const HttpReply& r) {
    EXPECT_EQ(r.status, 206);
    EXPECT_TRUE(matches_pattern(0, r.body));
  }

  static json stats(const ProxyProcess& proxy) {
    return json::parse(CurlClient().get(proxy.url("/stats")).body);
  }

  // Puts a valid entry file for entry `i` under `root`, as another process would have.
  static void plant_entry(const fs::path& root, int i) {
    std::string bytes(kExtent, '\0');
    for (std::uint64_t b = 0; b < kExtent; ++b) bytes[b] = pattern_byte(b);
    const RangeEntry e{"application/octet-stream",
                       std::make_shared<const std::string>(std::move(bytes)), 0, kObjectSize};
    const fs::path p = l2_path_for(root, 2, objkey(key_of(i)));
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << encode_entry(e);
  }

  FakeS3 s3_;
  TempDir dir_;
};

// The mount stops answering: every open for reading under it hangs until the test releases it.
TEST_F(L2Health, HungMountIsSkippedAtOnceAndServesAgainOnceItAnswers) {
  const fs::path root = dir_.path() / "hang-here";
  const fs::path release = dir_.path() / "release";
  plant_entry(root, 99);  // written by another process before the mount hung
  std::unique_ptr<ProxyProcess> proxy =
      start({"--l2cache-dir", root.string(), "--l2cache-timeout-ms", "2000"},
            hang_open_env({"QLR_HANG_RELEASE_FILE=" + release.string()}));

  // Two lookups run into the deadline, then a third: the tier is marked down.
  expect_good(read(*proxy, 1));
  EXPECT_EQ(occurrences(proxy->err(), kDown), 0u) << "two failures are not a run";
  expect_good(read(*proxy, 2));
  ASSERT_TRUE(eventually([&] { return occurrences(proxy->err(), kDown) == 1; })) << proxy->err();
  // The first fill's store went through (creating files does not hang here); the second one's
  // found the tier down.
  ASSERT_TRUE(eventually([&] {
    const json s = stats(*proxy);
    return s["l2cache_stores_ok_total"] == 1 && s["l2cache_stores_failed_total"] == 1;
  })) << stats(*proxy).dump();
  const json before = stats(*proxy);

  // From now on a read does not wait for the mount: far less than one deadline for all of them.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 3; i < 8; ++i) expect_good(read(*proxy, i));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms) << "reads waited for the hung mount";
  EXPECT_TRUE(eventually([&] { return stats(*proxy)["l2cache_stores_failed_total"] == 6; }))
      << "stores skip the tier too";
  const json after = stats(*proxy);
  EXPECT_EQ(after["l2cache_errors_total"], before["l2cache_errors_total"].get<int>() + 10)
      << "both lookups of each read count an L2 error";
  EXPECT_EQ(after["l2cache_misses_total"], before["l2cache_misses_total"]);
  EXPECT_EQ(occurrences(proxy->err(), kDown), 1u) << "one line, not one per read";

  // The server comes back: stuck opens return, and the next probe (at most ~3 s after going down
  // here) brings the tier back; the entry planted before is then served from the directory.
  std::ofstream(release) << "";
  ASSERT_TRUE(eventually([&] { return occurrences(proxy->err(), kUp) == 1; }, 20s)) << proxy->err();
  expect_good(read(*proxy, 99));
  EXPECT_EQ(stats(*proxy)["l2cache_hits_total"], 1);
  EXPECT_EQ(occurrences(proxy->err(), kDown), 1u);
  EXPECT_EQ(occurrences(proxy->err(), kUp), 1u);
  proxy->signal(SIGTERM);
  EXPECT_EQ(proxy->wait_exit(20s), 0);
}

// The directory starts failing with I/O errors, and recovers. Replacing the root by a file works
// for every user; taking its permissions away only for one that is not root (root is not denied).
TEST_F(L2Health, FailingDirectoryIsMarkedDownAndBackWhenItRecovers) {
  struct Method {
    const char* name;
    bool needs_non_root;
    void (*fail)(const fs::path& root);
    void (*recover)(const fs::path& root);
  };
  const Method methods[] = {
      {"root replaced by a file", false,
       [](const fs::path& root) {
         fs::rename(root, fs::path(root.string() + ".saved"));
         std::ofstream(root) << "not a directory";
       },
       [](const fs::path& root) {
         fs::remove(root);
         fs::rename(fs::path(root.string() + ".saved"), root);
       }},
      {"root without permissions", true,
       [](const fs::path& root) { fs::permissions(root, fs::perms::none); },
       [](const fs::path& root) { fs::permissions(root, fs::perms::all); }},
  };
  int run = 0;
  for (const Method& m : methods) {
    SCOPED_TRACE(m.name);
    if (m.needs_non_root && ::geteuid() == 0) continue;
    const fs::path root = dir_.path() / ("l2-" + std::to_string(run++));
    plant_entry(root, 99);
    std::unique_ptr<ProxyProcess> proxy = start({"--l2cache-dir", root.string()});
    expect_good(read(*proxy, 1));  // two misses: the file system answers

    m.fail(root);
    expect_good(read(*proxy, 2));  // two errors
    EXPECT_EQ(occurrences(proxy->err(), kDown), 0u);
    expect_good(read(*proxy, 3));  // the third marks it down
    ASSERT_EQ(occurrences(proxy->err(), kDown), 1u) << proxy->err();
    expect_good(read(*proxy, 4));
    json s = stats(*proxy);
    EXPECT_EQ(s["l2cache_errors_total"], 6);
    EXPECT_EQ(s["l2cache_misses_total"], 2);

    m.recover(root);
    ASSERT_TRUE(eventually([&] { return occurrences(proxy->err(), kUp) == 1; }, 20s))
        << proxy->err();
    expect_good(read(*proxy, 99));
    s = stats(*proxy);
    EXPECT_EQ(s["l2cache_hits_total"], 1);
    EXPECT_EQ(occurrences(proxy->err(), kDown), 1u);
    proxy->signal(SIGTERM);
    EXPECT_EQ(proxy->wait_exit(20s), 0);
  }
}

// A file that is not a valid entry says nothing about the mount: any number of them in a row
// leaves the tier in service.
TEST_F(L2Health, CorruptEntriesNeverMarkItDown) {
  const fs::path root = dir_.path() / "l2";
  for (int i = 0; i < 5; ++i) {
    const fs::path p = l2_path_for(root, 2, objkey(key_of(i)));
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "not an entry";
  }
  plant_entry(root, 99);
  std::unique_ptr<ProxyProcess> proxy = start({"--l2cache-dir", root.string()});
  for (int i = 0; i < 5; ++i) expect_good(read(*proxy, i, /*open_ended=*/true));
  expect_good(read(*proxy, 99));
  const json s = stats(*proxy);
  EXPECT_EQ(s["l2cache_errors_total"], 5);
  EXPECT_EQ(s["l2cache_hits_total"], 1);
  EXPECT_EQ(occurrences(proxy->err(), kDown), 0u) << proxy->err();
}

// Neither does a corrupt file end a run of failures: failing, corrupt, failing, corrupt, failing
// marks the tier down.
TEST_F(L2Health, CorruptEntriesDoNotEndARunOfFailures) {
  const fs::path root = dir_.path() / "l2";
  // Three keys in one top-level shard, which is made a regular file: reading them fails (ENOTDIR).
  const std::string shard = objkey(key_of(100)).substr(0, 2);
  std::vector<int> failing = {100};
  for (int i = 101; failing.size() < 3; ++i) {
    if (objkey(key_of(i)).starts_with(shard)) failing.push_back(i);
  }
  fs::create_directories(root);
  std::ofstream(root / shard) << "not a directory";
  std::vector<int> corrupt;
  for (int i = 0; corrupt.size() < 2; ++i) {
    if (objkey(key_of(i)).starts_with(shard)) continue;
    const fs::path p = l2_path_for(root, 2, objkey(key_of(i)));
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "not an entry";
    corrupt.push_back(i);
  }
  std::unique_ptr<ProxyProcess> proxy = start({"--l2cache-dir", root.string()});
  for (int i : {failing[0], corrupt[0], failing[1], corrupt[1]}) {
    expect_good(read(*proxy, i, /*open_ended=*/true));
  }
  EXPECT_EQ(occurrences(proxy->err(), kDown), 0u) << proxy->err();
  expect_good(read(*proxy, failing[2], /*open_ended=*/true));
  EXPECT_EQ(occurrences(proxy->err(), kDown), 1u) << proxy->err();
  EXPECT_EQ(stats(*proxy)["l2cache_errors_total"], 5);
}

// Reading files hangs for good while listing directories still answers. Many reads get stuck at
// once, more than a small pool for blocking work has threads; the probe must still get a thread
// of its own, find the directory answering and bring the tier back.
TEST_F(L2Health, JobsStuckOnTheMountNeverKeepTheProbeFromRunning) {
  const fs::path root = dir_.path() / "hang-here";
  std::unique_ptr<ProxyProcess> proxy =
      start({"--l2cache-dir", root.string()}, hang_open_env({"QLR_HANG_FILES_ONLY=1"}));
  constexpr int kReads = 24;
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < kReads; ++i) {
    replies.push_back(std::async(std::launch::async, [&, i] { return read(*proxy, i, true); }));
  }
  for (auto& r : replies) expect_good(r.get());
  ASSERT_TRUE(eventually([&] { return occurrences(proxy->err(), kDown) >= 1; })) << proxy->err();
  EXPECT_TRUE(eventually([&] { return occurrences(proxy->err(), kUp) >= 1; }, 15s))
      << "the probe never ran: " << proxy->err();
  proxy->signal(SIGTERM);
  EXPECT_EQ(proxy->wait_exit(20s), 0);
}

// Entry files and their total size in `root`.
std::pair<std::size_t, std::uint64_t> entries_in(const fs::path& root) {
  std::size_t n = 0;
  std::uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && is_entry_name(e.path().filename().string())) {
      ++n;
      bytes += e.file_size();
    }
  }
  return {n, bytes};
}

TEST_F(L2Health, SizeBoundKeepsTheDirectoryUnderItAndTheRecentEntries) {
  const fs::path root = dir_.path() / "l2";
  constexpr std::uint64_t kBound = 16 * 4 * (kExtent + 100);  // about four entries a group
  // A leftover of a write cut off long ago, in the group of the first entry.
  const std::string k0 = objkey(key_of(0));
  const fs::path stale = l2_path_for(root, 2, k0).parent_path() / (".tmp-" + k0 + "-1-0");
  fs::create_directories(stale.parent_path());
  std::ofstream(stale) << "cut off";
  fs::last_write_time(stale, fs::file_time_type::clock::now() - 1h);

  std::unique_ptr<ProxyProcess> proxy =
      start({"--l2cache-dir", root.string(), "--l2cache-max-bytes", std::to_string(kBound)});
  EXPECT_TRUE(eventually([&] {
    return proxy->err().find(", max_bytes " + std::to_string(kBound) + "\n") != std::string::npos;
  })) << proxy->err();
  constexpr int kEntries = 320;  // five times the bound
  for (int i = 0; i < kEntries; ++i) expect_good(read(*proxy, i, true));
  ASSERT_TRUE(eventually([&] { return stats(*proxy)["l2cache_stores_ok_total"] == kEntries; }));

  // Every group is swept after its last store: each ends at or below its share.
  EXPECT_TRUE(eventually([&] { return entries_in(root).second <= kBound; }))
      << entries_in(root).second;
  const auto [n, bytes] = entries_in(root);
  EXPECT_GE(bytes, kBound / 2) << "the sweep removes only the excess";
  EXPECT_GT(n, 16u);
  EXPECT_TRUE(fs::exists(l2_path_for(root, 2, objkey(key_of(kEntries - 1)))))
      << "the entry stored last is kept";
  EXPECT_FALSE(fs::exists(stale)) << "the stale temporary file is removed";
  proxy->signal(SIGTERM);
  EXPECT_EQ(proxy->wait_exit(20s), 0);
}

TEST(L2HealthCli, MaxBytesOption) {
  const RunResult help = run_binary({"run-foreground", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--l2cache-max-bytes"), std::string::npos) << help.out;
  TempDir dir;
  for (const char* bad : {"-1", "64MiB", "0x10"}) {
    SCOPED_TRACE(bad);
    const RunResult r = run_binary(
        {"run-foreground", "--state-dir", (dir.path() / "s").string(), "--l2cache-max-bytes", bad});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("--l2cache-max-bytes"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace qlr::test
