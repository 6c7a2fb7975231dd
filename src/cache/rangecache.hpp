// RangeCache: the process's cache of upstream byte ranges, keyed by the proxy's cache-key text.
//
// The memory tier is `RangeLru`: a least-recently-used map bounded by the total payload bytes it
// holds (keys, content types and bookkeeping are not counted). Entries are stored by value and
// share their byte buffer with every copy handed out, so a hit or an insert never copies the
// bytes. Recency upkeep is O(1): the entries live in a doubly linked list ordered from least to
// most recently used, and a hash index maps each key to its list node.
//
// `RangeCache` is the entry point the request path uses: `get`, `insert` and `remove` act on
// memory and, when an L2 directory is configured, on its entry files (a lookup that misses in
// memory reads the file and promotes what it finds; every insert and removal also goes to the
// directory in the background). They reach memory only through `get_ram`, `insert_ram` and
// `remove_ram`, so the memory lock is never held across a wait. There is one `RangeCache` per
// process, shared by handle; it is neither copyable nor movable.
//
// Thread-safety: every public member function of both classes may be called from any thread at
// once. `RangeLru::mutex_` guards `order_`, `index_` and `used_bytes_`; it is held for the whole
// of one lookup, insert (eviction loop included) or removal and never across anything that waits.
// `capacity_bytes_` is fixed at construction and read without the lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_annotations.hpp"
#include "cache/range_entry.hpp"

namespace qlr {

class L2Cache;
class Metrics;

class RangeLru {
 public:
  // An empty tier that keeps at most `capacity_bytes` payload bytes after every insert.
  explicit RangeLru(std::uint64_t capacity_bytes) noexcept : capacity_bytes_(capacity_bytes) {}
  RangeLru(const RangeLru&) = delete;
  RangeLru& operator=(const RangeLru&) = delete;

  // Returns a copy of the entry stored under `key` (sharing its buffer) and marks the key most
  // recently used. A miss returns none and changes nothing.
  std::optional<RangeEntry> get(std::string_view key);

  // Stores `entry` under `key`, replacing (and uncounting) any entry already there, and marks the
  // key most recently used. Then evicts from the least recently used end while the payload bytes
  // held exceed the capacity; the new key, being most recent, goes last, so an entry longer than
  // the capacity leaves the tier empty. Equality with the capacity evicts nothing.
  void insert(std::string key, RangeEntry entry);

  // Drops the entry under `key`, if any. An absent key changes nothing.
  void remove(std::string_view key);

  std::uint64_t capacity_bytes() const noexcept { return capacity_bytes_; }
  // Sum of the payload lengths of the entries held.
  std::uint64_t used_bytes() const;
  // Number of entries held.
  std::size_t size() const;
  // The keys held, least recently used first. For tests and diagnostics: O(n) and copies the keys.
  std::vector<std::string> keys_by_recency() const;

 private:
  struct Node {
    std::string key;
    RangeEntry entry;
  };
  using Order = std::list<Node>;

  // Marks the node most recently used: moves it to the back of `order_`. Pointer surgery only; no
  // node is copied and no iterator or index key is invalidated.
  void bump(Order::iterator node) noexcept REQUIRES(mutex_);

  const std::uint64_t capacity_bytes_;
  mutable Mutex mutex_;
  Order order_ GUARDED_BY(mutex_);  // least recently used at the front
  // Key → node. The index keys view the `key` strings inside the list nodes; list nodes never
  // move, so a view stays valid until its node is erased (erase the index entry first).
  std::unordered_map<std::string_view, Order::iterator> index_ GUARDED_BY(mutex_);
  std::uint64_t used_bytes_ GUARDED_BY(mutex_) = 0;
};

class RangeCache {
 public:
  // An empty cache bounded to `capacity_bytes` payload bytes in memory, counting its hits in
  // `metrics`, over the optional L2 directory `l2`.
  RangeCache(std::uint64_t capacity_bytes, std::shared_ptr<Metrics> metrics,
             std::shared_ptr<L2Cache> l2 = nullptr) noexcept
      : ram_(capacity_bytes), metrics_(std::move(metrics)), l2_(std::move(l2)) {}
  RangeCache(const RangeCache&) = delete;
  RangeCache& operator=(const RangeCache&) = delete;

  // Memory first, then the L2 entry file. A memory hit counts cache_hits_total; an L2 read counts
  // its outcome (see cache/l2cache.hpp) and a decoded entry is promoted into memory. Never fails:
  // every problem is a miss. `from_l2`, when given, is set to true by a hit from an entry file.
  boost::asio::awaitable<std::optional<RangeEntry>> get(std::string_view key,
                                                        bool* from_l2 = nullptr);
  // Stores into memory at once and, with an L2 directory, starts the background store of the
  // entry file. REQUIRES: called on a thread of the runtime.
  void insert(std::string key, RangeEntry entry);
  // Removes from memory and, with an L2 directory, starts the background removal of the file.
  void remove(std::string_view key);

  // Memory tier only; see RangeLru::get.
  std::optional<RangeEntry> get_ram(std::string_view key) { return ram_.get(key); }
  // Memory tier only; see RangeLru::insert.
  void insert_ram(std::string key, RangeEntry entry) {
    ram_.insert(std::move(key), std::move(entry));
  }
  // The memory part of a removal; see RangeLru::remove.
  void remove_ram(std::string_view key) { ram_.remove(key); }

  std::uint64_t capacity_bytes() const noexcept { return ram_.capacity_bytes(); }
  std::uint64_t used_bytes() const { return ram_.used_bytes(); }
  std::size_t size() const { return ram_.size(); }
  // Keys in memory, least recently used first (tests and diagnostics).
  std::vector<std::string> keys_by_recency() const { return ram_.keys_by_recency(); }

 private:
  RangeLru ram_;
  const std::shared_ptr<Metrics> metrics_;
  const std::shared_ptr<L2Cache> l2_;  // null without an L2 directory
};

}  // namespace qlr
