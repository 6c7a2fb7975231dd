#include "upstream/connection_pool.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/cancellation.hpp"
#include "base/use_tuple.hpp"
#include "upstream/connect_tunnel.hpp"

namespace qlr::upstream {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Name resolutions are kept this long, and at most this many hosts.
constexpr std::chrono::seconds kResolveTtl{30};
constexpr std::size_t kResolvedHosts = 64;

// How often idle connections are looked at for the idle timeout, at most.
constexpr std::chrono::seconds kSweepEvery{5};

std::string key_of(const UpstreamTarget& t) {
  return t.host + ":" + std::to_string(t.port);
}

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

}  // namespace

ConnectionPool::ConnectionPool(asio::any_io_executor executor,
                               std::shared_ptr<const PoolSettings> settings)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      resolver_(executor_),
      sweep_(executor_) {}

ConnectionPool::~ConnectionPool() {
  for (const std::weak_ptr<Http2Connection>& weak : http2_opened_) {
    if (std::shared_ptr<Http2Connection> c = weak.lock()) c->close();
  }
}

std::size_t ConnectionPool::idle_connections() const {
  std::size_t n = 0;
  for (const auto& [key, list] : idle_) n += list.size();
  for (const auto& [key, list] : shared_) {
    for (const auto& c : list) n += !c->ended() && c->open_streams() == 0;
  }
  return n;
}

std::shared_ptr<Http2Connection> ConnectionPool::take_shared(const UpstreamTarget& target) {
  auto it = shared_.find(key_of(target));
  if (it == shared_.end()) return nullptr;
  // Connections that take no new streams finish theirs without the pool.
  std::erase_if(it->second, [](const std::shared_ptr<Http2Connection>& c) { return !c->usable(); });
  if (it->second.empty()) return nullptr;
  return it->second.back();
}

std::unique_ptr<Http1Connection> ConnectionPool::take_idle(const UpstreamTarget& target) {
  auto it = idle_.find(key_of(target));
  if (it == idle_.end()) return nullptr;
  const auto oldest_usable = std::chrono::steady_clock::now() - settings_->idle_timeout;
  while (!it->second.empty()) {
    std::unique_ptr<Http1Connection> c = std::move(it->second.back());
    it->second.pop_back();
    if (c->idle_since() >= oldest_usable && c->usable_after_idle()) return c;
  }
  return nullptr;
}

void ConnectionPool::give_back(std::unique_ptr<Http1Connection> connection) {
  if (settings_->idle_per_host == 0) return;
  std::vector<std::unique_ptr<Http1Connection>>& list = idle_[connection->key()];
  if (list.size() >= settings_->idle_per_host) return;  // closed instead of kept
  connection->mark_reused();
  connection->mark_idle();
  list.push_back(std::move(connection));
  arm_sweep();
}

void ConnectionPool::close_expired() {
  const auto oldest_usable = std::chrono::steady_clock::now() - settings_->idle_timeout;
  for (auto it = idle_.begin(); it != idle_.end();) {
    std::erase_if(it->second, [&](const std::unique_ptr<Http1Connection>& c) {
      return c->idle_since() < oldest_usable;
    });
    it = it->second.empty() ? idle_.erase(it) : std::next(it);
  }
  for (auto it = shared_.begin(); it != shared_.end();) {
    std::erase_if(it->second, [&](const std::shared_ptr<Http2Connection>& c) {
      if (c->usable() && c->open_streams() == 0 && c->idle_since() < oldest_usable) c->close();
      return !c->usable();
    });
    it = it->second.empty() ? shared_.erase(it) : std::next(it);
  }
}

void ConnectionPool::arm_sweep() {
  if (sweep_armed_) return;
  sweep_armed_ = true;
  sweep_.expires_after(
      std::min<std::chrono::steady_clock::duration>(settings_->idle_timeout, kSweepEvery));
  sweep_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    std::shared_ptr<ConnectionPool> self = weak.lock();
    if (ec || !self) return;
    self->sweep_armed_ = false;
    self->close_expired();
    if (!self->idle_.empty() || !self->shared_.empty()) self->arm_sweep();
  });
}

asio::awaitable<tcp::resolver::results_type> ConnectionPool::resolve(const std::string& host,
                                                                     std::uint16_t port,
                                                                     std::string& error) {
  const std::string key = host + ":" + std::to_string(port);
  const auto now = std::chrono::steady_clock::now();
  if (auto it = resolved_.find(key); it != resolved_.end()) {
    if (it->second.expires > now) co_return it->second.endpoints;
    resolved_.erase(it);
  }
  // The system resolver runs on Asio's own resolver thread, never on this loop.
  auto [ec, endpoints] = co_await resolver_.async_resolve(host, std::to_string(port), use_tuple);
  if (ec) {
    co_await throw_if_cancelled();
    error = "could not resolve host " + host + ": " + ec.message();
    co_return tcp::resolver::results_type{};
  }
  if (resolved_.size() >= kResolvedHosts) resolved_.clear();
  resolved_[key] = Resolved{endpoints, now + kResolveTtl};
  co_return endpoints;
}

asio::awaitable<bool> ConnectionPool::connect(tcp::socket& socket, const std::string& host,
                                              std::uint16_t port, std::string& error) {
  tcp::resolver::results_type endpoints = co_await resolve(host, port, error);
  if (endpoints.empty()) {
    if (error.empty()) error = "no address for host " + host;
    co_return false;
  }
  // Each address in turn, until one accepts.
  auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
  if (ec) {
    co_await throw_if_cancelled();
    error = "could not connect to " + host + " port " + std::to_string(port) + ": " + ec.message();
    co_return false;
  }
  set_socket_options(socket);
  co_return true;
}

