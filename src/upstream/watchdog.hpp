// A deadline over the waits of one coroutine's I/O objects: when it passes, `on_expiry` runs (it
// cancels the waits, or wakes the waiter) and expired() says that this is why they ended. A
// deadline is a value the waits return (asio::error::timed_out), not cancellation: cancellation
// means that the request's client went away.
//
// Threading: used on one thread, the one its executor runs on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace qlr::upstream {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A deadline `timeout` from now; none when `timeout` is zero (no limit).
inline Deadline deadline_after(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return std::nullopt;
  return std::chrono::steady_clock::now() + timeout;
}

class Watchdog {
 public:
  explicit Watchdog(const boost::asio::any_io_executor& executor)
      : timer_(executor), state_(std::make_shared<State>()) {}
  ~Watchdog() { state_->alive = false; }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Arms the deadline anew (none: disarms it) and clears expired(). `on_expiry` runs at most once,
  // on this thread, and never after the watchdog is gone.
  void arm(Deadline deadline, std::function<void()> on_expiry) {
    State& s = *state_;
    s.expired = false;
    ++s.generation;
    s.on_expiry = std::move(on_expiry);
    if (!deadline) {
      timer_.cancel();
      return;
    }
    timer_.expires_at(*deadline);
    // A handler of an earlier arming that had already fired sees another generation.
    timer_.async_wait([state = state_, generation = s.generation](boost::system::error_code ec) {
      if (ec || !state->alive || state->generation != generation) return;
      state->expired = true;
      if (state->on_expiry) state->on_expiry();
    });
  }
  void disarm() { arm(std::nullopt, nullptr); }

  // True once the armed deadline has passed (until armed again).
  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool alive = true;
    bool expired = false;
    std::uint64_t generation = 0;
    std::function<void()> on_expiry;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace qlr::upstream
