// L2Cache: the second tier of the range cache, a shared directory of entry files (format and layout
// in l2_entry.hpp), and the operations that read, write and delete those files.
//
// No request ever waits for the tier: permits are only tried (128 reads; 32 stores and removals
// together); every file operation runs on the pool for blocking work under a per-operation
// deadline; stores and removals run as detached tasks. A job whose deadline expired runs on, keeps
// its permit until it ends, and its result is dropped. Every failure makes the request concerned
// fall back to S3 while the tier stays in service for the next one.
//
// Thread-safety: all members may be used from any thread. The only mutable state is the two permit
// counters and `write_warned_`, all atomics.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cache/range_entry.hpp"

namespace qlr {

class Metrics;

// A counting semaphore whose permits are only ever tried, never waited for. A `Permit` gives its
// slot back when destroyed, wherever it has moved to by then.
class Permits : public std::enable_shared_from_this<Permits> {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::move(other.owner_)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (owner_) owner_->available_.fetch_add(1, std::memory_order_release);
    }

   private:
    friend class Permits;
    explicit Permit(std::shared_ptr<Permits> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<Permits> owner_;
  };

  explicit Permits(std::size_t count) : available_(count) {}
  // A permit when one is free, none otherwise.
  std::optional<Permit> try_acquire();
  std::size_t available() const { return available_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::size_t> available_;
};

class L2Cache {
 public:
  // What an L2 lookup found: a decoded entry (Read), something that is not a valid entry
  // (Corrupt: bytes the decoder refuses, and anything but a regular file, symbolic links
  // included), no file, a read error, an expired deadline, or no free read permit.
  enum class Found { NoPermit, Read, Corrupt, NoFile, Failed, TimedOut };
  struct Lookup {
    Found found = Found::Failed;
    std::optional<RangeEntry> entry;  // set for Read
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
  // with_limits with 128 reads and 32 writes.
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
  // has not answered by then (it is left to run, holding no permit).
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

  L2Cache(std::filesystem::path dir, std::size_t shard_depth, std::chrono::nanoseconds timeout,
          std::shared_ptr<Metrics> metrics, boost::asio::any_io_executor io,
          boost::asio::any_io_executor blocking, std::size_t read_limit, std::size_t write_limit);

 private:
  const std::filesystem::path dir_;
  const std::size_t shard_depth_;
  const std::chrono::nanoseconds timeout_;
  const std::shared_ptr<Metrics> metrics_;
  const boost::asio::any_io_executor io_;
  const boost::asio::any_io_executor blocking_;
  const std::shared_ptr<Permits> read_permits_;
  const std::shared_ptr<Permits> write_permits_;
  std::atomic<bool> write_warned_{false};
};

}  // namespace qlr
