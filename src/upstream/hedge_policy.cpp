/*
 * Sets the hedge delay from a ring of recent head times, and the budget from per-second counters
 * of requests and hedges. The two records are independent: delay() says when to hedge,
 * take_hedge() whether the budget allows it.
 */
#include "upstream/hedge_policy.hpp"

#include <algorithm>
#include <vector>

namespace qlr::upstream {

HedgePolicy::Bucket& HedgePolicy::bucket(Clock::time_point now) {
  const std::int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Second 123 uses slot 3 and overwrites what second 113 left there.
  Bucket& b = window_[static_cast<std::size_t>(second) % kBuckets];
  if (b.second != second) b = Bucket{second, 0, 0};  // a second that left the window
  return b;
}

void HedgePolicy::note_request(Clock::time_point now) {
  ++bucket(now).requests;
}

void HedgePolicy::note_head_time(Clock::duration took) {
  samples_[sample_count_ % kSamples] = took;
  ++sample_count_;
}

std::optional<HedgePolicy::Clock::duration> HedgePolicy::delay() const {
  switch (setting_.mode) {
    case HedgeSetting::Mode::Off:
      return std::nullopt;
    case HedgeSetting::Mode::Fixed:
      return setting_.after;
    case HedgeSetting::Mode::Auto:
      break;
  }
  if (sample_count_ < kMinSamples) return std::nullopt;
  std::vector<Clock::duration> recent(samples_.begin(),
                                      samples_.begin() + std::min(sample_count_, kSamples));
  // With 20 samples this is index 19, the largest; with 256 it is 243.
  const std::size_t at = recent.size() * 95 / 100;
  std::nth_element(recent.begin(), recent.begin() + at, recent.end());
  return std::clamp<Clock::duration>(recent[at], kAutoFloor, kAutoCap);
}

bool HedgePolicy::take_hedge(Clock::time_point now) {
  const std::int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::uint64_t requests = 0;
  std::uint64_t hedges = 0;
  for (const Bucket& b : window_) {
    if (b.second > second - static_cast<std::int64_t>(kBuckets)) {
      requests += b.requests;
      hedges += b.hedges;
    }
  }
  // Counts the hedge being asked for: 19 requests in the window allow none, 20 allow one, 40 a
  // second.
  if (static_cast<double>(hedges + 1) > kBudget * static_cast<double>(requests)) return false;
  ++bucket(now).hedges;
  return true;
}

}  // namespace qlr::upstream
