// The L2 tier's operations, then its detached tasks (store, removal, probe, sweep), which reach the
// tier's private state and so live beside it.
//
// Threading: lookups run in the calling request's coroutine (on its connection strand); stores and
// removals run as detached coroutines, each on a strand of its own. File work runs on the blocking
// pool. A timed operation shares one small block between the waiting coroutine and the job: the
// job posts its result to the waiter's executor, which also owns the deadline timer, so the two
// never touch that block at the same time.
#include "cache/l2cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "base/atomic_file.hpp"
#include "base/system_error.hpp"
#include "base/use_tuple.hpp"
#include "base/write_all.hpp"
#include "cache/l2_entry.hpp"
#include "cache/l2_entry_file.hpp"
#include "cache/l2_sweep.hpp"
#include "metrics/metrics.hpp"

namespace qlr {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Creates or truncates `path` and writes `bytes` to it. O_NOFOLLOW: the directory may be writable
// by everyone, so a symbolic link planted under the name must not lead the write elsewhere.
std::error_code write_whole_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return last_error();
  std::error_code ec = write_all(fd, bytes);
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

// Creates the root with its parents, writes and deletes "{dir}/.probe-{pid}".
std::error_code probe_dir(const fs::path& dir) {
  if (std::error_code ec = create_dir_all(dir)) return ec;
  const fs::path probe = dir / (".probe-" + std::to_string(::getpid()));
  if (std::error_code ec = write_whole_file(probe, "ok")) return ec;
  ::unlink(probe.c_str());
  return {};
}

std::error_code job_failure(const char*) {
  return std::make_error_code(std::errc::io_error);
}

// Reads a little of the root directory: the health probe. The directory listing is the one read
// that every mount answers whatever entries it holds.
std::error_code probe_read(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    std::error_code ec = last_error();
    ::close(fd);
    return ec;
  }
  errno = 0;
  std::error_code ec;
  if (::readdir(d) == nullptr && errno != 0) ec = last_error();
  ::closedir(d);
  return ec;
}

// The size of the entry file encode_entry writes for `entry`.
std::uint64_t encoded_size(const RangeEntry& entry) {
  return kEntryFixedHead + 8 + (entry.content_type ? entry.content_type->size() : 0) + entry.size();
}

}  // namespace

// The detached tasks of the tier. A struct of static members so that they may reach the cache's
// private state; each holds a shared handle so the tier outlives it.
struct L2CacheTasks {
  static asio::awaitable<void> store(std::shared_ptr<L2Cache> cache, std::string key,
                                     RangeEntry entry);
  static asio::awaitable<void> remove(std::shared_ptr<L2Cache> cache, fs::path path);
  static asio::awaitable<void> probe_loop(std::shared_ptr<L2Cache> cache);
  static asio::awaitable<void> sweep_loop(std::shared_ptr<L2Cache> cache);
};

// The sweeper's state. `schedule` is guarded by `mu` (stores report to it from any thread); the
// timer lives on `strand`, where the loop runs and where wake-ups are posted.
struct L2Cache::Sweeper {
  Sweeper(std::uint64_t bound, SweepSchedule s, const asio::any_io_executor& io)
      : max_bytes(bound), schedule(s), strand(asio::make_strand(io)), timer(strand) {}
  const std::uint64_t max_bytes;
  Mutex mu;
  SweepSchedule schedule GUARDED_BY(mu);
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // on strand only
};

L2Cache::L2Cache(fs::path dir, std::size_t shard_depth, std::chrono::nanoseconds timeout,
                 std::shared_ptr<Metrics> metrics, asio::any_io_executor io,
                 asio::any_io_executor blocking, std::size_t read_limit, std::size_t write_limit)
    : dir_(std::move(dir)),
      shard_depth_(shard_depth),
      timeout_(timeout),
      metrics_(std::move(metrics)),
      io_(std::move(io)),
      blocking_(std::move(blocking)),
      read_permits_(std::make_shared<Permits>(read_limit == 0 ? 1 : read_limit)),
      write_permits_(std::make_shared<Permits>(write_limit == 0 ? 1 : write_limit)),
      probe_permits_(std::make_shared<Permits>(kL2ProbePermits)) {}

