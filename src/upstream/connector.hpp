// Opens new connections to upstream hosts for one worker: resolves the name (off the loop, kept
// for a short while), connects to each address in turn, opens the CONNECT tunnel when the
// environment names an outbound proxy, and does the TLS handshake with the host's last session
// for resuming; ALPN says which protocol the connection speaks. All of it within the connect
// timeout: past it, the opening fails with ErrorKind::ConnectTimeout.
//
// Socket settings of every connection: TCP no-delay; keep-alive probes after 60 s idle, every
// 15 s, 3 of them; TCP_USER_TIMEOUT 30 s.
//
// Threading: a connector belongs to its pool's worker and is used only on its thread. The TLS
// session slots are shared with the connections that store into them, so a connection may outlive
// its connector.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "upstream/client_settings.hpp"
#include "upstream/request_head.hpp"
#include "upstream/tls_context.hpp"
#include "upstream/tls_socket.hpp"
#include "upstream/upstream_error.hpp"
#include "upstream/watchdog.hpp"

namespace qlr::upstream {

struct Connected {
  std::unique_ptr<TlsSocket> tls;
  bool http2 = false;    // ALPN chose h2
  bool resumed = false;  // the handshake resumed an earlier TLS session
};

class Connector {
 public:
  Connector(boost::asio::any_io_executor executor, std::shared_ptr<const ClientSettings> settings);

  // A new connection to `target`, its handshake done; `resolve_again`: to an address resolved
  // anew, not the one kept. Errors are of kind Connect or ConnectTimeout.
  boost::asio::awaitable<std::expected<Connected, UpstreamError>> connect(
      const UpstreamTarget& target, bool resolve_again = false);

 private:
  using Endpoints = boost::asio::ip::tcp::resolver::results_type;
  struct Resolved {
    Endpoints endpoints;
    std::chrono::steady_clock::time_point expires;
  };
  boost::asio::awaitable<std::expected<Endpoints, std::string>> resolve(
      boost::asio::ip::tcp::resolver& resolver, const std::string& host, std::uint16_t port,
      bool again);
  boost::asio::awaitable<std::expected<void, std::string>> connect_tcp(
      boost::asio::ip::tcp::resolver& resolver, boost::asio::ip::tcp::socket& socket,
      const std::string& host, std::uint16_t port, bool resolve_again);
  boost::asio::awaitable<std::expected<void, std::string>> open_tunnel(
      boost::asio::ip::tcp::socket& socket, const UpstreamTarget& target);
  boost::asio::awaitable<std::expected<Connected, std::string>> handshake(
      boost::asio::ip::tcp::socket socket, const UpstreamTarget& target, Deadline deadline);
  boost::asio::awaitable<std::expected<Connected, UpstreamError>> open(const UpstreamTarget& target,
                                                                       Deadline deadline,
                                                                       bool resolve_again);

  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<const ClientSettings> settings_;
  std::unordered_map<std::string, Resolved> resolved_;
  // The last TLS session of each host, shared with the connections whose SSL objects store into
  // it.
  std::map<std::string, std::shared_ptr<TlsSessionSlot>> sessions_;
};

// The key of a host in the pool, the resolver cache and the session slots: "host:port".
std::string host_key(const UpstreamTarget& target);

}  // namespace qlr::upstream
