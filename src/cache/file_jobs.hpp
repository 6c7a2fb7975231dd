// What bounds the L2 tier's file work: permits that a request only ever tries (never waits for),
// and `run_blocking`, which runs one file job on the pool for blocking work under a deadline.
//
// A file job cannot be cancelled (a thread inside a call to a hung mount stays there), so the
// waiter gives up at the deadline and the job runs on alone: it touches only the block it shares
// with the waiter (and the permit it holds), never the waiter's frame.
//
// Thread-safety: `Permits` may be used from any thread (one atomic). `run_blocking` posts the job
// to the pool and the job's result back to the waiter's executor, which also owns the deadline
// timer, so the two never touch the shared block at the same time.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>

#include "base/cancellation.hpp"
#include "base/use_tuple.hpp"

namespace qlr {

// A counting semaphore whose permits are only ever tried, never waited for. A `Permit` gives its
// slot back when destroyed, wherever it has moved to by then.
class Permits : public std::enable_shared_from_this<Permits> {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::move(other.owner_)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (owner_) owner_->available_.fetch_add(1, std::memory_order_release);
    }

   private:
    friend class Permits;
    explicit Permit(std::shared_ptr<Permits> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<Permits> owner_;
  };

  explicit Permits(std::size_t count) : available_(count) {}
  // A permit when one is free, none otherwise.
  std::optional<Permit> try_acquire();
  std::size_t available() const { return available_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::size_t> available_;
};

// Runs `job` on the blocking pool and waits for its result until `deadline`. A result that is in
// when the waiter wakes wins over an expired deadline. On expiry returns none; the job runs on and
// its result is dropped. A job that throws yields `on_throw(what)`.
// REQUIRES: the calling coroutine's executor runs one handler at a time (a strand).
template <class Result, class Job, class OnThrow>
boost::asio::awaitable<std::optional<Result>> run_blocking(
    boost::asio::any_io_executor pool, Job job, std::chrono::steady_clock::time_point deadline,
    OnThrow on_throw) {
  auto ex = co_await boost::asio::this_coro::executor;
  struct Shared {
    explicit Shared(const boost::asio::any_io_executor& e) : timer(e) {}
    boost::asio::steady_timer timer;
    std::optional<Result> result;
  };
  auto shared = std::make_shared<Shared>(ex);
  boost::asio::post(pool, [shared, ex, job = std::move(job), on_throw]() mutable {
    std::optional<Result> r;
    {
      // The job, and the permit it holds, is gone before its result is handed over: whoever
      // sees the result also sees the permit back.
      Job run = std::move(job);
      try {
        r.emplace(run());
      } catch (const std::exception& e) {
        r.emplace(on_throw(e.what()));
      }
    }
    boost::asio::post(ex, [shared, r = std::move(r)]() mutable {
      shared->result = std::move(r);
      shared->timer.cancel();
    });
  });
  shared->timer.expires_at(deadline);
  co_await shared->timer.async_wait(use_tuple);  // ends at the deadline or when the job is done
  // The job's completion also cancels the timer: only the waiter's own state tells a request
  // that was cancelled (its client went away) from one whose job finished.
  co_await throw_if_cancelled();
  co_return std::move(shared->result);
}

}  // namespace qlr
