/*
 * Each opening runs under one deadline that connect() fixes. open() picks the route, has
 * connect_tcp() (through resolve()) produce a TCP stream, sends it through open_tunnel() when the
 * route is the proxy, and passes the socket to handshake(). The inner steps fail with plain text,
 * which open() wraps as Connect errors and connect() replaces with ConnectTimeout once the
 * deadline has passed. Resolved addresses and session slots outlive the single opening, and other
 * openings may change both maps while one is suspended.
 */
#include "upstream/connector.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "base/cancellation.hpp"
#include "base/compiler_warnings.hpp"
#include "base/use_tuple.hpp"
#include "upstream/connect_tunnel.hpp"

namespace qlr::upstream {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Name resolutions are kept this long, and at most this many hosts.
constexpr std::chrono::seconds kResolveTtl{30};
constexpr std::size_t kResolvedHosts = 64;

// Failures are ignored because the connection works without these options. By the probe settings
// alone a silent idle peer would be given up after about 60 + 3 * 15 = 105 s, but on Linux a
// TCP_USER_TIMEOUT takes precedence over the probe count in that decision, so tune the values
// together. It also limits how long sent data may stay unacknowledged.
void set_socket_options(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  const int idle = 60, interval = 15, probes = 3;
  const unsigned user_timeout_ms = 30000;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

// Every failure inside open() starts out as this kind; connect() alone decides whether it was
// really a timeout.
UpstreamError connect_error(std::string detail) {
  return {ErrorKind::Connect, std::move(detail), std::nullopt};
}

}  // namespace

std::string host_key(const UpstreamTarget& target) {
  return target.host + ":" + std::to_string(target.port);
}

Connector::Connector(asio::any_io_executor executor, std::shared_ptr<const ClientSettings> settings)
    : executor_(std::move(executor)), settings_(std::move(settings)) {}

// With `again` the kept entry is dropped even if still fresh, so a failed lookup leaves nothing to
// fall back on and the next call asks the resolver as well.
asio::awaitable<std::expected<tcp::resolver::results_type, std::string>> Connector::resolve(
    tcp::resolver& resolver, const std::string& host, std::uint16_t port, bool again) {
  // Same "host:port" form as host_key(), built here because the host may be the proxy's instead of
  // a target's.
  const std::string key = host + ":" + std::to_string(port);
  // Taken before the lookup, so the lookup's own duration counts against the 30 s: one that takes
  // 2 s leaves an entry good for 28 s.
  const auto now = std::chrono::steady_clock::now();
  if (auto it = resolved_.find(key); it != resolved_.end()) {
    if (it->second.expires > now && !again) co_return it->second.endpoints;
    resolved_.erase(it);
  }
  // The system resolver runs on Asio's own resolver thread, never on this loop.
  auto [ec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
  // The watchdog's cancel and a cancelled request can both surface as an error here; the check
  // comes first so that a cancelled request leaves by exception and is not reported as a resolve
  // failure.
  if (ec) {
    co_await throw_if_cancelled();
    co_return std::unexpected("could not resolve host " + host + ": " + ec.message());
  }
  if (endpoints.empty()) co_return std::unexpected("no address for host " + host);
  // The whole cache is dropped instead of one entry: with 64 hosts kept, storing the next leaves
  // just that one. This also gets rid of expired entries of hosts that are no longer asked for.
  if (resolved_.size() >= kResolvedHosts) resolved_.clear();
  resolved_[key] = Resolved{endpoints, now + kResolveTtl};
  co_return endpoints;
}

asio::awaitable<std::expected<void, std::string>> Connector::connect_tcp(tcp::resolver& resolver,
                                                                         tcp::socket& socket,
                                                                         const std::string& host,
                                                                         std::uint16_t port,
                                                                         bool resolve_again) {
  std::expected<Endpoints, std::string> endpoints =
      co_await resolve(resolver, host, port, resolve_again);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  // Each address in turn, until one accepts.
  auto [ec, endpoint] = co_await asio::async_connect(socket, *endpoints, use_tuple);
  // When every address was tried, this is the error of the last one; those of earlier addresses
  // are not reported.
  if (ec) {
    co_await throw_if_cancelled();
    co_return std::unexpected("could not connect to " + host + " port " + std::to_string(port) +
                              ": " + ec.message());
  }
  // Set only after connecting, because async_connect closes and reopens the socket for each
  // address it tries, which would lose options set earlier.
  set_socket_options(socket);
  co_return std::expected<void, std::string>{};
}

// Call only when the route is Proxy, since the proxy endpoint is dereferenced unchecked. No time
// limit is set here: the waits end early only because the watchdog in open() cancels the socket.
QLR_FRAME_DELETE_WARNING_OFF
asio::awaitable<std::expected<void, std::string>> Connector::open_tunnel(
    tcp::socket& socket, const UpstreamTarget& target) {
  const ProxyEndpoint& proxy = *settings_->proxies.proxy();
  const std::string request = connect_request(proxy, target.host, target.port);
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
  if (wec) {
    co_await throw_if_cancelled();
    co_return std::unexpected("could not send CONNECT to the outbound proxy: " + wec.message());
  }
  ConnectAnswer answer;
  std::array<char, 4096> chunk;
  // The answer may arrive in pieces, so each read is fed to the parser until it leaves Reading; a
  // proxy that closes early ends the loop through the read error.
  while (answer.state() == ConnectAnswer::State::Reading) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
    if (ec) {
      co_await throw_if_cancelled();
      co_return std::unexpected("the outbound proxy closed the connection during CONNECT: " +
                                ec.message());
    }
    answer.feed(std::string_view(chunk.data(), n));
  }
  if (answer.state() != ConnectAnswer::State::Open) co_return std::unexpected(answer.error());
  // The server speaks second in TLS: a proxy that sends more than its answer is not a tunnel.
  if (!answer.leftover().empty()) {
    co_return std::unexpected(
        std::string("the outbound proxy sent bytes before the TLS handshake"));
  }
  co_return std::expected<void, std::string>{};
}
QLR_FRAME_DELETE_WARNING_ON

asio::awaitable<std::expected<Connected, std::string>> Connector::handshake(
    tcp::socket socket, const UpstreamTarget& target, Deadline deadline) {
  SSL* ssl = SSL_new(settings_->tls->native_handle());
  if (!ssl) co_return std::unexpected(std::string("the TLS library could not make a connection"));
  Connected out;
  out.tls = std::make_unique<TlsSocket>(std::move(socket), ssl);
  // One slot per target, also when the connection goes through the proxy, so a later handshake
  // with the same host and port finds the session an earlier one left.
  std::shared_ptr<TlsSessionSlot>& slot = sessions_[host_key(target)];
  if (!slot) slot = std::make_shared<TlsSessionSlot>();
  // The TLS setup below gets only a raw pointer to the slot; this shared reference keeps it alive
  // if the connector goes first.
  out.tls->hold_session_slot(slot);
  if (!prepare_tls_connection(ssl, target.host, slot.get())) {
    co_return std::unexpected("the TLS library refused the settings for host " + target.host);
  }
  out.tls->set_deadline(deadline);
  const boost::system::error_code ec = co_await out.tls->handshake();
  // The deadline covers the opening only; left in place, it would cut off later exchanges on this
  // connection.
  out.tls->set_deadline(std::nullopt);
  if (ec)
    co_return std::unexpected("TLS handshake with " + target.host + " failed: " + ec.message());
  out.resumed = SSL_session_reused(ssl) == 1;
  const unsigned char* protocol = nullptr;
  unsigned protocol_length = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &protocol_length);
  // If the server chose no protocol, the length stays 0, the view is empty and the connection
  // counts as HTTP/1.1.
  out.http2 = std::string_view(reinterpret_cast<const char*>(protocol), protocol_length) == "h2";
  co_return out;
}

