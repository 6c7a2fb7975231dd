#include "server/whole_range_plan.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace qlr::server {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

bool holds(const WholeRangePlan::Held& h, std::uint64_t offset) noexcept {
  // offset - start < size avoids forming start + size, which may not fit.
  return offset >= h.start && offset - h.start < h.size;
}

// The last byte a held span holds. REQUIRES: size >= 1.
std::uint64_t held_last(const WholeRangePlan::Held& h) noexcept {
  return h.size - 1 > kU64Max - h.start ? kU64Max : h.start + (h.size - 1);
}

}  // namespace

WholeRangePlan::WholeRangePlan(std::uint64_t first, std::uint64_t last, std::vector<Held> held,
                               std::uint64_t chunk)
    : pos_(first), last_(last), held_(std::move(held)), chunk_(std::max<std::uint64_t>(chunk, 1)) {
  if (first > last) done_ = true;
}

std::optional<WholeRangePlan::Step> WholeRangePlan::next() {
  if (done_) return std::nullopt;
  Step step{pos_, last_, std::nullopt};
  const auto in =
      std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return holds(h, pos_); });
  if (in != held_.end()) {
    step.last = std::min(last_, held_last(*in));
    step.source = static_cast<std::size_t>(in - held_.begin());
  } else {
    // One chunk, stopping short of the next held span that starts inside it.
    const std::uint64_t room = last_ - pos_;
    step.last = pos_ + std::min(room, chunk_ - 1);
    for (const Held& h : held_) {
      if (h.size > 0 && h.start > pos_ && h.start <= step.last) step.last = h.start - 1;
    }
  }
  if (step.last == last_) {
    done_ = true;
  } else {
    pos_ = step.last + 1;
  }
  return step;
}

}  // namespace qlr::server
