// L2Cache: the second tier of the range cache, a shared directory of entry files (format and layout
// in l2_entry.hpp), and the operations that read, write and delete those files.
//
// No request ever waits for the tier: permits are only tried (128 reads; 32 stores, removals and
// sweeps together; one probe); every file operation runs on the pool for blocking work under a
// per-operation deadline; stores and removals run as detached tasks. A job whose deadline expired
// runs on, keeps its permit until it ends, and its result is dropped. Every job holds a permit, so
// at most kL2MaxFileJobs jobs exist at once, however many are stuck on a hung mount; a pool with
// that many threads never queues a job behind a stuck one.
//
// The tier also keeps track of whether the mount answers (L2Health): after a run of deadline
// expiries and I/O errors it is marked down, and until a probe finds it answering again lookups
// and stores skip it at once (lookups count an L2 error, stores a failed store), so a mount that
// hangs costs a request no wait. One WARN line goes to standard error when the tier goes down and
// one when it comes back.
//
// With a size bound (start_sweeper), a background task sweeps one group of the directory at a time
// on the pool for blocking work under a write permit and trims it to its share of the bound
// (l2_sweep.hpp); a lookup that hits refreshes the entry's modification time at most once a
// minute, which is the recency the sweeps rank by.
//
// Thread-safety: all members may be used from any thread. `health_mu_` guards `health_` (and is
// held only to ask or tell it something, never across a wait or file operation); `up_` mirrors
// health_.up() for the lookup's fast path. The sweeper's schedule is guarded by its own mutex; its
// timer is touched only on its strand. Everything else mutable is atomic.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/thread_annotations.hpp"
#include "cache/file_jobs.hpp"
#include "cache/l2_health.hpp"
#include "cache/range_entry.hpp"

namespace qlr {

class Metrics;

// The tier's permits: reads; stores, removals and sweeps together; the probe.
inline constexpr std::size_t kL2ReadPermits = 128;
inline constexpr std::size_t kL2WritePermits = 32;
inline constexpr std::size_t kL2ProbePermits = 1;
// File jobs of one tier that can exist at once, stuck ones included: the pool for blocking work
// gets this many threads, so no job ever waits behind jobs stuck on a hung mount (the probe that
// finds the mount answering again included).
inline constexpr std::size_t kL2MaxFileJobs = kL2ReadPermits + kL2WritePermits + kL2ProbePermits;
// How often a sweeper visits the next group on its round, besides the sweeps its own stores
// trigger: a whole round takes kSweepGroups times this.
inline constexpr std::chrono::seconds kSweepPeriod{4};

class L2Cache : public std::enable_shared_from_this<L2Cache> {
 public:
  // What an L2 lookup found: a decoded entry (Read), something that is not a valid entry
  // (Corrupt: bytes the decoder refuses, and anything but a regular file, symbolic links
  // included), no file, a read error, an expired deadline, no free read permit, or the tier marked
  // down (nothing was tried).
  enum class Found { NoPermit, Read, Corrupt, NoFile, Failed, TimedOut, Down };
  struct Lookup {
    Found found = Found::Failed;
    std::optional<RangeEntry> entry;  // set for Read
    std::error_code error;            // set for Failed
  };

  // The tier over root `dir` with `shard_depth` levels and `timeout` per file operation. `io` runs
  // the waiting tasks; `blocking` is the pool for blocking work. Read and write limits of 0 are
  // raised to 1.
  static std::shared_ptr<L2Cache> with_limits(std::filesystem::path dir, std::size_t shard_depth,
                                              std::chrono::nanoseconds timeout,
                                              std::shared_ptr<Metrics> metrics,
                                              boost::asio::any_io_executor io,
                                              boost::asio::any_io_executor blocking,
                                              std::size_t read_limit, std::size_t write_limit);
  // with_limits with kL2ReadPermits reads and kL2WritePermits writes.
  static std::shared_ptr<L2Cache> create(std::filesystem::path dir, std::size_t shard_depth,
                                         std::chrono::nanoseconds timeout,
                                         std::shared_ptr<Metrics> metrics,
                                         boost::asio::any_io_executor io,
                                         boost::asio::any_io_executor blocking);

  // Start-up check (blocking): creates the root with its parents, writes and deletes
  // "{dir}/.probe-{pid}". Returns the first I/O error.
  std::error_code probe_writable() const;
  // probe_writable as a file job on the blocking pool under the per-operation deadline, so that a
  // mount that hangs already at start-up cannot hold the start: std::errc::timed_out when the job
  // has not answered by then (it is left to run, holding the probe permit; the health probes wait
  // for that permit).
  // REQUIRES: the calling coroutine's executor runs one handler at a time (a strand).
  boost::asio::awaitable<std::error_code> probe_writable_timed() const;

  // The entry file of an object key.
  std::filesystem::path path_for(std::string_view objkey) const;
  const std::filesystem::path& dir() const { return dir_; }

  // The read side of a range-cache lookup: tries a read permit, then reads and decodes the key's
  // entry file on the blocking pool under the deadline. The caller counts.
  boost::asio::awaitable<Lookup> lookup(std::string_view key);

  // Background store of `entry` under `key`: a detached task; counts stores_ok / stores_failed and
  // prints the one-time warning on the first failure of the process.
  static void store_range(const std::shared_ptr<L2Cache>& cache, std::string key, RangeEntry entry);
  // Background removal of the key's entry file: detached, silent, counts nothing.
  static void remove_range(const std::shared_ptr<L2Cache>& cache, std::string_view key);

  std::size_t free_read_permits() const { return read_permits_->available(); }
  std::size_t free_write_permits() const { return write_permits_->available(); }

  // Whether the tier is in service (not marked down by L2Health).
  bool in_service() const { return up_.load(std::memory_order_acquire); }

  // Starts the background sweeper that keeps the entry files under `max_bytes` (see
  // l2_sweep.hpp), visiting one group every `period` besides the sweeps that this process's
  // own stores trigger. Does nothing for a bound of 0. REQUIRES: called at most once, before the
  // first store.
  static void start_sweeper(const std::shared_ptr<L2Cache>& cache, std::uint64_t max_bytes,
                            std::chrono::steady_clock::duration period = kSweepPeriod);

  L2Cache(std::filesystem::path dir, std::size_t shard_depth, std::chrono::nanoseconds timeout,
          std::shared_ptr<Metrics> metrics, boost::asio::any_io_executor io,
          boost::asio::any_io_executor blocking, std::size_t read_limit, std::size_t write_limit);
  ~L2Cache();

 private:
  struct Sweeper;
  friend struct L2CacheTasks;

  // Tells the health state how an operation ended; prints the WARN line and starts the probe loop
  // when this marks the tier down.
  void report(L2Health::Outcome outcome, const std::string& why);
  // Tells the sweeper that a store of `bytes` under `objkey` succeeded.
  void note_stored(std::string_view objkey, std::uint64_t bytes);

  const std::filesystem::path dir_;
  const std::size_t shard_depth_;
  const std::chrono::nanoseconds timeout_;
  const std::shared_ptr<Metrics> metrics_;
  const boost::asio::any_io_executor io_;
  const boost::asio::any_io_executor blocking_;
  const std::shared_ptr<Permits> read_permits_;
  const std::shared_ptr<Permits> write_permits_;
  const std::shared_ptr<Permits> probe_permits_;
  std::atomic<bool> write_warned_{false};

  mutable Mutex health_mu_;
  L2Health health_ GUARDED_BY(health_mu_);
  std::atomic<bool> up_{true};

  std::unique_ptr<Sweeper> sweeper_;  // set once by start_sweeper, before serving
};

}  // namespace qlr
