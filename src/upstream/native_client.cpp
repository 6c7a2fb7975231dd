#include "upstream/native_client.hpp"

#include "upstream/trust_store.hpp"

namespace qlr::upstream {

namespace asio = boost::asio;

namespace {

const void* context_of(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context);
}

}  // namespace

std::shared_ptr<NativeClient> NativeClient::build(const std::vector<asio::any_io_executor>& workers,
                                                  std::uint64_t idle_per_host,
                                                  std::chrono::seconds idle_timeout, Error& error) {
  TrustStore store = build_trust_store(error);
  if (!store) return nullptr;
  auto settings = std::make_shared<PoolSettings>();
  settings->tls = make_tls_context(store.get(), error);
  if (!settings->tls) return nullptr;
  settings->proxies = ProxyEnvironment::from_process();
  settings->idle_per_host = idle_per_host;
  settings->idle_timeout = idle_timeout;
  std::vector<Worker> pools;
  for (const asio::any_io_executor& ex : workers) {
    pools.push_back({context_of(ex), std::make_shared<ConnectionPool>(ex, settings)});
  }
  return std::make_shared<NativeClient>(std::move(pools), std::move(settings));
}

std::shared_ptr<ConnectionPool> NativeClient::pool_for(const asio::any_io_executor& caller) const {
  const void* context = context_of(caller);
  for (const Worker& w : workers_) {
    if (w.context == context) return w.pool;
  }
  return std::make_shared<ConnectionPool>(caller, settings_);
}

std::unique_ptr<Exchange> NativeClient::get(const asio::any_io_executor& caller,
                                            const std::string& url, const http::Headers& headers,
                                            std::optional<std::size_t> collect_limit) {
  return std::make_unique<PooledExchange>(pool_for(caller), parse_upstream_url(url), headers,
                                          collect_limit, settings_->blocks);
}

}  // namespace qlr::upstream
