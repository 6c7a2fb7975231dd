// The upstream connections of one worker: idle HTTP/1.1 connections kept per host (by host and
// port; the outbound proxy, if any, is the same for the whole process), the HTTP/2 connections
// whose streams the exchanges of the worker share, the TLS session of each host for resuming new
// connections, a short-lived cache of name resolutions, and the opening of
// new connections (resolve off the loop, try each address in turn, the CONNECT tunnel when the
// environment names a proxy, the TLS handshake).
//
// Reuse: a connection goes back to the pool after a complete response; the pool keeps at most
// `idle_per_host` idle connections per host (0: none, every exchange closes its connection) and
// closes a connection idle for longer than the idle timeout. The most recently used idle
// connection is taken first. An HTTP/2 connection (ALPN chose h2) carries every request of the
// worker to its host while it is usable; with `idle_per_host` 0 it is not shared, and closes when
// its one stream ends; it counts as idle while no stream is open. An idle connection that the
// server closed (or that has unexpected bytes waiting) is found before reuse and closed.
//
// Socket settings of every connection: TCP no-delay; keep-alive probes after 60 s idle, every
// 15 s, 3 of them; TCP_USER_TIMEOUT 30 s. No connect, request or read timeout of our own.
//
// Threading: a pool belongs to one worker io_context and is used only on its thread; nothing here
// locks. The pool is shared (by shared_ptr) between the client and the exchanges running on it, so
// it outlives every HTTP/1.1 connection it hands out. An HTTP/2 connection is also held by its
// own read loop; when the pool ends (on its worker's thread, or once that thread has stopped) it
// closes every HTTP/2 connection it opened that is still up.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "upstream/http1_connection.hpp"
#include "upstream/http2_connection.hpp"
#include "upstream/proxy_environment.hpp"
#include "upstream/request_head.hpp"
#include "upstream/tls_context.hpp"

namespace qlr::upstream {

struct PoolSettings {
  std::shared_ptr<boost::asio::ssl::context> tls;
  ProxyEnvironment proxies;
  std::uint64_t idle_per_host = 64;
  std::chrono::seconds idle_timeout{20};
  std::shared_ptr<BlockPool> blocks = std::make_shared<BlockPool>();  // streamed bodies
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  ConnectionPool(boost::asio::any_io_executor executor,
                 std::shared_ptr<const PoolSettings> settings);
  ~ConnectionPool();  // closes the HTTP/2 connections opened here
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle connection to `target` that can carry a request, or null.
  std::unique_ptr<Http1Connection> take_idle(const UpstreamTarget& target);

  // A usable HTTP/2 connection to `target`, or null.
  std::shared_ptr<Http2Connection> take_shared(const UpstreamTarget& target);
  // False when HTTP/2 connections are not shared (`idle_per_host` 0).
  bool shares_connections() const { return settings_->idle_per_host > 0; }
  // While a new connection to a host whose last connection spoke HTTP/2 is being opened, other
  // exchanges wait for it and then share it, instead of each opening one of their own. Returns
  // false at once when no such opening is under way.
  boost::asio::awaitable<bool> wait_for_opening(const UpstreamTarget& target);

  struct Opened {
    std::unique_ptr<Http1Connection> http1;  // one of the two, or neither on failure
    std::shared_ptr<Http2Connection> http2;
    std::string error;  // why, on failure
  };
  // A new connection to `target`, ready for a request.
  boost::asio::awaitable<Opened> open(const UpstreamTarget& target);

  // Takes back a connection whose last response was read completely and that may be kept alive.
  void give_back(std::unique_ptr<Http1Connection> connection);

  // What the pool did so far (for tests and diagnosis).
  std::uint64_t connections_opened() const { return opened_; }
  std::uint64_t sessions_resumed() const { return resumed_; }
  std::size_t idle_connections() const;

 private:
  struct Resolved {
    boost::asio::ip::tcp::resolver::results_type endpoints;
    std::chrono::steady_clock::time_point expires;
  };
  boost::asio::awaitable<boost::asio::ip::tcp::resolver::results_type> resolve(
      const std::string& host, std::uint16_t port, std::string& error);
  boost::asio::awaitable<bool> connect(boost::asio::ip::tcp::socket& socket,
                                       const std::string& host, std::uint16_t port,
                                       std::string& error);
  boost::asio::awaitable<bool> open_tunnel(boost::asio::ip::tcp::socket& socket,
                                           const UpstreamTarget& target, std::string& error);
  void close_expired();
  void arm_sweep();

  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<const PoolSettings> settings_;
  boost::asio::ip::tcp::resolver resolver_;
  std::unordered_map<std::string, Resolved> resolved_;
  // Shared with the connections opened to each host, whose SSL objects point to them.
  std::map<std::string, std::shared_ptr<TlsSessionSlot>> sessions_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Http1Connection>>> idle_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Http2Connection>>> shared_;
  // Every HTTP/2 connection opened here that may still be up, shared or not, closed when the pool
  // ends: a connection's read loop keeps it alive, and nothing of it may outlive its pool.
  std::vector<std::weak_ptr<Http2Connection>> http2_opened_;
  std::unordered_set<std::string> speaks_http2_;  // hosts whose last connection chose h2
  // Openings others wait for: the timer never expires, the opening cancels it when done.
  std::unordered_map<std::string, std::shared_ptr<boost::asio::steady_timer>> opening_;
  boost::asio::steady_timer sweep_;
  bool sweep_armed_ = false;
  std::uint64_t opened_ = 0;
  std::uint64_t resumed_ = 0;
};

}  // namespace qlr::upstream
