// The upstream HTTPS client on the proxy's own event loop: one connection pool per worker
// io_context, so an exchange runs on the thread of the request that asked for it, drawing on that
// worker's warm connections. TLS is OpenSSL driving the socket itself (upstream/tls_socket.hpp)
// with the one process-wide context (upstream/tls_context.hpp); HTTP/1.1 framing is Beast's, HTTP/2
// nghttp2's (by ALPN).
//
// Threading: the client itself is immutable after build() and may be shared freely; each pool is
// used only on its worker's thread (see connection_pool.hpp). A caller that runs on none of the
// workers gets a pool of its own for that one exchange (no reuse).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "http/message.hpp"
#include "upstream/client.hpp"
#include "upstream/connection_pool.hpp"
#include "upstream/pooled_exchange.hpp"

namespace qlr::upstream {

class NativeClient : public Client {
 public:
  // Builds the client with one pool per executor in `workers` (each the executor of an io_context
  // run by one thread), taking the outbound proxy from the process environment. On failure
  // returns why the trust store or the TLS context could not be built.
  static std::expected<std::shared_ptr<NativeClient>, Error> build(
      const std::vector<boost::asio::any_io_executor>& workers, const ClientOptions& options);

  // A GET of `target` with `headers` sent as given, in order, on the pool of `caller`'s
  // io_context. REQUIRES: awaited on `caller`. `collect_limit` as for PooledExchange.
  std::unique_ptr<Exchange> get(const boost::asio::any_io_executor& caller,
                                const UpstreamTarget& target, const http::Headers& headers,
                                std::optional<std::size_t> collect_limit) override;
  using Client::get;

  // The pool `caller`'s exchanges draw on (a fresh one when `caller` runs on no worker).
  std::shared_ptr<ConnectionPool> pool_for(const boost::asio::any_io_executor& caller) const;

  struct Worker {
    const void* context;  // the io_context, as an identity
    std::shared_ptr<ConnectionPool> pool;
  };
  NativeClient(std::vector<Worker> workers, std::shared_ptr<const ClientSettings> settings)
      : workers_(std::move(workers)), settings_(std::move(settings)) {}

 private:
  std::vector<Worker> workers_;
  std::shared_ptr<const ClientSettings> settings_;
};

}  // namespace qlr::upstream
