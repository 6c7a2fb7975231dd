// SharedFetches: concurrent misses of one cache key share one upstream fetch.
//
// When several reads need the same cached range before it is cached (a client opening a file from
// many decoder threads at once), the first read starts the fetch and the others wait for it
// instead of sending S3 the same request again. The fetch belongs to no read: it runs as a task of
// its own, so it completes (and stores what it fetched) even when the read that started it goes
// away. Waiters have no timer of their own: a waiter waits exactly as long as the fetch it would
// otherwise have made itself.
//
// Thread-safety: `run` may be called from any thread; the table of fetches in flight is guarded by
// `mu_`, each fetch's result and waiters by its own mutex. No lock is held across a co_await.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/thread_annotations.hpp"
#include "cache/range_entry.hpp"

namespace qlr::server {

class SharedFetches : public std::enable_shared_from_this<SharedFetches> {
 public:
  struct Outcome {
    std::optional<RangeEntry> entry;  // what the fetch produced; none when it failed
    bool shared = false;              // true: another read's fetch, none was made for this one
    // The earliest start that the reads which took part in the fetch asked for (see run).
    std::optional<std::uint64_t> earliest;
  };

  // When a fetch for `key` is in flight, waits for it and returns its entry (shared). Otherwise
  // starts `fetch` as a task of its own on the caller's executor, waits for it and returns its
  // entry. `fetch` is started at most once and is dropped unstarted by a waiter; it should store
  // what it fetched itself, so that the entry is cached even when its caller has gone.
  // A cancelled wait throws (operation aborted); the fetch goes on. `start`, when given, is where
  // this read wants the range to begin: the outcome's `earliest` is the least of those of all the
  // reads that took part, so that reads the fetch did not reach can ask for one more together.
  boost::asio::awaitable<Outcome> run(const std::string& key,
                                      boost::asio::awaitable<std::optional<RangeEntry>> fetch,
                                      std::optional<std::uint64_t> start = std::nullopt);

  // Fetches in flight now (for tests and statistics).
  std::size_t in_flight() const;

 private:
  struct Flight;
  static boost::asio::awaitable<void> settle(
      std::shared_ptr<SharedFetches> self, std::string key, std::shared_ptr<Flight> flight,
      boost::asio::awaitable<std::optional<RangeEntry>> fetch);

  mutable Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_ GUARDED_BY(mu_);
};

}  // namespace qlr::server
