// L2Cache and the two-tier RangeCache operations in process, over an io_context thread and a
// thread pool for blocking work: the permit limits (a lookup or store that finds none gives up at
// once), the one-time store warning, a store and lookup round trip, promotion into a memory tier
// of capacity 0, removals that count nothing, and what the shared directory may hold that is not
// ours: non-regular files and files that disagree with their lengths at entry paths, files and
// links under a store's or probe's temporary names.
//
// Threads: one thread runs the io_context (the coroutines under test each run on a strand of it);
// the pool for blocking work has two threads of its own. The test thread only starts operations,
// waits for their futures and polls the counters.
#include "cache/l2cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cache/l2_entry.hpp"
#include "cache/rangecache.hpp"
#include "metrics/metrics.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"

namespace qlr {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kPoolThreads = 2;

struct L2Counts {
  std::uint64_t cache_hits = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t errors = 0;
  std::uint64_t stores_ok = 0;
  std::uint64_t stores_failed = 0;
  std::uint64_t bytes_from_ssd = 0;
  bool operator==(const L2Counts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const L2Counts& c) {
  return os << "{cache_hits " << c.cache_hits << ", hits " << c.hits << ", misses " << c.misses
            << ", errors " << c.errors << ", stores_ok " << c.stores_ok << ", stores_failed "
            << c.stores_failed << ", bytes_from_ssd " << c.bytes_from_ssd << "}";
}

L2Counts counts_of(const Metrics& m) {
  L2Counts c;
  c.cache_hits = m.cache_hits_total.load();
  c.hits = m.l2cache_hits_total.load();
  c.misses = m.l2cache_misses_total.load();
  c.errors = m.l2cache_errors_total.load();
  c.stores_ok = m.l2cache_stores_ok_total.load();
  c.stores_failed = m.l2cache_stores_failed_total.load();
  c.bytes_from_ssd = m.bytes_from_ssd_total.load();
  return c;
}

RangeEntry make_entry(const char* content_type, std::string payload, std::uint64_t start,
                      std::uint64_t total) {
  RangeEntry e;
  if (content_type) e.content_type = content_type;
  e.bytes = std::make_shared<const std::string>(std::move(payload));
  e.start = start;
  e.total = total;
  return e;
}

void expect_same_entry(const std::optional<RangeEntry>& got, const RangeEntry& want) {
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content_type, want.content_type);
  EXPECT_EQ(*got->bytes, *want.bytes);
  EXPECT_EQ(got->start, want.start);
  EXPECT_EQ(got->total, want.total);
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string contents_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using test::eventually;
using test::mode_of;
using test::names_in;
using test::UmaskScope;

// Occupies every thread of a pool until released, so that jobs posted meanwhile wait in its queue.
// Throws when the pool has not taken up every blocker within 10 s.
class PoolBlocker {
 public:
  PoolBlocker(asio::thread_pool& pool, std::size_t threads) {
    std::shared_future<void> gate = release_.get_future().share();
    for (std::size_t i = 0; i < threads; ++i) {
      asio::post(pool, [started = started_, gate] {
        ++*started;
        gate.wait();  // the destructor releases it at the latest
      });
    }
    if (!eventually([&] { return started_->load() == threads; })) {
      release();
      throw std::runtime_error("the pool did not take up every blocker");
    }
  }
  ~PoolBlocker() { release(); }
  PoolBlocker(const PoolBlocker&) = delete;
  PoolBlocker& operator=(const PoolBlocker&) = delete;
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  // Shared with the jobs, which may still count after a constructor that gave up.
  std::shared_ptr<std::atomic<std::size_t>> started_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  bool released_ = false;
};

class L2Ops : public ::testing::Test {
 protected:
  L2Ops() {
    std::string tmpl = (fs::temp_directory_path() / "qlr-l2ops-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = fs::path(tmpl) / "l2";
    start_runner();
  }
  ~L2Ops() override {
    for (int fd : held_) ::close(fd);
    blocking_.join();
    stop_runner();
    std::error_code ec;
    fs::remove_all(root_.parent_path(), ec);
  }

  void start_runner() {
    work_.emplace(ioc_.get_executor());
    ran_out_ = false;
    runner_ = std::thread([this] {
      ioc_.run();
      ran_out_ = true;
    });
  }
  // Lets the io_context run out of work; a task that never ends fails the test (and is stopped)
  // instead of holding the run.
  void stop_runner() {
    work_.reset();
    if (!eventually([this] { return ran_out_.load(); }, std::chrono::seconds(30))) {
      ADD_FAILURE() << "a task on the io_context did not end within 30 s";
      ioc_.stop();
    }
    runner_.join();
  }
  // Waits until every task on the io_context has finished (detached stores and removals included,
  // since each waits on a timer until its file job reports), then runs it again.
  void settle() {
    stop_runner();
    ioc_.restart();
    start_runner();
  }

  std::shared_ptr<L2Cache> make_l2(std::chrono::nanoseconds timeout, std::size_t reads,
                                   std::size_t writes, const fs::path& root) {
    return L2Cache::with_limits(root, 2, timeout, metrics_, ioc_.get_executor(),
                                blocking_.get_executor(), reads, writes);
  }
  std::shared_ptr<L2Cache> make_l2(std::chrono::nanoseconds timeout = 10s) {
    return make_l2(timeout, 128, 32, root_);
  }

  // Runs `op` as a coroutine on a strand of the io_context and waits for its result; throws (which
  // fails the test) when it has not come within 30 s.
  template <class T>
  T run(asio::awaitable<T> op) {
    std::future<T> result = start(std::move(op));
    if (!test::ready_within(result, 30s)) {
      throw std::runtime_error("the operation did not end within 30 s");
    }
    return result.get();
  }
  template <class T>
  std::future<T> start(asio::awaitable<T> op) {
    return asio::co_spawn(asio::make_strand(ioc_), std::move(op), asio::use_future);
  }

  // Puts a fifo at `path`, held open for reading and writing until the fixture ends: a reader
  // that opened it and read would wait for bytes that never come.
  void hold_fifo(const fs::path& path) {
    if (::mkfifo(path.c_str(), 0666) != 0) throw std::runtime_error("mkfifo failed");
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open of the fifo failed");
    held_.insert(fd);
  }

  L2Counts counts() const { return counts_of(*metrics_); }

  fs::path root_;
  std::shared_ptr<Metrics> metrics_ = Metrics::create();
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread runner_;
  std::atomic<bool> ran_out_{false};  // the runner's io_context ran out of work
  asio::thread_pool blocking_{kPoolThreads};
  std::set<int> held_;
};

TEST_F(L2Ops, PermitLimitsOfZeroAreRaisedToOne) {
  struct Case {
    std::size_t reads, writes, want_reads, want_writes;
  };
  const Case cases[] = {{0, 0, 1, 1}, {0, 5, 1, 5}, {3, 0, 3, 1}, {128, 32, 128, 32}};
  for (const Case& c : cases) {
    std::shared_ptr<L2Cache> l2 = make_l2(1s, c.reads, c.writes, root_);
    EXPECT_EQ(l2->free_read_permits(), c.want_reads) << c.reads;
    EXPECT_EQ(l2->free_write_permits(), c.want_writes) << c.writes;
  }
  std::shared_ptr<L2Cache> dflt =
      L2Cache::create(root_, 2, 1s, metrics_, ioc_.get_executor(), blocking_.get_executor());
  EXPECT_EQ(dflt->free_read_permits(), 128u);
  EXPECT_EQ(dflt->free_write_permits(), 32u);
}

// With the only read permit held by a read whose job waits behind a busy pool, a lookup of another
// key gives up at once: an L2 error, and no read is attempted (a read of a key without a file would
// count a miss).
TEST_F(L2Ops, LookupWithoutAFreeReadPermitMissesAtOnce) {
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    bool expires;  // whether the waiting read's deadline passes before the pool is freed
  };
  const Case cases[] = {{"waiting read still waited for", 60s, false},
                        {"waiting read past its deadline", 100ms, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metrics_ = Metrics::create();
    const fs::path root = root_ / (c.expires ? "expires" : "waits");
    std::shared_ptr<L2Cache> l2 = make_l2(c.timeout, 1, 1, root);
    RangeCache cache(1 << 20, metrics_, l2);
    const std::string held = "held@0-9";
    const std::string other = "other@0-9";
    PoolBlocker busy(blocking_, kPoolThreads);

    std::future<std::optional<RangeEntry>> first = start(cache.get(held));
    ASSERT_TRUE(eventually([&] { return l2->free_read_permits() == 0; }));
    if (c.expires) {
      ASSERT_EQ(first.wait_for(10s), std::future_status::ready) << "the deadline ends the wait";
      EXPECT_FALSE(first.get());
      EXPECT_EQ(counts(), (L2Counts{.errors = 1}));
      EXPECT_EQ(l2->free_read_permits(), 0u) << "the abandoned read keeps its permit";
    }

    std::future<std::optional<RangeEntry>> second = start(cache.get(other));
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready) << "waited for a permit";
    EXPECT_FALSE(second.get());
    EXPECT_EQ(counts(), (L2Counts{.errors = c.expires ? 2u : 1u}));
    if (!c.expires) {
      EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the waiting read goes on";
    }

    busy.release();
    if (!c.expires) {
      ASSERT_TRUE(test::ready_within(first)) << "the waiting read did not end";
      EXPECT_FALSE(first.get()) << "the held key has no file";
    }
    ASSERT_TRUE(eventually([&] { return l2->free_read_permits() == 1; }));
    const L2Counts after_release =
        c.expires ? L2Counts{.errors = 2} : L2Counts{.misses = 1, .errors = 1};
    EXPECT_EQ(counts(), after_release) << "an abandoned read's result is dropped";
    EXPECT_FALSE(run(cache.get(other)));
    L2Counts want = after_release;
    ++want.misses;
    EXPECT_EQ(counts(), want) << "the permit serves again";
  }
}

// Whatever lies at an entry path is read only when it is a regular file whose size agrees with the
// lengths it declares. Anything else is refused as not an entry (Corrupt), at once rather than at
// the deadline, and the range cache counts it as an L2 error.
TEST_F(L2Ops, OnlyRegularFilesThatAgreeWithTheirLengthsAreRead) {
  const std::string good = encode_entry(make_entry("video/mp4", "payload", 10, 100));
  // The head fills the whole first read exactly; the payload goes well past it.
  const std::string longest_type(kMaxEntryContentType, 't');
  const std::string big =
      encode_entry(make_entry(longest_type.c_str(), std::string(200000, 'b'), 0, 0));
  const fs::path elsewhere = root_.parent_path() / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "good", good);
  std::string huge_n = good;  // N, at 28 + 9, claims a terabyte the file does not have
  huge_n.replace(37, 8, std::string("\0\0\0\0\0\x01\0\0", 8));

