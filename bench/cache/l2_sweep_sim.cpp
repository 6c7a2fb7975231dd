// l2_sweep_sim [requests] [zipf_s] [requests_per_second] [refresh_seconds]
//
// Hit ratio of the L2 directory under --l2cache-max-bytes, simulated over the real selection logic
// (SweepSchedule decides when a group is swept, plan_sweep what it removes) against the anchor: one
// ideal least-recently-used cache of the same size in bytes whose recency is exact. The workload
// is a Zipf-skewed stream of reads over 4096 head extents of 256 KiB (a 1 GiB universe) with a
// 64 MiB bound; a miss stores the entry (a new modification time), and a hit refreshes the
// modification time only when it is a minute old or more, as the proxy does (refresh_seconds
// changes that, to tell the cost of the coarse recency from that of the groups). Time advances by
// 1 / requests_per_second per read. Prints both hit ratios and their ratio.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache/l2_entry.hpp"
#include "cache/l2_sweep.hpp"

namespace {

constexpr std::uint64_t kEntry = 256 * 1024 + 60;  // an entry file: payload and head
constexpr int kKeys = 4096;
constexpr std::uint64_t kBound = 64ull << 20;
constexpr std::int64_t kNs = 1'000'000'000;

// The anchor: exact LRU by bytes.
class IdealLru {
 public:
  explicit IdealLru(std::uint64_t cap) : cap_(cap) {}
  bool access(int key) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      order_.splice(order_.end(), order_, it->second);
      return true;
    }
    order_.push_back(key);
    index_[key] = std::prev(order_.end());
    used_ += kEntry;
    while (used_ > cap_) {
      index_.erase(order_.front());
      order_.pop_front();
      used_ -= kEntry;
    }
    return false;
  }

 private:
  std::uint64_t cap_;
  std::uint64_t used_ = 0;
  std::list<int> order_;
  std::unordered_map<int, std::list<int>::iterator> index_;
};

// The directory as the proxy keeps it: files with modification times, swept group by group.
class SweptDirectory {
 public:
  explicit SweptDirectory(std::int64_t refresh_ns)
      : refresh_ns_(refresh_ns), schedule_(kBound, std::chrono::seconds(4), 0, {}) {
    for (int k = 0; k < kKeys; ++k) {
      names_.push_back(qlr::objkey("key" + std::to_string(k)));
      groups_.push_back(qlr::sweep_group_of(names_.back()));
    }
  }
  bool access(int key, std::int64_t now_ns) {
    auto it = mtime_.find(key);
    if (it != mtime_.end()) {
      if (now_ns - it->second >= refresh_ns_) it->second = now_ns;  // the hit's refresh
      return true;
    }
    mtime_[key] = now_ns;  // the fill's store
    bytes_ += kEntry;
    max_bytes_ = std::max(max_bytes_, bytes_);
    const auto t = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_ns));
    schedule_.note_stored(groups_[key], kEntry);
    // Sweeps take no time here: every due group is swept at once.
    const std::vector<unsigned> groups = schedule_.due(t);
    schedule_.started(groups, t);
    for (unsigned g : groups) sweep(g, now_ns);
    return false;
  }
  std::uint64_t max_bytes() const { return max_bytes_; }

 private:
  void sweep(unsigned g, std::int64_t now_ns) {
    std::vector<qlr::SweptFile> files;
    std::vector<int> keys;
    for (const auto& [k, m] : mtime_) {
      if (groups_[k] != g) continue;
      files.push_back(qlr::SweptFile{names_[k], kEntry, m, false});
      keys.push_back(k);
    }
    const qlr::SweepPlan plan = qlr::plan_sweep(files, qlr::group_share(kBound), now_ns);
    for (std::size_t i : plan.remove) {
      mtime_.erase(keys[i]);
      bytes_ -= kEntry;
    }
  }

  std::int64_t refresh_ns_;
  qlr::SweepSchedule schedule_;
  std::vector<std::string> names_;
  std::vector<unsigned> groups_;
  std::unordered_map<int, std::int64_t> mtime_;
  std::uint64_t bytes_ = 0;
  std::uint64_t max_bytes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const long requests = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 300000;
  const double s = argc > 2 ? std::strtod(argv[2], nullptr) : 0.9;
  const double rate = argc > 3 ? std::strtod(argv[3], nullptr) : 100.0;
  const double refresh_s = argc > 4 ? std::strtod(argv[4], nullptr) : 60.0;

  // Zipf over the keys, in a random order so that popularity is unrelated to the key's group.
  std::vector<double> weights(kKeys);
  for (int k = 0; k < kKeys; ++k) weights[k] = 1.0 / std::pow(k + 1, s);
  std::mt19937_64 rng(42);
  std::vector<int> perm(kKeys);
  for (int k = 0; k < kKeys; ++k) perm[k] = k;
  std::shuffle(perm.begin(), perm.end(), rng);
  std::discrete_distribution<int> pick(weights.begin(), weights.end());

  IdealLru ideal(kBound);
  SweptDirectory swept(static_cast<std::int64_t>(refresh_s * kNs));
  long ideal_hits = 0, swept_hits = 0;
  const std::int64_t step = static_cast<std::int64_t>(kNs / rate);
  std::int64_t now = 1'700'000'000 * kNs;
  for (long i = 0; i < requests; ++i) {
    const int key = perm[pick(rng)];
    now += step;
    ideal_hits += ideal.access(key);
    swept_hits += swept.access(key, now);
  }
  const double hi = static_cast<double>(ideal_hits) / requests;
  const double hs = static_cast<double>(swept_hits) / requests;
  std::printf(
      "zipf s=%.2f, %ld reads at %.0f/s, refresh after %.0f s, 4096 x 256 KiB entries, "
      "bound 64 MiB\n",
      s, requests, rate, refresh_s);
  std::printf("ideal LRU hit ratio %.4f\nswept directory hit ratio %.4f\nratio swept/ideal %.3f\n",
              hi, hs, hs / hi);
  std::printf("largest directory size / bound %.3f\n",
              static_cast<double>(swept.max_bytes()) / static_cast<double>(kBound));
  return 0;
}
