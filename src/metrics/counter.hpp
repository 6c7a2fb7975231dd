// Counter and Gauge: the value types of the counter table (metrics.hpp), so that a call site says
// what it does (`inc()`, `add(n)`, `dec()`) and the memory order is chosen in one place.
//
// Relaxed order throughout: a counter orders nothing else, and readers take each value on its own
// (several values read together are not a consistent cut). Safe from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qlr {

// A count that only grows.
class Counter {
 public:
  void inc() noexcept { value_.fetch_add(1, std::memory_order_relaxed); }
  void add(std::uint64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t load() const noexcept { return value_.load(std::memory_order_relaxed); }
  // Sets the value outright: for tests that need a counter at a given value.
  void set_for_test(std::uint64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A count that goes up and down (things in progress).
class Gauge {
 public:
  void inc() noexcept { value_.fetch_add(1, std::memory_order_relaxed); }
  void dec() noexcept { value_.fetch_sub(1, std::memory_order_relaxed); }
  std::uint64_t load() const noexcept { return value_.load(std::memory_order_relaxed); }
  void set_for_test(std::uint64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// The table's `type` column names the value type: counter → Counter, gauge → Gauge.
// Upper bounds (seconds) of the buckets of every latency histogram: from a tenth of a millisecond
// (a read from memory) to a minute (an S3 wait at its deadline), about three to a decade.
inline constexpr std::array<double, 18> kLatencyBuckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
    0.1,    0.25,    0.5,    1,     2.5,    5,     10,   30,    60};

// A latency histogram in the Prometheus sense: counts of observations per bucket, their number
// and their sum. Lock-free; readers see each count on its own.
class Histogram {
 public:
  void observe(std::chrono::nanoseconds took) noexcept {
    const double seconds = std::chrono::duration<double>(took).count();
    std::size_t i = 0;
    while (i < kLatencyBuckets.size() && seconds > kLatencyBuckets[i]) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);  // the last one is +Inf
    count_.fetch_add(1, std::memory_order_relaxed);
    sum_ns_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0)),
                      std::memory_order_relaxed);
  }
  // Observations at or below kLatencyBuckets[i] (i == size: all of them).
  std::uint64_t cumulative(std::size_t i) const noexcept {
    std::uint64_t n = 0;
    for (std::size_t k = 0; k <= i; ++k) n += buckets_[k].load(std::memory_order_relaxed);
    return n;
  }
  std::uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }
  double sum_seconds() const noexcept {
    return static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  }

 private:
  std::array<std::atomic<std::uint64_t>, kLatencyBuckets.size() + 1> buckets_{};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> sum_ns_{0};
};

using metric_type_counter = Counter;
using metric_type_gauge = Gauge;

}  // namespace qlr
