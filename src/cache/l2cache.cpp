// Threading: lookups run in the calling request's coroutine (on its connection strand); stores and
// removals run as detached coroutines, each on a strand of its own. File work runs on the blocking
// pool. A timed operation shares one small block between the waiting coroutine and the job: the
// job posts its result to the waiter's executor, which also owns the deadline timer, so the two
// never touch that block at the same time.
#include "cache/l2cache.hpp"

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

#include "cache/l2_entry.hpp"
#include "cache/l2_entry_file.hpp"
#include "metrics/metrics.hpp"
#include "base/write_all.hpp"

namespace qlr {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr asio::as_tuple_t<asio::use_awaitable_t<>> use_tuple{};

std::error_code last_error() { return {errno, std::generic_category()}; }

// Creates or truncates `path` and writes `bytes` to it. O_NOFOLLOW: the directory may be writable
// by everyone, so a symbolic link planted under the name must not lead the write elsewhere.
std::error_code write_whole_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return last_error();
  std::error_code ec = write_all(fd, bytes);
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

// Runs `job` on the blocking pool and waits for its result until `deadline`. A result that is in
// when the waiter wakes wins over an expired deadline. On expiry returns none; the job runs on and
// its result is dropped. A job that throws yields `on_throw(what)`.
// REQUIRES: the calling coroutine's executor runs one handler at a time (a strand).
template <class Result, class Job, class OnThrow>
asio::awaitable<std::optional<Result>> run_blocking(asio::any_io_executor pool, Job job,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    OnThrow on_throw) {
  auto ex = co_await asio::this_coro::executor;
  struct Shared {
    explicit Shared(const asio::any_io_executor& e) : timer(e) {}
    asio::steady_timer timer;
    std::optional<Result> result;
  };
  auto shared = std::make_shared<Shared>(ex);
  asio::post(pool, [shared, ex, job = std::move(job), on_throw]() mutable {
    std::optional<Result> r;
    {
      // The job, and the permit it holds, is gone before its result is handed over: whoever
      // sees the result also sees the permit back.
      Job run = std::move(job);
      try {
        r.emplace(run());
      } catch (const std::exception& e) {
        r.emplace(on_throw(e.what()));
      }
    }
    asio::post(ex, [shared, r = std::move(r)]() mutable {
      shared->result = std::move(r);
      shared->timer.cancel();
    });
  });
  shared->timer.expires_at(deadline);
  co_await shared->timer.async_wait(use_tuple);  // ends at the deadline or when the job is done
  // The job's completion also cancels the timer: only the waiter's own state tells a request
  // that was cancelled (its client went away) from one whose job finished.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return std::move(shared->result);
}

// Creates the root with its parents, writes and deletes "{dir}/.probe-{pid}".
std::error_code probe_dir(const fs::path& dir) {
  if (std::error_code ec = create_dir_all(dir)) return ec;
  const fs::path probe = dir / (".probe-" + std::to_string(::getpid()));
  if (std::error_code ec = write_whole_file(probe, "ok")) return ec;
  ::unlink(probe.c_str());
  return {};
}

std::error_code job_failure(const char*) { return std::make_error_code(std::errc::io_error); }

asio::awaitable<void> store_task(std::shared_ptr<L2Cache> cache, std::string key, RangeEntry entry,
                                 std::shared_ptr<Permits> permits, std::shared_ptr<Metrics> metrics,
                                 asio::any_io_executor blocking, std::chrono::nanoseconds timeout,
                                 std::atomic<bool>* warned) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<Permits::Permit> permit = permits->try_acquire();
  if (!permit) {
    metrics->l2cache_stores_failed_total.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  const std::string k = objkey(key);
  const fs::path path = cache->path_for(k);
  const fs::path root = cache->dir();
  auto job = [path, root, k, entry = std::move(entry),
              permit = std::make_shared<Permits::Permit>(std::move(*permit))]() -> std::error_code {
    // The entry's bytes are encoded here, off the request threads.
    const std::string bytes = encode_entry(entry);
    const fs::path parent = path.parent_path();
    if (std::error_code ec = ensure_shard_dir_world_writable(root, parent)) return ec;
    // A file of our own under a name no other writer uses, created exclusively: another
    // writer's temporary file is never truncated, and a torn file never reaches the entry path.
    fs::path temp;
    if (std::error_code ec = write_temp_file(parent, [&k] { return temp_name(k); }, bytes, temp)) {
      return ec;
    }
    harden_record_file(temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      std::error_code ec = last_error();
      ::unlink(temp.c_str());
      return ec;
    }
    return {};
  };
  std::optional<std::error_code> outcome =
      co_await run_blocking<std::error_code>(blocking, std::move(job), deadline, job_failure);
  if (outcome && !*outcome) {
    metrics->l2cache_stores_ok_total.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  metrics->l2cache_stores_failed_total.fetch_add(1, std::memory_order_relaxed);
  if (!warned->exchange(true)) {
    const std::string why = outcome ? outcome->message() : "timed out";
    (void)write_all(STDERR_FILENO, "WARN l2cache: range write failed (" + why + "); dir " +
                                 root.string() + " \u2014 degrading to S3\n");
  }
}

asio::awaitable<void> remove_task(std::shared_ptr<L2Cache> cache, fs::path path,
                                  std::shared_ptr<Permits> permits, asio::any_io_executor blocking,
                                  std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<Permits::Permit> permit = permits->try_acquire();
  if (!permit) co_return;
  auto job = [path, permit = std::make_shared<Permits::Permit>(std::move(*permit))] {
    ::unlink(path.c_str());
    return 0;
  };
  co_await run_blocking<int>(blocking, std::move(job), deadline, [](const char*) { return 0; });
  (void)cache;  // held so the tier outlives the task
}

}  // namespace

std::optional<Permits::Permit> Permits::try_acquire() {
  std::size_t n = available_.load(std::memory_order_acquire);
  while (n > 0) {
    if (available_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
      return Permit(shared_from_this());
    }
  }
  return std::nullopt;
}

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
      write_permits_(std::make_shared<Permits>(write_limit == 0 ? 1 : write_limit)) {}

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
                                         std::shared_ptr<Metrics> metrics,
                                         asio::any_io_executor io, asio::any_io_executor blocking) {
  return with_limits(std::move(dir), shard_depth, timeout, std::move(metrics), std::move(io),
                     std::move(blocking), 128, 32);
}