void L2Cache::report(L2Health::Outcome outcome, const std::string& why) {
  // A neutral outcome changes nothing.
  if (outcome == L2Health::Outcome::Neutral) return;
  L2Health::Change change;
  unsigned run = 0;
  {
    MutexLock lock(health_mu_);
    run = health_.failures_in_a_row() + 1;
    change = health_.report(outcome, std::chrono::steady_clock::now());
    if (change == L2Health::Change::WentDown) up_.store(false, std::memory_order_release);
  }
  if (change != L2Health::Change::WentDown) return;
  (void)write_all(STDERR_FILENO, "WARN l2cache: dir " + dir_.string() + " is not answering (" +
                                     why + "; " + std::to_string(run) +
                                     " failures in a row); reads and stores go straight to S3 "
                                     "until a probe finds it answering\n");
  if (std::shared_ptr<L2Cache> self = weak_from_this().lock()) {
    asio::co_spawn(asio::make_strand(io_), L2CacheTasks::probe_loop(std::move(self)),
                   asio::detached);
  }
}

std::shared_ptr<L2Cache> L2Cache::with_limits(fs::path dir, std::size_t shard_depth,
                                              std::chrono::nanoseconds timeout,
                                              std::shared_ptr<Metrics> metrics,
                                              asio::any_io_executor io,
                                              asio::any_io_executor blocking,
                                              std::size_t read_limit, std::size_t write_limit) {
  return std::make_shared<L2Cache>(std::move(dir), shard_depth, timeout, std::move(metrics),
                                   std::move(io), std::move(blocking), read_limit, write_limit);
}

std::shared_ptr<L2Cache> L2Cache::create(fs::path dir, std::size_t shard_depth,
                                         std::chrono::nanoseconds timeout,
                                         std::shared_ptr<Metrics> metrics, asio::any_io_executor io,
                                         asio::any_io_executor blocking) {
  return with_limits(std::move(dir), shard_depth, timeout, std::move(metrics), std::move(io),
                     std::move(blocking), kL2ReadPermits, kL2WritePermits);
}

std::error_code L2Cache::probe_writable() const {
  return probe_dir(dir_);
}

asio::awaitable<std::error_code> L2Cache::probe_writable_timed() const {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::optional<Permits::Permit> permit = probe_permits_->try_acquire();
  if (!permit) co_return std::make_error_code(std::errc::timed_out);  // a probe is still stuck
  // The job holds its own copy of the path: it may outlive this object on a hung mount. (A named
  // local: g++ 12 mishandles a lambda with captures built inside a co_await expression.)
  auto job = [dir = dir_, permit = std::make_shared<Permits::Permit>(std::move(*permit))] {
    return probe_dir(dir);
  };
  std::optional<std::error_code> outcome =
      co_await run_blocking<std::error_code>(blocking_, std::move(job), deadline, job_failure);
  co_return outcome.value_or(std::make_error_code(std::errc::timed_out));
}

fs::path L2Cache::path_for(std::string_view key) const {
  return l2_path_for(dir_, shard_depth_, key);
}

asio::awaitable<L2Cache::Lookup> L2Cache::lookup(std::string_view key) {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  if (!in_service()) co_return Lookup{Found::Down, {}, {}};
  std::optional<Permits::Permit> permit = read_permits_->try_acquire();
  if (!permit) co_return Lookup{Found::NoPermit, {}, {}};
  auto job = [path = path_for(objkey(key)),
              permit = std::make_shared<Permits::Permit>(std::move(*permit))] {
    return read_entry_file(path, /*refresh_recency=*/true);
  };
  auto on_throw = [](const char*) {
    return EntryRead{std::make_error_code(std::errc::io_error), std::nullopt};
  };
  std::optional<EntryRead> read =
      co_await run_blocking<EntryRead>(blocking_, std::move(job), deadline, on_throw);
  if (!read) {
    report(L2Health::Outcome::Failure, "timed out");
    co_return Lookup{Found::TimedOut, {}, {}};
  }
  if (read->error) {
    report(read_error_outcome(read->error), read->error.message());
    if (read->error == std::errc::no_such_file_or_directory) {
      co_return Lookup{Found::NoFile, {}, {}};
    }
    co_return Lookup{Found::Failed, {}, read->error};
  }
  // Not an entry: says nothing about whether the mount answers (neither counts nor resets).
  if (!read->entry) co_return Lookup{Found::Corrupt, {}, {}};
  report(L2Health::Outcome::Success, {});
  co_return Lookup{Found::Read, std::move(read->entry), {}};
}

