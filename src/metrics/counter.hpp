// Counter and Gauge: the value types of the counter table (metrics.hpp), so that a call site says
// what it does (`inc()`, `add(n)`, `dec()`) and the memory order is chosen in one place.
//
// Relaxed order throughout: a counter orders nothing else, and readers take each value on its own
// (several values read together are not a consistent cut). Safe from any thread.
#pragma once

#include <atomic>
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
using metric_type_counter = Counter;
using metric_type_gauge = Gauge;

}  // namespace qlr
