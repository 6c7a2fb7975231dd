/*
 * Takes a permit by lowering the counter with a compare-and-swap, so it never drops below zero.
 */
#include "cache/file_jobs.hpp"

namespace qlr {

std::optional<Permits::Permit> Permits::try_acquire() {
  std::size_t n = available_.load(std::memory_order_acquire);
  while (n > 0) {
    if (available_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
      return Permit(shared_from_this());
    }
  }
  return std::nullopt;
}

}  // namespace qlr
