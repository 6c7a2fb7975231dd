// WholeRangePlan: where each byte of a whole-range answer comes from.
//
// Under `--whole-ranges` the proxy answers a read with every byte from its first to its last,
// even when that spans a cached head extent, bytes only S3 holds and a cached tail. The plan cuts
// that span into steps, in order: a slice of a span the caller already holds in memory (a cached
// entry, or a chunk fetched before the answer began), or a fetch of at most one chunk from S3.
// Bytes held in memory are never fetched; a fetch never runs into held bytes, so a chunk may be
// shorter than the chunk size where a held span begins or the answer ends.
//
// The plan is produced one step at a time, so a long read with a small chunk costs no memory up
// front. Sans-I/O: plain values, no waiting, not synchronised (one owner at a time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qlr::server {

class WholeRangePlan {
 public:
  // A span of object bytes the caller holds: bytes start .. start + size - 1. Empty spans hold
  // nothing.
  struct Held {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
  };

  // Object bytes first .. last (inclusive), from `held[*source]` or, with no source, fetched.
  struct Step {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::size_t> source;

    bool operator==(const Step&) const = default;
  };

  // Plans bytes first .. last. Where several held spans hold a byte, the earliest in `held` wins.
  // REQUIRES: first <= last, chunk >= 1.
  WholeRangePlan(std::uint64_t first, std::uint64_t last, std::vector<Held> held,
                 std::uint64_t chunk);

  // The next step, or none once the step ending at `last` has been given.
  std::optional<Step> next();

 private:
  std::uint64_t pos_;  // first byte not yet planned; meaningful while !done_
  std::uint64_t last_;
  std::vector<Held> held_;
  std::uint64_t chunk_;
  bool done_ = false;
};

}  // namespace qlr::server
