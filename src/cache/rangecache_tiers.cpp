// The two-tier operations of RangeCache: memory, then the shared L2 directory. The memory lock is
// taken only inside the *_ram calls, never across the L2 wait.
#include "cache/l2_entry.hpp"
#include "cache/l2cache.hpp"
#include "metrics/metrics.hpp"
#include "cache/rangecache.hpp"

namespace qlr {

boost::asio::awaitable<std::optional<RangeEntry>> RangeCache::get(std::string_view key) {
  if (std::optional<RangeEntry> hit = get_ram(key)) {
    metrics_->cache_hits_total.fetch_add(1, std::memory_order_relaxed);
    co_return hit;
  }
  if (!l2_) co_return std::nullopt;

  const std::string owned_key(key);  // the caller's view need not outlive the wait
  L2Cache::Lookup found = co_await l2_->lookup(owned_key);
  switch (found.found) {
    case L2Cache::Found::Read: {
      RangeEntry& entry = *found.entry;
      metrics_->l2cache_hits_total.fetch_add(1, std::memory_order_relaxed);
      metrics_->bytes_from_ssd_total.fetch_add(entry.size(), std::memory_order_relaxed);
      metrics_->cache_hits_total.fetch_add(1, std::memory_order_relaxed);
      insert_ram(owned_key, entry);  // promotion only: nothing is written back to L2
      co_return std::move(entry);
    }
    case L2Cache::Found::NoFile:
      metrics_->l2cache_misses_total.fetch_add(1, std::memory_order_relaxed);
      co_return std::nullopt;
    case L2Cache::Found::Corrupt:
    case L2Cache::Found::NoPermit:
    case L2Cache::Found::Failed:
    case L2Cache::Found::TimedOut:
    case L2Cache::Found::Down:  // the tier is marked down: the outage shows in the errors
      metrics_->l2cache_errors_total.fetch_add(1, std::memory_order_relaxed);
      co_return std::nullopt;
  }
  co_return std::nullopt;
}

void RangeCache::insert(std::string key, RangeEntry entry) {
  if (l2_) L2Cache::store_range(l2_, key, entry);  // shares the buffer; the store encodes it later
  insert_ram(std::move(key), std::move(entry));
}

void RangeCache::remove(std::string_view key) {
  remove_ram(key);
  if (l2_) L2Cache::remove_range(l2_, key);
}

}  // namespace qlr