std::error_code L2Cache::probe_writable() const { return probe_dir(dir_); }

asio::awaitable<std::error_code> L2Cache::probe_writable_timed() const {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  // The job holds its own copy of the path: it may outlive this object on a hung mount. (A named
  // local: g++ 12 mishandles a lambda with captures built inside a co_await expression.)
  auto job = [dir = dir_] { return probe_dir(dir); };
  std::optional<std::error_code> outcome =
      co_await run_blocking<std::error_code>(blocking_, std::move(job), deadline, job_failure);
  co_return outcome.value_or(std::make_error_code(std::errc::timed_out));
}

fs::path L2Cache::path_for(std::string_view key) const {
  return l2_path_for(dir_, shard_depth_, key);
}

asio::awaitable<L2Cache::Lookup> L2Cache::lookup(std::string_view key) {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::optional<Permits::Permit> permit = read_permits_->try_acquire();
  if (!permit) co_return Lookup{Found::NoPermit, {}};
  auto job = [path = path_for(objkey(key)),
              permit = std::make_shared<Permits::Permit>(std::move(*permit))] {
    return read_entry_file(path);
  };
  auto on_throw = [](const char*) {
    return EntryRead{std::make_error_code(std::errc::io_error), std::nullopt};
  };
  std::optional<EntryRead> read =
      co_await run_blocking<EntryRead>(blocking_, std::move(job), deadline, on_throw);
  if (!read) co_return Lookup{Found::TimedOut, {}};
  if (read->error == std::errc::no_such_file_or_directory) co_return Lookup{Found::NoFile, {}};
  if (read->error) co_return Lookup{Found::Failed, {}};
  if (!read->entry) co_return Lookup{Found::Corrupt, {}};
  co_return Lookup{Found::Read, std::move(read->entry)};
}

void L2Cache::store_range(const std::shared_ptr<L2Cache>& cache, std::string key,
                          RangeEntry entry) {
  asio::co_spawn(asio::make_strand(cache->io_),
                 store_task(cache, std::move(key), std::move(entry), cache->write_permits_,
                            cache->metrics_, cache->blocking_, cache->timeout_,
                            &cache->write_warned_),
                 asio::detached);
}

void L2Cache::remove_range(const std::shared_ptr<L2Cache>& cache, std::string_view key) {
  asio::co_spawn(asio::make_strand(cache->io_),
                 remove_task(cache, cache->path_for(objkey(key)), cache->write_permits_,
                             cache->blocking_, cache->timeout_),
                 asio::detached);
}

}  // namespace qlr
