/*
 * Gives each worker a connection pool and routes every GET to the pool of the context it was
 * called from. build() prepares the TLS context, options and proxy settings once, and the pools
 * share them. get() only selects the pool and wraps it in an exchange.
 */
#include "upstream/native_client.hpp"

#include "upstream/trust_store.hpp"

namespace qlr::upstream {

namespace asio = boost::asio;

namespace {

// The context's address identifies a worker, so a strand and a plain executor on the same context
// match.
const void* context_of(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context);
}

}  // namespace

std::expected<std::shared_ptr<NativeClient>, Error> NativeClient::build(
    const std::vector<asio::any_io_executor>& workers, const ClientOptions& options) {
  std::expected<TrustStore, Error> store = build_trust_store();
  if (!store) return std::unexpected(std::move(store.error()));
  std::expected<std::shared_ptr<asio::ssl::context>, Error> tls = make_tls_context(store->get());
  if (!tls) return std::unexpected(std::move(tls.error()));
  auto settings = std::make_shared<ClientSettings>();
  static_cast<ClientOptions&>(*settings) = options;
  settings->tls = std::move(*tls);
  settings->proxies = ProxyEnvironment::from_process();
  std::vector<Worker> pools;
  for (const asio::any_io_executor& ex : workers) {
    pools.push_back({context_of(ex), std::make_shared<ConnectionPool>(ex, settings)});
  }
  // `settings` may be moved only now, after each pool has been given it.
  return std::make_shared<NativeClient>(std::move(pools), std::move(settings));
}

std::shared_ptr<ConnectionPool> NativeClient::pool_for(const asio::any_io_executor& caller) const {
  const void* context = context_of(caller);
  for (const Worker& w : workers_) {
    if (w.context == context) return w.pool;
  }
  // A caller outside the workers gets a new pool that is not added to `workers_`, so its next call
  // does not find these connections.
  return std::make_shared<ConnectionPool>(caller, settings_);
}

std::unique_ptr<Exchange> NativeClient::get(const asio::any_io_executor& caller,
                                            const UpstreamTarget& target,
                                            const http::Headers& headers,
                                            std::optional<std::size_t> collect_limit) {
  return std::make_unique<PooledExchange>(pool_for(caller), target, headers, collect_limit);
}

}  // namespace qlr::upstream