void L2Cache::store_range(const std::shared_ptr<L2Cache>& cache, std::string key,
                          RangeEntry entry) {
  asio::co_spawn(asio::make_strand(cache->io_),
                 L2CacheTasks::store(cache, std::move(key), std::move(entry)), asio::detached);
}

void L2Cache::remove_range(const std::shared_ptr<L2Cache>& cache, std::string_view key) {
  asio::co_spawn(asio::make_strand(cache->io_),
                 L2CacheTasks::remove(cache, cache->path_for(objkey(key))), asio::detached);
}

L2Cache::~L2Cache() = default;

void L2Cache::start_sweeper(const std::shared_ptr<L2Cache>& cache, std::uint64_t max_bytes,
                            std::chrono::steady_clock::duration period) {
  if (max_bytes == 0 || cache->sweeper_) return;
  // Processes that share the directory start their rounds at different groups.
  const unsigned first = static_cast<unsigned>(::getpid()) % kSweepGroups;
  cache->sweeper_ = std::make_unique<Sweeper>(
      max_bytes, SweepSchedule(max_bytes, period, first, std::chrono::steady_clock::now()),
      cache->io_);
  asio::co_spawn(cache->sweeper_->strand, L2CacheTasks::sweep_loop(cache), asio::detached);
}

void L2Cache::note_stored(std::string_view key, std::uint64_t bytes) {
  if (!sweeper_) return;
  bool wake = false;
  {
    MutexLock lock(sweeper_->mu);
    wake = sweeper_->schedule.note_stored(sweep_group_of(key), bytes);
  }
  if (!wake) return;
  asio::post(sweeper_->strand, [self = shared_from_this()] { self->sweeper_->timer.cancel(); });
}

// --- The detached tasks ---

asio::awaitable<void> L2CacheTasks::store(std::shared_ptr<L2Cache> cache, std::string key,
                                          RangeEntry entry) {
  const auto deadline = std::chrono::steady_clock::now() + cache->timeout_;
  Metrics& metrics = *cache->metrics_;
  if (!cache->in_service()) {
    // Counted like any failed store; the WARN line about the tier covers it.
    metrics.l2cache_stores_failed_total.inc();
    co_return;
  }
  std::optional<Permits::Permit> permit = cache->write_permits_->try_acquire();
  if (!permit) {
    metrics.l2cache_stores_failed_total.inc();
    co_return;
  }
  const std::string k = objkey(key);
  const fs::path path = cache->path_for(k);
  const fs::path root = cache->dir();
  const std::uint64_t file_bytes = encoded_size(entry);
  auto job = [path, root, k, entry = std::move(entry),
              permit = std::make_shared<Permits::Permit>(std::move(*permit))]() -> std::error_code {
    // The entry's bytes are encoded here, off the request threads.
    const std::string bytes = encode_entry(entry);
    const fs::path parent = path.parent_path();
    if (std::error_code ec = ensure_shard_dir_world_writable(root, parent)) return ec;
    // A file of our own under a name no other writer uses, created exclusively: another
    // writer's temporary file is never truncated, and a torn file never reaches the entry path.
    // Not synced: an entry lost in a crash is a miss.
    std::expected<AtomicFile, std::error_code> file =
        AtomicFile::create(parent, [&k] { return temp_name(k); });
    if (!file) return file.error();
    if (std::error_code ec = file->write(bytes)) return ec;
    harden_record_file(file->temp_path());
    return file->commit(path, AtomicFile::Sync::No);
  };
  std::optional<std::error_code> outcome = co_await run_blocking<std::error_code>(
      cache->blocking_, std::move(job), deadline, job_failure);
  if (outcome && !*outcome) {
    metrics.l2cache_stores_ok_total.inc();
    cache->note_stored(k, file_bytes);
    co_return;
  }
  metrics.l2cache_stores_failed_total.inc();
  const std::string why = outcome ? outcome->message() : "timed out";
  cache->report(outcome ? store_error_outcome(*outcome) : L2Health::Outcome::Failure, why);
  if (!cache->write_warned_.exchange(true)) {
    (void)write_all(STDERR_FILENO, "WARN l2cache: range write failed (" + why + "); dir " +
                                       root.string() + " \u2014 degrading to S3\n");
  }
}