asio::awaitable<std::expected<Connected, UpstreamError>> Connector::connect(
    const UpstreamTarget& target, bool resolve_again) {
  // Computed once for all steps: with a timeout of 5000 ms, a lookup of 1000 ms leaves 4000 ms for
  // connecting, tunnel and handshake together.
  const Deadline deadline = deadline_after(settings_->connect_timeout);
  std::expected<Connected, UpstreamError> connected =
      co_await open(target, deadline, resolve_again);
  // Only failures are reclassified. An opening that succeeds slightly late is still returned, and
  // the original error text is kept in the parentheses.
  if (!connected && deadline && std::chrono::steady_clock::now() >= *deadline) {
    // Whatever wait the deadline ended, the opening took too long.
    co_return std::unexpected(UpstreamError{ErrorKind::ConnectTimeout,
                                            "connecting to " + host_key(target) +
                                                " took longer than " +
                                                std::to_string(settings_->connect_timeout.count()) +
                                                " ms (" + connected.error().detail + ")",
                                            std::nullopt});
  }
  co_return connected;
}

asio::awaitable<std::expected<Connected, UpstreamError>> Connector::open(
    const UpstreamTarget& target, Deadline deadline, bool resolve_again) {
  tcp::resolver resolver(executor_);
  tcp::socket socket(executor_);
  // Until the handshake, whose socket keeps a deadline of its own, the deadline ends the waits of
  // the resolver and the socket.
  Watchdog watchdog(executor_, [&resolver, &socket] {
    boost::system::error_code ignored;
    resolver.cancel();
    socket.cancel(ignored);
  });
  // The callback refers to `resolver` and `socket`, so the watchdog is declared after them and
  // destroyed before them on every early return.
  watchdog.arm(deadline);
  const ProxyEnvironment::Route route = settings_->proxies.route_for(target.host);
  // A proxy setting that cannot be used fails the opening; it does not fall back to a direct
  // connection.
  if (route == ProxyEnvironment::Route::Unusable) {
    co_return std::unexpected(connect_error(settings_->proxies.error()));
  }
  if (route == ProxyEnvironment::Route::Proxy) {
    const ProxyEndpoint& proxy = *settings_->proxies.proxy();
    // Only the proxy's name is resolved here, so `resolve_again` renews the proxy's address; the
    // target's name travels in the CONNECT request.
    std::expected<void, std::string> connected =
        co_await connect_tcp(resolver, socket, proxy.host, proxy.port, resolve_again);
    if (!connected)
      co_return std::unexpected(connect_error("outbound proxy: " + connected.error()));
    std::expected<void, std::string> tunnel = co_await open_tunnel(socket, target);
    if (!tunnel) co_return std::unexpected(connect_error(std::move(tunnel.error())));
  } else {
    std::expected<void, std::string> connected =
        co_await connect_tcp(resolver, socket, target.host, target.port, resolve_again);
    if (!connected) co_return std::unexpected(connect_error(std::move(connected.error())));
  }
  // Must come before the move below, or the callback could cancel a moved-from socket. From here
  // the same deadline is enforced by the TLS socket.
  watchdog.disarm();
  std::expected<Connected, std::string> tls =
      co_await handshake(std::move(socket), target, deadline);
  if (!tls) co_return std::unexpected(connect_error(std::move(tls.error())));
  co_return std::move(*tls);
}

}  // namespace qlr::upstream
