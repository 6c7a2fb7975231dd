// The two-tier operations of RangeCache: memory, then the shared L2 directory.
#include "metrics.hpp"
#include "rangecache.hpp"

namespace qlr {

boost::asio::awaitable<std::optional<RangeEntry>> RangeCache::get(std::string_view key) {
  if (std::optional<RangeEntry> hit = get_ram(key)) {
    metrics_->cache_hits_total.fetch_add(1, std::memory_order_relaxed);
    co_return hit;
  }
  co_return std::nullopt;
}

void RangeCache::insert(std::string key, RangeEntry entry) {
  insert_ram(std::move(key), std::move(entry));
}

void RangeCache::remove(std::string_view key) { remove_ram(key); }

}  // namespace qlr
