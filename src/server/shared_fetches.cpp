/*
 * Keeps a table with one flight per key: the caller that finds no flight adds one and spawns a
 * task to await the fetch, and later callers join it. A caller that finds the flight unfinished
 * registers its own wake-up channel and sleeps on it. The task removes the flight from the table,
 * then publishes the result, then wakes the waiters. The table lock and a flight's lock are taken
 * one after the other, never nested.
 */
#include "server/shared_fetches.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace qlr::server {

namespace asio = boost::asio;

namespace {

// One waiter's wake-up; the fetch's task sends once, from whatever thread it runs on.
using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

struct SharedFetches::Flight {
  Mutex mu;
  bool done GUARDED_BY(mu) = false;
  std::optional<RangeEntry> entry GUARDED_BY(mu);
  std::optional<std::uint64_t> earliest
      GUARDED_BY(mu);  // the least start the reads taking part want
  std::vector<std::shared_ptr<Wake>> waiters GUARDED_BY(mu);
};

asio::awaitable<SharedFetches::Outcome> SharedFetches::run(
    const std::string& key, asio::awaitable<std::optional<RangeEntry>> fetch,
    std::optional<std::uint64_t> start) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    MutexLock lock(mu_);
    std::shared_ptr<Flight>& slot = flights_[key];
    if (!slot) {
      slot = std::make_shared<Flight>();
      leader = true;
    }
    flight = slot;
  }
  // Room for one message lets a wake-up sent before this coroutine starts to receive wait in the
  // channel instead of being lost.
  auto wake = std::make_shared<Wake>(executor, 1);
  {
    MutexLock lock(flight->mu);
    // The fetch may have ended between the table lookup and here.
    if (flight->done) co_return Outcome{flight->entry, !leader, start};
    // Registering under the same lock as the check of done means the task either finds this waiter
    // or has already published the result.
    flight->waiters.push_back(wake);
    // Starts 500, 200 and 300 leave 200.
    if (start && (!flight->earliest || *start < *flight->earliest)) flight->earliest = start;
  }
  if (leader) {
    asio::co_spawn(executor, settle(shared_from_this(), key, flight, std::move(fetch)),
                   asio::detached);
  }
  co_await wake->async_receive(asio::use_awaitable);
  MutexLock lock(flight->mu);
  co_return Outcome{flight->entry, !leader, flight->earliest};
}

asio::awaitable<void> SharedFetches::settle(std::shared_ptr<SharedFetches> self, std::string key,
                                            std::shared_ptr<Flight> flight,
                                            asio::awaitable<std::optional<RangeEntry>> fetch) {
  std::optional<RangeEntry> entry;
  try {
    std::optional<RangeEntry> fetched = co_await std::move(fetch);
    entry = std::move(fetched);
  } catch (const std::exception&) {
    // A fetch that failed in an unexpected way is a failed fetch: every waiter falls back.
  }
  {
    MutexLock lock(self->mu_);
    auto it = self->flights_.find(key);
    // The pointer comparison spares a newer flight under the same key.
    if (it != self->flights_.end() && it->second == flight) self->flights_.erase(it);
  }
  std::vector<std::shared_ptr<Wake>> waiters;
  {
    MutexLock lock(flight->mu);
    flight->done = true;
    flight->entry = std::move(entry);
    // Taking the list out lets the sends run without the lock, which woken waiters need to read
    // the result.
    waiters.swap(flight->waiters);
  }
  for (const std::shared_ptr<Wake>& w : waiters) w->try_send(boost::system::error_code{});
}

std::size_t SharedFetches::in_flight() const {
  MutexLock lock(mu_);
  return flights_.size();
}

}  // namespace qlr::server
