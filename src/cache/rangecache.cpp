#include "cache/rangecache.hpp"

#include <iterator>
#include <utility>

#include "cache/l2cache.hpp"
#include "metrics/metrics.hpp"

namespace qlr {

std::optional<RangeEntry> RangeLru::get(std::string_view key) {
  MutexLock lock(mutex_);
  const auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  bump(found->second);
  // Copying the entry copies the shared_ptr, not the bytes.
  return found->second->entry;
}

void RangeLru::insert(std::string key, RangeEntry entry) {
  MutexLock lock(mutex_);
  const std::uint64_t added = entry.size();
  if (const auto found = index_.find(key); found != index_.end()) {
    // Replacement keeps the node (and the index key viewing it) and swaps the value in place.
    used_bytes_ -= found->second->entry.size();
    found->second->entry = std::move(entry);
    bump(found->second);
  } else {
    order_.push_back(Node{std::move(key), std::move(entry)});
    const auto node = std::prev(order_.end());
    try {
      index_.emplace(std::string_view(node->key), node);
    } catch (...) {
      order_.pop_back();  // keep list and index holding the same keys if the index cannot grow
      throw;
    }
  }
  used_bytes_ += added;

  // The new key sits at the back, so it is the last candidate; an entry longer than the capacity
  // therefore clears the whole tier, itself included.
  while (used_bytes_ > capacity_bytes_ && !order_.empty()) {
    Node& victim = order_.front();
    index_.erase(std::string_view(victim.key));  // before the node (which owns the key) goes
    used_bytes_ -= victim.entry.size();
    order_.pop_front();
  }
}

void RangeLru::remove(std::string_view key) {
  MutexLock lock(mutex_);
  const auto found = index_.find(key);
  if (found == index_.end()) return;
  const auto node = found->second;
  index_.erase(found);
  used_bytes_ -= node->entry.size();
  order_.erase(node);
}

std::uint64_t RangeLru::used_bytes() const {
  MutexLock lock(mutex_);
  return used_bytes_;
}

std::size_t RangeLru::size() const {
  MutexLock lock(mutex_);
  return index_.size();
}

std::vector<std::string> RangeLru::keys_by_recency() const {
  MutexLock lock(mutex_);
  std::vector<std::string> keys;
  keys.reserve(order_.size());
  for (const Node& node : order_) keys.push_back(node.key);
  return keys;
}

void RangeLru::bump(Order::iterator node) noexcept {
  order_.splice(order_.end(), order_, node);
}

// --- The two-tier operations: memory, then the shared L2 directory. The memory lock is taken only
// inside the *_ram calls, never across the L2 wait.

boost::asio::awaitable<std::optional<RangeEntry>> RangeCache::get(std::string_view key,
                                                                  bool* from_l2) {
  if (std::optional<RangeEntry> hit = get_ram(key)) {
    metrics_->cache_hits_total.inc();
    co_return hit;
  }
  if (!l2_) co_return std::nullopt;

  const std::string owned_key(key);  // the caller's view need not outlive the wait
  L2Cache::Lookup found = co_await l2_->lookup(owned_key);
  switch (found.found) {
    case L2Cache::Found::Read: {
      RangeEntry& entry = *found.entry;
      metrics_->l2cache_hits_total.inc();
      metrics_->bytes_from_ssd_total.add(entry.size());
      metrics_->cache_hits_total.inc();
      insert_ram(owned_key, entry);  // promotion only: nothing is written back to L2
      if (from_l2) *from_l2 = true;
      co_return std::move(entry);
    }
    case L2Cache::Found::NoFile:
      metrics_->l2cache_misses_total.inc();
      co_return std::nullopt;
    case L2Cache::Found::Corrupt:
    case L2Cache::Found::NoPermit:
    case L2Cache::Found::Failed:
    case L2Cache::Found::TimedOut:
    case L2Cache::Found::Down:  // the tier is marked down: the outage shows in the errors
      metrics_->l2cache_errors_total.inc();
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
