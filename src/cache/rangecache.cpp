#include "cache/rangecache.hpp"

#include <iterator>
#include <utility>

namespace qlr {

std::optional<RangeEntry> RangeLru::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  bump(found->second);
  // Copying the entry copies the shared_ptr, not the bytes.
  return found->second->entry;
}

void RangeLru::insert(std::string key, RangeEntry entry) {
  std::lock_guard lock(mutex_);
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
  std::lock_guard lock(mutex_);
  const auto found = index_.find(key);
  if (found == index_.end()) return;
  const auto node = found->second;
  index_.erase(found);
  used_bytes_ -= node->entry.size();
  order_.erase(node);
}

std::uint64_t RangeLru::used_bytes() const {
  std::lock_guard lock(mutex_);
  return used_bytes_;
}

std::size_t RangeLru::size() const {
  std::lock_guard lock(mutex_);
  return index_.size();
}

std::vector<std::string> RangeLru::keys_by_recency() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  keys.reserve(order_.size());
  for (const Node& node : order_) keys.push_back(node.key);
  return keys;
}

void RangeLru::bump(Order::iterator node) noexcept {
  order_.splice(order_.end(), order_, node);
}

}  // namespace qlr
