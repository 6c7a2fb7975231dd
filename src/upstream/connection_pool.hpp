// The upstream connections of one worker, and the only owner of them while they are not carrying
// an exchange: idle HTTP/1.1 connections kept per host (by host and port; the outbound proxy, if
// any, is the same for the whole process), the HTTP/2 connections whose streams the exchanges of
// the worker share, and the openings under way. New connections come from the worker's
// `Connector`.
//
// Reuse: a connection goes back to the pool after a complete response; the pool keeps at most
// `idle_per_host` idle connections per host (0: none, every exchange closes its connection) and
// closes a connection idle for longer than the idle timeout. The most recently used idle
// connection is taken first. An HTTP/2 connection (ALPN chose h2) carries every request of the
// worker to its host while it is usable and has fewer streams open than the server allows at once
// (a full one sends new requests to another connection); with `idle_per_host` 0 it is not shared,
// and closes when its one stream ends; it counts as idle while no stream is open. An idle
// connection that the server closed (or that has unexpected bytes waiting) is found before reuse
// and closed. While no connection to a host has been opened yet (its protocol is unknown), at most
// kFirstOpenings open at once; other requests wait for one of them to end and look again.
//
// Threading: a pool belongs to one worker io_context and is used only on its thread (checked in
// debug builds); nothing here locks. The pool is shared (by shared_ptr) between the client and the
// exchanges running on it. An HTTP/2 connection is also held by its own read loop; when the pool
// ends (on its worker's thread, or once that thread has stopped) it closes every HTTP/2 connection
// it opened that is still up.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "upstream/client_settings.hpp"
#include "upstream/connector.hpp"
#include "upstream/hedge_policy.hpp"
#include "upstream/http1_connection.hpp"
#include "upstream/http2_connection.hpp"
#include "upstream/request_head.hpp"
#include "upstream/upstream_error.hpp"

namespace qlr::upstream {

// A connection handed to one exchange: its own HTTP/1.1 connection, or a share of an HTTP/2 one,
// and whether it was opened for it (and resumed a TLS session).
struct Lease {
  std::variant<std::unique_ptr<Http1Connection>, std::shared_ptr<Http2Connection>> connection;
  bool opened = false;
  bool resumed = false;
};

// Which connection an attempt may take.
enum class Fresh {
  No,       // a pooled one when there is one
  Yes,      // a new one
  Resolve,  // a new one, to an address resolved anew (a hedge: perhaps another server)
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  static constexpr unsigned kFirstOpenings = 4;

  ConnectionPool(boost::asio::any_io_executor executor,
                 std::shared_ptr<const ClientSettings> settings);
  ~ConnectionPool();  // closes the HTTP/2 connections opened here
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A connection for one request to `target`: a usable shared HTTP/2 connection (waiting for one
  // that another exchange is opening to a host that spoke HTTP/2 last), else an idle HTTP/1.1
  // connection, else a new one; or a new one, as `fresh` says.
  boost::asio::awaitable<std::expected<Lease, UpstreamError>> acquire(const UpstreamTarget& target,
                                                                      Fresh fresh);

  // The hedging policy of `target`'s host on this worker; null when hedging is off.
  HedgePolicy* hedging(const UpstreamTarget& target);

  // Takes back a connection whose last response was read completely and that may be kept alive.
  void give_back(std::unique_ptr<Http1Connection> connection);

  const ClientSettings& settings() const { return *settings_; }

  // Closes the connections that have been idle for longer than the idle timeout at `now`. The
  // sweep calls it with the time of the sweep.
  void close_expired(std::chrono::steady_clock::time_point now);

  // What the pool did so far (for tests and diagnosis).
  std::uint64_t connections_opened() const { return opened_; }
  std::uint64_t sessions_resumed() const { return resumed_; }
  std::size_t idle_connections() const;

 private:
  std::shared_ptr<Http2Connection> take_shared(const std::string& key);
  std::unique_ptr<Http1Connection> take_idle(const std::string& key);
  bool shares_connections() const { return settings_->idle_per_host > 0; }
  // While a new connection to a host whose last connection spoke HTTP/2 is being opened, other
  // exchanges wait for it and then share it, instead of each opening one of their own. Returns
  // false at once when no such opening is under way.
  boost::asio::awaitable<bool> wait_for_opening(const std::string& key);
  // Waits until one of the openings to a host whose protocol is unknown ends.
  boost::asio::awaitable<void> wait_for_first_opening(const std::string& key);
  boost::asio::awaitable<std::expected<Lease, UpstreamError>> open(const UpstreamTarget& target,
                                                                   bool resolve_again);
  void arm_sweep();
  // Debug builds: the pool is used on one thread only, the first that used it.
  void check_thread();

  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<const ClientSettings> settings_;
  Connector connector_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Http1Connection>>> idle_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Http2Connection>>> shared_;
  // Every HTTP/2 connection opened here that may still be up, shared or not, closed when the pool
  // ends: a connection's read loop keeps it alive, and nothing of it may outlive its pool.
  std::vector<std::weak_ptr<Http2Connection>> http2_opened_;
  std::unordered_set<std::string> speaks_http2_;  // hosts whose last connection chose h2
  std::unordered_set<std::string> known_;         // hosts a connection was opened to
  // Openings under way to hosts not known yet, and the timer their waiters wait on (cancelled,
  // and replaced, each time one of them ends).
  std::unordered_map<std::string, unsigned> first_openings_;
  std::unordered_map<std::string, std::shared_ptr<boost::asio::steady_timer>> first_opening_ended_;
  std::unordered_map<std::string, HedgePolicy> hedging_;
  // Openings others wait for: the timer never expires, the opening cancels it when done.
  std::unordered_map<std::string, std::shared_ptr<boost::asio::steady_timer>> opening_;
  boost::asio::steady_timer sweep_;
  bool sweep_armed_ = false;
  std::uint64_t opened_ = 0;
  std::uint64_t resumed_ = 0;
#ifndef NDEBUG
  std::thread::id owner_;
#endif
};

}  // namespace qlr::upstream
