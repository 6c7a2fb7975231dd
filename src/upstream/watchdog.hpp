// A deadline over the waits of one coroutine's I/O objects: when it passes, `on_expiry` runs (it
// cancels the waits, or wakes the waiter) and expired() says that this is why they ended. A
// deadline is a value the waits return (asio::error::timed_out), not cancellation: cancellation
// means that the request's client went away.
//
// Moving a deadline is cheap, because it is done before every wait for body bytes: the timer is
// armed only when no earlier expiry is pending, and an expiry that finds the deadline moved on
// arms the timer again for the new one (once per timeout at most).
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
  // `on_expiry` runs on this thread when an armed deadline passes, never after the watchdog is
  // gone.
  Watchdog(const boost::asio::any_io_executor& executor, std::function<void()> on_expiry)
      : timer_(executor), state_(std::make_shared<State>()) {
    state_->on_expiry = std::move(on_expiry);
  }
  ~Watchdog() { state_->alive = false; }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Sets the deadline anew (none: no deadline) and clears expired().
  void arm(Deadline deadline) {
    state_->deadline = deadline;
    state_->expired = false;
    if (!deadline) return;  // a pending expiry finds no deadline and does nothing
    if (state_->pending && *state_->pending <= *deadline) return;  // it will look again then
    start(*deadline);
  }
  void disarm() { arm(std::nullopt); }

  // True once the armed deadline has passed (until armed again).
  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool alive = true;
    bool expired = false;
    Deadline deadline;
    Deadline pending;  // when the timer's wait ends, while one is under way
    std::uint64_t generation = 0;
    std::function<void()> on_expiry;
  };

  void start(std::chrono::steady_clock::time_point at) {
    State& s = *state_;
    s.pending = at;
    const std::uint64_t generation = ++s.generation;
    timer_.expires_at(at);  // an earlier wait ends as cancelled, and is then of another generation
    timer_.async_wait([this, state = state_, generation](boost::system::error_code ec) {
      if (!state->alive || state->generation != generation) return;
      state->pending.reset();
      if (ec || !state->deadline) return;
      if (std::chrono::steady_clock::now() < *state->deadline) {
        start(*state->deadline);  // the deadline moved on meanwhile
        return;
      }
      state->expired = true;
      if (state->on_expiry) state->on_expiry();
    });
  }

  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace qlr::upstream
