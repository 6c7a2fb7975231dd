// Cost of a memory hit in the range cache (get_ram of a present key) at 10^2 and 10^6 entries.
// Recency upkeep is O(1), so the two sizes should cost about the same; the "Spread" variant walks
// many keys and so also pays for cache misses on the larger index.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cache/rangecache.hpp"

namespace {

std::string key_of(std::int64_t i) {
  return "obj-" + std::to_string(i) + "@0-262143";
}

// A cache holding `n` entries of 16-byte payloads, with room to spare.
std::unique_ptr<qlr::RangeLru> filled_cache(std::int64_t n) {
  auto cache = std::make_unique<qlr::RangeLru>(std::uint64_t{1} << 40);
  for (std::int64_t i = 0; i < n; ++i) {
    cache->insert(key_of(i),
                  qlr::RangeEntry{"application/octet-stream",
                                  std::make_shared<const std::string>(16, 'x'), 0, 262144});
  }
  return cache;
}

// The same key over and over: the algorithmic cost of a hit (hash, lookup, splice, entry copy).
void BM_GetRamHit(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const auto cache = filled_cache(n);
  const std::string key = key_of(n / 2);
  for (auto _ : state) {
    auto hit = cache->get(key);
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_GetRamHit)->Arg(100)->Arg(1'000'000);

// 64 keys spread evenly over the whole cache, taken in turn.
void BM_GetRamHitSpread(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const auto cache = filled_cache(n);
  std::vector<std::string> keys;
  for (std::int64_t i = 0; i < 64; ++i) keys.push_back(key_of(i * n / 64));
  std::size_t next = 0;
  for (auto _ : state) {
    auto hit = cache->get(keys[next]);
    benchmark::DoNotOptimize(hit);
    next = (next + 1) % keys.size();
  }
}
BENCHMARK(BM_GetRamHitSpread)->Arg(100)->Arg(1'000'000);

}  // namespace

BENCHMARK_MAIN();
