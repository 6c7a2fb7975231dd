// Waiting for something another thread or process brings about, always with a deadline: a wait
// that could last forever would hold a CI run instead of failing the test.
#pragma once

#include <chrono>
#include <future>
#include <thread>

namespace qlr::test {

// Polls `done` every 5 ms until it holds or `limit` has passed; returns its last answer.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Whether `result` is ready within `limit`; get() on it then cannot block. REQUIRES: `result` is
// valid.
template <class Future>
bool ready_within(const Future& result,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return result.wait_for(limit) == std::future_status::ready;
}

}  // namespace qlr::test
