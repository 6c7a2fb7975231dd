// When a request that has no response head yet is sent once more on another connection (a hedged
// request), for one host: after a fixed delay, or after the host's recent p95 time to the response
// head (`auto`), kept within a floor and a cap. A budget keeps hedges to at most 5 % of the host's
// requests over a sliding window, so a host that is slow for everyone gets no double load.
//
// Sans-I/O: the caller gives the time. Plain values; one policy per host and worker.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qlr::upstream {

// How hedging is set: off, after a fixed delay, or after the host's recent p95 (auto).
struct HedgeSetting {
  enum class Mode { Off, Fixed, Auto } mode = Mode::Off;
  std::chrono::milliseconds after{0};  // for Fixed
};

class HedgePolicy {
 public:
  using Clock = std::chrono::steady_clock;

  // The auto delay stays within these, and needs this many samples first.
  static constexpr std::chrono::milliseconds kAutoFloor{5};
  static constexpr std::chrono::milliseconds kAutoCap{2000};
  static constexpr std::size_t kMinSamples = 20;
  // Hedges may be at most this share of the requests of the window, which spans kBuckets seconds.
  static constexpr double kBudget = 0.05;
  static constexpr std::size_t kBuckets = 10;

  explicit HedgePolicy(HedgeSetting setting) : setting_(setting) {}

  // A request was sent (a first attempt or a repeat, not a hedge).
  void note_request(Clock::time_point now);
  // A response head arrived `took` after its request was sent.
  void note_head_time(Clock::duration took);

  // How long a request may wait for its head before it is hedged; none: it is not.
  std::optional<Clock::duration> delay() const;
  // True when a hedge may be sent now within the budget, and counts it.
  bool take_hedge(Clock::time_point now);

 private:
  struct Bucket {
    std::int64_t second = -1;
    std::uint64_t requests = 0;
    std::uint64_t hedges = 0;
  };
  Bucket& bucket(Clock::time_point now);

  static constexpr std::size_t kSamples = 256;

  const HedgeSetting setting_;
  std::array<Bucket, kBuckets> window_{};
  std::array<Clock::duration, kSamples> samples_{};
  std::size_t sample_count_ = 0;  // samples taken so far (the ring holds the last kSamples)
};

}  // namespace qlr::upstream
