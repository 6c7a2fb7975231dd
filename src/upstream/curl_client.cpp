// The libcurl client: `CurlClient` owns the multi-handle bridge and the trust
// store; `CurlExchange` is one transfer as the request coroutine sees it. Threading: see
// curl_client.hpp and upstream/multi_bridge.hpp; an Exchange reads its transfer's assembly under
// the transfer's lock.
#include "upstream/curl_client.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "upstream/curl_library.hpp"
#include "upstream/multi_bridge.hpp"
#include "upstream/transfer.hpp"
#include "upstream/trust_store.hpp"

namespace qlr::upstream {

namespace asio = boost::asio;

// --- Exchange ---

CurlExchange::CurlExchange(std::shared_ptr<MultiBridge> bridge, std::shared_ptr<Transfer> transfer)
    : bridge_(std::move(bridge)), transfer_(std::move(transfer)) {}

// The lock is released before calling the bridge, so the transfer may still finish in between, and
// abandon() can be handed one that is already done.
CurlExchange::~CurlExchange() {
  bool done;
  {
    std::lock_guard lock(transfer_->mu);
    done = transfer_->assembly.done();
  }
  if (!done) bridge_->abandon(transfer_);
}

// State is checked before each wait and again after each wake-up, since a wake-up does not say
// what changed. The lock's scope ends before the wait, so the bridge can update the assembly
// meanwhile.
asio::awaitable<std::optional<std::string>> CurlExchange::head() {
  for (;;) {
    {
      std::lock_guard lock(transfer_->mu);
      const ResponseAssembly& a = transfer_->assembly;
      // Tested before done(): a transfer that failed after its head arrived still succeeds here,
      // and its error comes out of next().
      if (a.head_complete()) co_return std::nullopt;
      if (a.done()) co_return a.error().value_or("empty response");
    }
    // A cancelled wait (the client went away) throws, so nothing more is started for it.
    co_await transfer_->wake.async_receive(asio::use_awaitable);
  }
}

long CurlExchange::status() const {
  std::lock_guard lock(transfer_->mu);
  return transfer_->assembly.status();
}

// Returns a copy, so the caller can use it without the lock.
http::Headers CurlExchange::headers() const {
  std::lock_guard lock(transfer_->mu);
  return transfer_->assembly.headers();
}

asio::awaitable<http::BodyChunk> CurlExchange::next() {
  for (;;) {
    bool wake_transfer = false;
    std::optional<http::BodyChunk> out;
    {
      std::lock_guard lock(transfer_->mu);
      ResponseAssembly& a = transfer_->assembly;
      // Waiting blocks go out before the end or an error is looked at, so bytes that arrived ahead
      // of a failure still reach the caller.
      if (std::optional<http::ByteSlice> block = a.take_block(wake_transfer)) {
        out = http::BodyChunk{{}, std::move(*block)};
      } else if (a.done()) {
        // A chunk with no error and no bytes marks the normal end; a failure becomes io_error,
        // without the assembly's text.
        out = a.error() ? http::BodyChunk{std::make_error_code(std::errc::io_error), {}}
                        : http::BodyChunk{};
      }
    }
    // Done after unlocking, as the transfer's mutex must not be held while the bridge resumes it.
    if (wake_transfer) bridge_->resume(transfer_);
    if (out) co_return std::move(*out);
    co_await transfer_->wake.async_receive(asio::use_awaitable);
  }
}

asio::awaitable<std::optional<std::string>> CurlExchange::body() {
  for (;;) {
    {
      std::lock_guard lock(transfer_->mu);
      // Nothing is handed out before the end, so a caller never sees part of a body.
      if (transfer_->assembly.done()) co_return transfer_->assembly.take_collected();
    }
    co_await transfer_->wake.async_receive(asio::use_awaitable);
  }
}

// --- Client ---

namespace {

// The address serves only for comparison: different executors of one io_context give the same
// value.
const void* context_of(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context);
}

}  // namespace

std::shared_ptr<CurlClient> CurlClient::build(const std::vector<asio::any_io_executor>& workers,
                                              std::uint64_t idle_per_host,
                                              std::chrono::seconds idle_timeout, Error& error) {
  if (!load_curl(error)) return nullptr;
  if (workers.empty()) {
    error = Error{"no executor to run transfers on", {}};
    return nullptr;
  }
  TrustStore store = build_trust_store(error);
  if (!store) return nullptr;
  // The trust store becomes shared here, so all bridges use one store instead of building their
  // own.
  const EasySettings settings{std::shared_ptr<X509_STORE>(std::move(store)), idle_per_host,
                              idle_timeout};
  std::vector<Worker> bridges;
  // The order of `workers` is kept, which makes the first one the fallback in get(). If a later
  // bridge fails, those already made are released on return.
  for (const asio::any_io_executor& ex : workers) {
    std::shared_ptr<MultiBridge> bridge = MultiBridge::create(ex, settings, error);
    if (!bridge) return nullptr;
    bridges.push_back({context_of(ex), std::move(bridge)});
  }
  return std::make_shared<CurlClient>(std::move(bridges));
}

std::unique_ptr<Exchange> CurlClient::get(const asio::any_io_executor& caller,
                                          const std::string& url, const http::Headers& headers,
                                          std::optional<std::size_t> collect_limit) {
  const void* context = context_of(caller);
  // front() is valid because build() refuses an empty list. With workers A and B, a caller on B
  // gets B's bridge, and a caller on neither gets A's.
  const Worker* worker = &workers_.front();
  for (const Worker& w : workers_) {
    if (w.context == context) worker = &w;
  }
  std::shared_ptr<Transfer> t = worker->bridge->prepare(url, headers, collect_limit);
  worker->bridge->start(t);
  return std::make_unique<CurlExchange>(worker->bridge, std::move(t));
}

}  // namespace qlr::upstream
