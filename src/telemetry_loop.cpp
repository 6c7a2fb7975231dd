// The periodic telemetry line. Threading: one detached coroutine on the io_context; it reads the
// shared Metrics and writes whole lines to standard output with single write calls.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "telemetry_loop.hpp"

#include "telemetry.hpp"
#include "write_all.hpp"

namespace qlr {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> snapshot_loop(std::shared_ptr<Metrics> metrics,
                                    std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Ticks are due at start, start + period, start + 2 period, ...: a late task fires the missed
  // ticks one right after the other until it has caught up.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (!write_all(STDOUT_FILENO, snapshot_line(*metrics) + "\n")) co_return;
    due += period;
  }
}

}  // namespace

void spawn_snapshot_loop(std::shared_ptr<Metrics> metrics, std::chrono::seconds period,
                         boost::asio::any_io_executor executor) {
  if (period.count() <= 0) return;  // an interval of 0 switches the telemetry line off
  asio::co_spawn(asio::make_strand(executor), snapshot_loop(std::move(metrics), period),
                 asio::detached);
}

}  // namespace qlr