  using Plant = std::function<void(const fs::path&)>;
  auto file = [](std::string bytes) -> Plant {
    return [bytes](const fs::path& p) { write_file(p, bytes); };
  };
  auto link_to = [](fs::path target) -> Plant {
    return [target](const fs::path& p) { fs::create_symlink(target, p); };
  };
  struct Case {
    const char* name;
    Plant plant;
    L2Cache::Found found;
  };
  const Case cases[] = {
      {"valid entry", file(good), L2Cache::Found::Read},
      {"valid entry with the longest content type", file(big), L2Cache::Found::Read},
      {"fifo with a writer", [this](const fs::path& p) { hold_fifo(p); }, L2Cache::Found::Corrupt},
      {"symbolic link to /dev/zero", link_to("/dev/zero"), L2Cache::Found::Corrupt},
      {"symbolic link to a valid entry", link_to(elsewhere / "good"), L2Cache::Found::Corrupt},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, L2Cache::Found::Corrupt},
      {"one byte longer than its lengths", file(good + "x"), L2Cache::Found::Corrupt},
      {"truncated", file(good.substr(0, good.size() - 1)), L2Cache::Found::Corrupt},
      {"payload length far past the end", file(huge_n), L2Cache::Found::Corrupt},
  };
  // A long deadline: a refusal must come from the reader, not from the deadline.
  std::shared_ptr<L2Cache> l2 = make_l2(30s);
  RangeCache cache(0, metrics_, l2);
  L2Counts want;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = "k";
    key.append(std::to_string(n++)).append("@0-9");
    const fs::path path = l2->path_for(objkey(key));
    fs::create_directories(path.parent_path());
    c.plant(path);

