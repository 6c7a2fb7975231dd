// The upstream HTTPS client as the rest of the program sees it: `Client::get` starts one GET and
// returns its `Exchange` (head, then the body streamed in blocks or collected whole). The client
// keeps warm keep-alive connections per upstream host on every worker io_context, so an exchange
// runs on the thread of the request that asked for it and cold reads use every core.
//
// The implementation is the client on the proxy's own event loop (native_client.hpp); the interface
// is the seam where tests and the server meet it.
//
// Threading: a Client is shared by every request coroutine; an Exchange belongs to the coroutine
// that started it, which awaits it on its own io_context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "http/message.hpp"
#include "upstream/hedge_policy.hpp"
#include "upstream/request_head.hpp"
#include "upstream/upstream_error.hpp"

namespace qlr::upstream {

// What an exchange did to get its response head. Each request sent is an S3 request of its own.
struct ExchangeReport {
  unsigned requests_sent = 0;  // the first, a repeat, a hedge
  unsigned resent = 0;         // repeats: a request lost to an idle connection's close
  bool hedged = false;         // a second copy went out on another connection
  bool hedge_won = false;      // ... and its head came first
  unsigned connections_opened = 0;
  unsigned sessions_resumed = 0;  // of the connections opened, those that resumed a TLS session
  // From the first request sent to the head, when one came.
  std::optional<std::chrono::steady_clock::duration> time_to_head;
};

// One GET in progress. Destroying it abandons the request (its connection is not reused).
class Exchange : public http::BodyStream {
 public:
  // Awaits the response head, or why the request failed (URL, connection, TLS, proxy, protocol).
  virtual boost::asio::awaitable<std::expected<void, UpstreamError>> head() = 0;
  // REQUIRES for status() and headers(): head() succeeded. The fields come in the upstream's order.
  virtual unsigned status() const = 0;
  virtual const http::Headers& headers() const = 0;

  // What it took to get the head, for the counters. Settled once head() has returned.
  virtual ExchangeReport report() const = 0;

  // Once head(), next() or body() has reported a failure: why.
  virtual std::optional<UpstreamError> error() const = 0;
  // The breach, when the upstream broke the protocol: the failure's, or UnsolicitedBytes after a
  // complete answer that bytes nobody asked for followed (its connection was closed).
  virtual std::optional<Violation> violation() const = 0;

  // Streamed body (BodyStream::next): blocks as they arrive, with back-pressure while the caller
  // is slow. An error while reading the body comes back as an error; error() says why.

  // Collected body (exchanges started with a body limit): the whole body of a 206 answer.
  // REQUIRES: head() succeeded. An answer of another status is not read (ErrorKind::Unwanted).
  virtual boost::asio::awaitable<std::expected<std::string, UpstreamError>> body() = 0;
};

// The most body bytes of one streamed answer that the client holds in memory before its caller
// takes them (over HTTP/2, the stream's flow-control window; over HTTP/1.1 far less, the rest
// waiting in the socket's buffer).
inline constexpr std::size_t kMostBufferedPerAnswer = 2 * 1024 * 1024;

class Client {
 public:
  virtual ~Client() = default;

  // Starts a GET of `target` with `headers` sent as given, in order, on the connections of
  // `caller`'s io_context. `collect_limit`: when set, the body is collected into memory (see
  // Exchange::body) and a body longer than the limit fails the exchange; when none, the body is
  // streamed.
  virtual std::unique_ptr<Exchange> get(const boost::asio::any_io_executor& caller,
                                        const UpstreamTarget& target, const http::Headers& headers,
                                        std::optional<std::size_t> collect_limit) = 0;
  std::unique_ptr<Exchange> get(const boost::asio::any_io_executor& caller,
                                const UpstreamTarget& target, const http::Headers& headers) {
    return get(caller, target, headers, std::nullopt);
  }
};

// How the client uses its connections.
struct ClientOptions {
  // At most this many idle connections per host and worker (0: none kept), each closed after
  // `idle_timeout`.
  std::uint64_t idle_per_host = 64;
  std::chrono::seconds idle_timeout{20};
  // The longest a new connection may take to open (resolving, connecting to each address, the
  // tunnel, the handshake), and the longest wait for a response head and between body bytes.
  // Zero: no limit.
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds read_timeout{60000};
  // A request with no response head after this long is sent once more on a new connection.
  HedgeSetting hedge{};
};

// Builds the shared client as start-up does, with one pool of connections per executor in
// `workers`. On failure the error reads "building the HTTPS client failed" with the cause
// beneath it.
std::expected<std::shared_ptr<Client>, Error> build_client(
    const std::vector<boost::asio::any_io_executor>& workers, const ClientOptions& options);

}  // namespace qlr::upstream