asio::awaitable<bool> ConnectionPool::open_tunnel(tcp::socket& socket, const UpstreamTarget& target,
                                                  std::string& error) {
  const ProxyEndpoint& proxy = *settings_->proxies.proxy();
  const std::string request = connect_request(proxy, target.host, target.port);
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
  if (wec) {
    co_await throw_if_cancelled();
    error = "could not send CONNECT to the outbound proxy: " + wec.message();
    co_return false;
  }
  ConnectAnswer answer;
  std::array<char, 4096> chunk;
  while (answer.state() == ConnectAnswer::State::Reading) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
    if (ec) {
      co_await throw_if_cancelled();
      error = "the outbound proxy closed the connection during CONNECT: " + ec.message();
      co_return false;
    }
    answer.feed(std::string_view(chunk.data(), n));
  }
  if (answer.state() != ConnectAnswer::State::Open) {
    error = answer.error();
    co_return false;
  }
  // The server speaks second in TLS: a proxy that sends more than its answer is not a tunnel.
  if (!answer.leftover().empty()) {
    error = "the outbound proxy sent bytes before the TLS handshake";
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> ConnectionPool::wait_for_opening(const UpstreamTarget& target) {
  auto it = opening_.find(key_of(target));
  if (it == opening_.end()) co_return false;
  const std::shared_ptr<asio::steady_timer> opening = it->second;
  co_await opening->async_wait(use_tuple);  // ends with operation_aborted: the opening is done
  co_await throw_if_cancelled();
  co_return true;
}

namespace {

// Announces an opening to the exchanges that wait for it, and its end (whatever the outcome).
class OpeningNotice {
 public:
  OpeningNotice(std::unordered_map<std::string, std::shared_ptr<asio::steady_timer>>& openings,
                const std::string& key, const asio::any_io_executor& executor)
      : openings_(openings), key_(key) {
    if (openings_.contains(key_)) return;  // another opening is announced already
    timer_ = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    openings_.emplace(key_, timer_);
  }
  ~OpeningNotice() {
    if (!timer_) return;
    openings_.erase(key_);
    timer_->cancel();
  }
  OpeningNotice(const OpeningNotice&) = delete;
  OpeningNotice& operator=(const OpeningNotice&) = delete;

 private:
  std::unordered_map<std::string, std::shared_ptr<asio::steady_timer>>& openings_;
  const std::string key_;
  std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace

asio::awaitable<ConnectionPool::Opened> ConnectionPool::open(const UpstreamTarget& target) {
  Opened out;
  std::optional<OpeningNotice> notice;
  if (shares_connections() && speaks_http2_.contains(key_of(target))) {
    notice.emplace(opening_, key_of(target), executor_);
  }
  tcp::socket socket(executor_);
  const ProxyEnvironment::Route route = settings_->proxies.route_for(target.host);
  if (route == ProxyEnvironment::Route::Unusable) {
    out.error = settings_->proxies.error();
    co_return out;
  }
  if (route == ProxyEnvironment::Route::Proxy) {
    const ProxyEndpoint& proxy = *settings_->proxies.proxy();
    std::string why;
    const bool connected = co_await connect(socket, proxy.host, proxy.port, why);
    if (!connected) {
      out.error = "outbound proxy: " + why;
      co_return out;
    }
    const bool tunnel = co_await open_tunnel(socket, target, out.error);
    if (!tunnel) co_return out;
  } else {
    const bool connected = co_await connect(socket, target.host, target.port, out.error);
    if (!connected) co_return out;
  }

  const std::string key = key_of(target);
  SSL* ssl = SSL_new(settings_->tls->native_handle());
  if (!ssl) {
    out.error = "the TLS library could not make a connection";
    co_return out;
  }
  auto tls = std::make_unique<TlsSocket>(std::move(socket), ssl);
  std::shared_ptr<TlsSessionSlot>& slot = sessions_[key];
  if (!slot) slot = std::make_shared<TlsSessionSlot>();
  tls->hold_session_slot(slot);
  if (!prepare_tls_connection(ssl, target.host, slot.get())) {
    out.error = "the TLS library refused the settings for host " + target.host;
    co_return out;
  }
  const boost::system::error_code ec = co_await tls->handshake();
  if (ec) {
    out.error = "TLS handshake with " + target.host + " failed: " + ec.message();
    co_return out;
  }
  ++opened_;
  if (SSL_session_reused(ssl) == 1) ++resumed_;
  const unsigned char* protocol = nullptr;
  unsigned protocol_length = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &protocol_length);
  if (std::string_view(reinterpret_cast<const char*>(protocol), protocol_length) != "h2") {
    speaks_http2_.erase(key);
  } else {
    speaks_http2_.insert(key);
    out.http2 = Http2Connection::start(std::move(tls), key, settings_->blocks);
    if (!out.http2) {
      out.error = "could not start an HTTP/2 session with " + target.host;
      co_return out;
    }
    std::erase_if(http2_opened_, [](const std::weak_ptr<Http2Connection>& c) {
      const std::shared_ptr<Http2Connection> alive = c.lock();
      return !alive || alive->ended();
    });
    http2_opened_.push_back(out.http2);
    if (shares_connections()) {
      shared_[key].push_back(out.http2);
      arm_sweep();
    }
    co_return out;
  }
  out.http1 = std::make_unique<Http1Connection>(std::move(tls), key);
  co_return out;
}

}  // namespace qlr::upstream