    std::future<L2Cache::Lookup> lookup = start(l2->lookup(key));
    if (lookup.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the read hangs";
      continue;
    }
    const L2Cache::Lookup found = lookup.get();
    EXPECT_EQ(found.found, c.found);
    EXPECT_EQ(found.entry.has_value(), c.found == L2Cache::Found::Read);

    const std::optional<RangeEntry> got = run(cache.get(key));
    if (c.found == L2Cache::Found::Read) {
      ASSERT_TRUE(got);
      EXPECT_EQ(encode_entry(*got), contents_of(path));
      ++want.hits;
      ++want.cache_hits;
      want.bytes_from_ssd += got->size();
    } else {
      EXPECT_FALSE(got);
      ++want.errors;
    }
    EXPECT_EQ(counts(), want);
  }
}

// A store that finds no write permit counts a failure and prints nothing; the first store that
// really fails prints the warning, once for the process.
TEST_F(L2Ops, StoreFailuresCountAndWarnOnce) {
  std::ofstream(root_.parent_path() / "file") << "x";
  const fs::path unusable = root_.parent_path() / "file" / "sub";
  std::shared_ptr<L2Cache> l2 = make_l2(60s, 128, 1, unusable);
  RangeCache cache(1 << 20, metrics_, l2);
  const RangeEntry entry = make_entry("text/plain", "0123456789", 0, 10);

  PoolBlocker busy(blocking_, kPoolThreads);
  cache.insert("first@0-9", entry);  // takes the only write permit; its job waits for the pool
  ASSERT_TRUE(eventually([&] { return l2->free_write_permits() == 0; }));
  testing::internal::CaptureStderr();
  cache.insert("second@0-9", entry);
  ASSERT_TRUE(eventually([&] { return counts().stores_failed == 1; }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  busy.release();
  ASSERT_TRUE(eventually([&] { return counts().stores_failed == 2; }));
  ASSERT_TRUE(eventually([&] { return l2->free_write_permits() == 1; }));
  cache.insert("third@0-9", entry);
  ASSERT_TRUE(eventually([&] { return counts().stores_failed == 3; }));
  settle();
  std::string expected = "WARN l2cache: range write failed (";
  expected.append(std::error_code(ENOTDIR, std::generic_category()).message());
  expected.append("); dir ").append(unusable.string()).append(" \u2014 degrading to S3\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
  EXPECT_EQ(counts(), (L2Counts{.stores_failed = 3}));
  EXPECT_EQ(cache.size(), 3u) << "memory takes every insert regardless";
}

TEST_F(L2Ops, StoredEntryRoundTrips) {
  struct Case {
    const char* key;
    const char* content_type;
    const char* payload;
    std::uint64_t start, total;
  };
  const Case cases[] = {{"clip@1000-1006", "video/mp4", "payload", 1000, 5000},
                        {"empty@0-0", nullptr, "", 0, 0}};
  UmaskScope mask(022);
  std::shared_ptr<L2Cache> l2 = make_l2();
  RangeCache writer(1 << 20, metrics_, l2);
  L2Counts want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const RangeEntry entry = make_entry(c.content_type, c.payload, c.start, c.total);
    writer.insert(c.key, entry);
    ++want.stores_ok;
    ASSERT_TRUE(eventually([&] { return counts().stores_ok == want.stores_ok; }));
    EXPECT_EQ(counts(), want);

    const fs::path path = l2->path_for(objkey(c.key));
    EXPECT_EQ(mode_of(path), 0666u);
    EXPECT_EQ(mode_of(path.parent_path()), 0777u);
    EXPECT_EQ(names_in(path.parent_path()), std::set<std::string>{path.filename().string()});

    L2Cache::Lookup raw = run(l2->lookup(c.key));
    EXPECT_EQ(raw.found, L2Cache::Found::Read);
    ASSERT_TRUE(raw.entry);
    EXPECT_EQ(encode_entry(*raw.entry), encode_entry(entry));
    EXPECT_EQ(counts(), want) << "the caller of lookup counts";

    RangeCache reader(1 << 20, metrics_, l2);  // another process's empty memory
    expect_same_entry(run(reader.get(c.key)), entry);
    ++want.hits;
    ++want.cache_hits;
    want.bytes_from_ssd += entry.size();
    EXPECT_EQ(counts(), want);
    EXPECT_EQ(reader.keys_by_recency(), std::vector<std::string>{c.key}) << "promoted";
  }
}

TEST_F(L2Ops, CapacityZeroStillAnswersFromL2) {
  std::shared_ptr<L2Cache> l2 = make_l2();
  const RangeEntry entry = make_entry("image/png", std::string(300, 'p'), 7, 900);
  L2Cache::store_range(l2, "img@7-306", entry);
  ASSERT_TRUE(eventually([&] { return counts().stores_ok == 1; }));

  RangeCache cache(0, metrics_, l2);
  for (std::uint64_t i = 1; i <= 2; ++i) {
    expect_same_entry(run(cache.get("img@7-306")), entry);
    EXPECT_EQ(cache.size(), 0u) << "the promotion is evicted at once";
    EXPECT_EQ(counts(),
              (L2Counts{.cache_hits = i, .hits = i, .stores_ok = 1, .bytes_from_ssd = 300 * i}));
  }
}

TEST_F(L2Ops, RemovalsCountNothing) {
  std::shared_ptr<L2Cache> l2 = make_l2();
  L2Cache::store_range(l2, "present@0-2", make_entry(nullptr, "abc", 0, 3));
  ASSERT_TRUE(eventually([&] { return counts().stores_ok == 1; }));
  const fs::path present = l2->path_for(objkey("present@0-2"));
  ASSERT_TRUE(fs::exists(present));

  RangeCache cache(1 << 20, metrics_, l2);
  cache.remove("absent@0-2");
  cache.remove("present@0-2");  // not in this memory tier; its file goes all the same
  settle();
  EXPECT_FALSE(fs::exists(present));
  EXPECT_EQ(counts(), (L2Counts{.stores_ok = 1}));
  EXPECT_EQ(l2->free_write_permits(), 32u);
}

// Temporary names carry the pid and a counter, which another proxy on the shared mount (another
// machine, or another container where it is pid 1 too) may hold at the same moment. Whatever lies
// under that name, a store writes a file of its own and leaves it alone.
TEST_F(L2Ops, StoreLeavesWhatLiesUnderItsPidAndCounterNameAlone) {
  struct Case {
    const char* key;
    bool symlink;  // a symbolic link to a victim file instead of a regular file
  };
  const Case cases[] = {{"another-writers-file@0-9", false}, {"symbolic-link@0-9", true}};
  std::shared_ptr<L2Cache> l2 = make_l2();
  const RangeEntry entry = make_entry("text/plain", "0123456789", 0, 10);
  std::uint64_t stores = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string k = objkey(c.key);
    const fs::path path = l2->path_for(k);
    fs::create_directories(path.parent_path());
    const std::uint64_t n = 7000 + stores;
    std::string pid_counter_name = ".tmp-";
    pid_counter_name.append(k).append("-").append(std::to_string(::getpid()));
    pid_counter_name.append("-").append(std::to_string(n));
    const fs::path taken = path.parent_path() / pid_counter_name;
    const fs::path victim = root_.parent_path() / ("victim-" + std::to_string(n));
    write_file(victim, "half-written by another writer");
    if (c.symlink) {
      fs::create_symlink(victim, taken);
    } else {
      fs::copy_file(victim, taken);
    }

    temp_names_issued.store(n);
    L2Cache::store_range(l2, c.key, entry);
    ++stores;
    ASSERT_TRUE(eventually([&] { return counts().stores_ok == stores; }));
    EXPECT_EQ(contents_of(victim), "half-written by another writer");
    EXPECT_EQ(fs::is_symlink(taken), c.symlink);
    EXPECT_EQ(contents_of(taken), "half-written by another writer");
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    const std::optional<RangeEntry> stored = decode_entry(contents_of(path));
    expect_same_entry(stored, entry);
    EXPECT_EQ(names_in(path.parent_path()), (std::set<std::string>{k, pid_counter_name}))
        << "no temporary file of ours is left";
  }
  EXPECT_EQ(counts(), (L2Counts{.stores_ok = 2}));
}

// The probe's name holds only the pid, and the root may be world-writable: a symbolic link planted
// under it must make the probe fail, not write through the link.
TEST_F(L2Ops, ProbeNeverWritesThroughASymbolicLink) {
  fs::create_directories(root_);
  const fs::path victim = root_.parent_path() / "victim";
  write_file(victim, "precious");
  const fs::path probe = root_ / (".probe-" + std::to_string(::getpid()));
  fs::create_symlink(victim, probe);
  std::shared_ptr<L2Cache> l2 = make_l2();
  EXPECT_TRUE(l2->probe_writable());
  EXPECT_EQ(contents_of(victim), "precious");

  // A stale probe file of an earlier process with the same pid is simply replaced.
  fs::remove(probe);
  write_file(probe, "stale");
  EXPECT_EQ(l2->probe_writable(), std::error_code());
  EXPECT_FALSE(fs::exists(probe));
}

}  // namespace
}  // namespace qlr
