// ReadAheadBudget: the bytes that read streams may hold ahead of their readers, all streams
// together.
//
// A stream request takes its share of the budget for as long as it is in flight: the most its
// answer can hold in the client's memory before the reader takes it. When the budget is spent,
// streams send no request before their reader needs it (the one after the request being read, or
// the first request of a sequential run whose reader has not come back yet); each waits for its
// reader and sends its next request when the reader gets there. A request the reader waits on is
// sent regardless, without a share when none is left: the budget bounds read-ahead, not reads.
//
// Thread-safety: every member may be called from any thread (one atomic counter).
#pragma once

#include <atomic>
#include <cstdint>

namespace qlr::server {

class ReadAheadBudget {
 public:
  explicit ReadAheadBudget(std::uint64_t limit) noexcept : limit_(limit) {}

  // Takes `bytes` when that many are left; false (nothing taken) otherwise.
  bool try_take(std::uint64_t bytes) noexcept {
    std::uint64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ || used > limit_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }

  // Gives back what try_take took.
  void give(std::uint64_t bytes) noexcept { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  std::uint64_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const noexcept { return limit_; }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

}  // namespace qlr::server
