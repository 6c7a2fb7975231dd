// Waiting for something another thread or process brings about, always with a deadline: a wait
// that could last forever would hold a CI run instead of failing the test.
//
// A test waits for the event it needs (a count reached, a close seen, a marker answered), never
// for a while: a sleep is either too short on a loaded machine or longer than needed everywhere.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <source_location>
#include <string_view>
#include <thread>

namespace qlr::test {

// How long wait_until waits by default: far beyond what the awaited thing takes even on a loaded
// machine or under a sanitizer, so running out means it is not coming.
inline constexpr std::chrono::milliseconds kGenerousWait = std::chrono::seconds(30);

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

// Waits until `done` holds, as eventually() does. Running past `limit` is a failure of the test,
// reported at the caller's line with `what` (what was awaited). Returns whether `done` came to
// hold, so that a test that cannot go on without it can return.
template <class Pred>
bool wait_until(std::string_view what, Pred done, std::chrono::milliseconds limit = kGenerousWait,
                std::source_location where = std::source_location::current()) {
  if (eventually(done, limit)) return true;
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
      << "waited " << limit.count() << " ms in vain for " << what;
  return false;
}

// Whether `result` is ready within `limit`; get() on it then cannot block. REQUIRES: `result` is
// valid.
template <class Future>
bool ready_within(const Future& result,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return result.wait_for(limit) == std::future_status::ready;
}

}  // namespace qlr::test
