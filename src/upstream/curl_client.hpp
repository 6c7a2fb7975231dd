// The libcurl implementation of the upstream client (see client.hpp): one multi handle per worker
// io_context, driven by that context's thread, so a transfer runs on the thread of the request that
// asked for it and cold reads use every core. Each multi handle keeps its own warm keep-alive
// connections per upstream host. This is the façade callers use; the parts live beside it: libcurl
// opened at run time, the trust store, the easy-handle settings, the multi-handle bridge, one
// transfer's callbacks, and the sans-I/O response assembly.
//
// Threading: every curl call on a multi handle and its easy handles runs on one strand owned by
// its bridge. Request coroutines talk to it only through `Exchange`: the transfer's state is a
// small block guarded by a mutex (never held across a curl call or a co_await), and wake-ups go
// through a thread-safe channel. Nothing here blocks a worker thread.
//
// Settings of every transfer: see upstream/easy_settings.hpp.
//
// Connection reuse: libcurl has no per-host idle limit. Its connection cache (CURLMOPT_MAXCONNECTS)
// bounds the idle connections kept in all, and closes the oldest when full. `idle_per_host` sets
// that bound for each worker's cache: a sidecar talks to one S3 endpoint (or a few), where the
// two coincide. A connection is reused only by transfers of the worker that opened it. Active
// connections are not capped, so no request ever queues behind the cache. `idle_per_host` 0 means
// no reuse at all: every transfer closes its connection when done (CURLOPT_FORBID_REUSE). A
// connection idle longer than the idle timeout is not reused (CURLOPT_MAXAGE_CONN).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "http/message.hpp"
#include "upstream/client.hpp"

namespace qlr::upstream {

class MultiBridge;
struct Transfer;

// One GET in progress. Owned by the coroutine that started it; destroying it abandons the
// transfer (it is removed from the multi handle; its connection is not reused).
class CurlExchange : public Exchange {
 public:
  CurlExchange(std::shared_ptr<MultiBridge> bridge, std::shared_ptr<Transfer> transfer);
  ~CurlExchange() override;
  CurlExchange(const CurlExchange&) = delete;
  CurlExchange& operator=(const CurlExchange&) = delete;

  // Awaits the response head. Returns none when it arrived, or the client's description of why the
  // request failed (connection, TLS, protocol or URL error).
  boost::asio::awaitable<std::optional<std::string>> head() override;
  long status() const override;  // REQUIRES: head() succeeded
  http::Headers headers()
      const override;  // the upstream's header fields in order; REQUIRES: as status()

  // Streamed body: chunks as they arrive. While the caller is slow the transfer is paused, so the
  // bytes waiting here stay bounded. An error while reading the body comes back as an error.
  boost::asio::awaitable<http::BodyChunk> next() override;

  // Collected body (exchanges started with a body limit): awaits the end of the transfer and
  // returns the whole body, or none when the transfer failed or the body exceeded the limit.
  boost::asio::awaitable<std::optional<std::string>> body() override;

 private:
  std::shared_ptr<MultiBridge> bridge_;
  std::shared_ptr<Transfer> transfer_;
};

class CurlClient : public Client {
 public:
  // Builds the client with one multi handle per executor in `workers` (each the executor of an
  // io_context run by one thread). On failure returns null and sets `error`.
  static std::shared_ptr<CurlClient> build(const std::vector<boost::asio::any_io_executor>& workers,
                                           std::uint64_t idle_per_host,
                                           std::chrono::seconds idle_timeout, Error& error);

  // Starts a GET of `url` (already serialised) with `headers` sent as given, in order, on the
  // multi handle of `caller`'s io_context (the first one when `caller` runs on none of them).
  // `collect_limit`: when set, the body is collected into memory (see Exchange::body) and a body
  // longer than the limit fails the exchange; when none, the body is streamed.
  std::unique_ptr<Exchange> get(const boost::asio::any_io_executor& caller, const std::string& url,
                                const http::Headers& headers,
                                std::optional<std::size_t> collect_limit) override;

  struct Worker {
    const void* context;  // the io_context, as an identity
    std::shared_ptr<MultiBridge> bridge;
  };
  explicit CurlClient(std::vector<Worker> workers) : workers_(std::move(workers)) {}

 private:
  std::vector<Worker> workers_;  // not empty
};

}  // namespace qlr::upstream