asio::awaitable<void> L2CacheTasks::remove(std::shared_ptr<L2Cache> cache, fs::path path) {
  const auto deadline = std::chrono::steady_clock::now() + cache->timeout_;
  if (!cache->in_service()) co_return;
  std::optional<Permits::Permit> permit = cache->write_permits_->try_acquire();
  if (!permit) co_return;
  auto job = [path, permit = std::make_shared<Permits::Permit>(std::move(*permit))] {
    ::unlink(path.c_str());
    return 0;
  };
  co_await run_blocking<int>(cache->blocking_, std::move(job), deadline,
                             [](const char*) { return 0; });
}

// Runs while the tier is down: waits until the next probe is due, reads the root directory on the
// blocking pool under the deadline, and reports; ends when a probe brings the tier back. A probe
// whose job has not returned yet still holds the probe permit: the next one then fails at once
// rather than leaving a second job on the mount.
asio::awaitable<void> L2CacheTasks::probe_loop(std::shared_ptr<L2Cache> cache) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    std::chrono::steady_clock::time_point due;
    bool up = false;
    {
      MutexLock lock(cache->health_mu_);
      up = cache->health_.up();
      if (!up) due = cache->health_.next_probe_at();
    }
    if (up) co_return;
    timer.expires_at(due);
    co_await timer.async_wait(use_tuple);
    const auto now = std::chrono::steady_clock::now();
    bool start = false;
    {
      MutexLock lock(cache->health_mu_);
      start = cache->health_.start_probe(now);
    }
    if (!start) continue;
    bool ok = false;
    if (std::optional<Permits::Permit> permit = cache->probe_permits_->try_acquire()) {
      auto job = [dir = cache->dir_, permit = std::make_shared<Permits::Permit>(
                                         std::move(*permit))] { return probe_read(dir); };
      std::optional<std::error_code> outcome = co_await run_blocking<std::error_code>(
          cache->blocking_, std::move(job), now + cache->timeout_, job_failure);
      ok = outcome && probe_succeeded(*outcome);
    }
    L2Health::Change change;
    {
      MutexLock lock(cache->health_mu_);
      change = cache->health_.probe_done(ok, std::chrono::steady_clock::now());
      if (change == L2Health::Change::CameUp) cache->up_.store(true, std::memory_order_release);
    }
    if (change == L2Health::Change::CameUp) {
      (void)write_all(STDERR_FILENO, "WARN l2cache: dir " + cache->dir_.string() +
                                         " answers again; reads and stores use it again\n");
      co_return;
    }
  }
}

// Sweeps the groups that are due, all of them in one job on the blocking pool under a write permit;
// in between it sleeps until the next round-robin visit, a store's wake-up or the end of the rest
// after the previous job. While the tier is down,
// or no write permit is free, a due sweep waits a little and is tried again.
asio::awaitable<void> L2CacheTasks::sweep_loop(std::shared_ptr<L2Cache> cache) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kRetry = std::chrono::milliseconds(100);
  L2Cache::Sweeper& sw = *cache->sweeper_;
  const std::uint64_t share = group_share(sw.max_bytes);
  for (;;) {
    const auto now = Clock::now();
    std::vector<unsigned> groups;
    Clock::time_point next;
    {
      MutexLock lock(sw.mu);
      groups = sw.schedule.due(now);
      next = sw.schedule.next_check();
    }
    if (!groups.empty()) {
      std::optional<Permits::Permit> permit =
          cache->in_service() ? cache->write_permits_->try_acquire() : std::nullopt;
      if (permit) {
        {
          MutexLock lock(sw.mu);
          sw.schedule.started(groups, now);
        }
        auto job = [root = cache->dir_, depth = cache->shard_depth_, groups, share,
                    permit = std::make_shared<Permits::Permit>(std::move(*permit))] {
          for (unsigned g : groups) {
            (void)sweep_group(root, depth, g, share, std::chrono::system_clock::now());
          }
          return 0;
        };
        // No deadline: a sweep of large groups may take a while, and nothing waits for it. A
        // sweep stuck on a hung mount keeps this loop (and its permit) until it returns.
        co_await run_blocking<int>(cache->blocking_, std::move(job), Clock::time_point::max(),
                                   [](const char*) { return 0; });
        const auto end = Clock::now();
        {
          MutexLock lock(sw.mu);
          sw.schedule.finished(end, end - now);
        }
        continue;
      }
      next = std::min(next, now + kRetry);
    }
    sw.timer.expires_at(next);
    co_await sw.timer.async_wait(use_tuple);
  }
}

}  // namespace qlr
