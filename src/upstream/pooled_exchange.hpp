// One upstream GET as the request coroutine that awaits it sees it: the request goes out on a
// connection of the caller's worker pool, as an HTTP/1.1 or an HTTP/2 exchange (the connection's
// protocol decides). Two policies over attempts live here:
//   - a request that failed on a reused connection before any byte of answer arrived is sent once
//     more on a new connection (see retry_rule.hpp);
//   - with hedging on, a request that has no response head after the host's hedge delay is sent
//     once more on a new connection, to an address resolved anew, within the host's budget (see
//     hedge_policy.hpp); the first head wins and the other attempt is cancelled.
// Once the head is in, the body comes from the attempt that answered.
//
// Threading: used only on the thread of the worker whose pool it draws from. A hedge race runs
// its attempts as tasks of their own on that thread; they hold what they use, and a race that
// ends (by a winner, or by the exchange going away) cancels the tasks still running.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "http/message.hpp"
#include "upstream/block_queue.hpp"
#include "upstream/client.hpp"
#include "upstream/connection_exchange.hpp"
#include "upstream/connection_pool.hpp"
#include "upstream/request_head.hpp"

namespace qlr::upstream {

// What an attempt is made of: the request and where it goes. Shared by the exchange and the tasks
// of a hedge race, which may outlive it for a moment.
struct AttemptPlan {
  std::shared_ptr<ConnectionPool> pool;
  UpstreamTarget target;
  http::Headers fields;
  std::optional<std::size_t> collect_limit;

  // The attempt of the request on the connection `lease` lent.
  std::shared_ptr<ConnectionExchange> attempt_on(Lease lease) const;
};

class PooledExchange : public Exchange {
 public:
  // A GET of `target` with `headers`, on connections of `pool`. `collect_limit` as for
  // ResponseAssembly.
  PooledExchange(std::shared_ptr<ConnectionPool> pool, UpstreamTarget target, http::Headers headers,
                 std::optional<std::size_t> collect_limit);
  ~PooledExchange() override;
  PooledExchange(const PooledExchange&) = delete;
  PooledExchange& operator=(const PooledExchange&) = delete;

  boost::asio::awaitable<std::expected<void, UpstreamError>> head() override;
  // REQUIRES for the rest but report(), error() and violation(): head() succeeded.
  unsigned status() const override { return attempt_->status(); }
  const http::Headers& headers() const override { return attempt_->headers(); }
  boost::asio::awaitable<http::BodyChunk> next() override;
  boost::asio::awaitable<std::expected<std::string, UpstreamError>> body() override;

  ExchangeReport report() const override { return report_; }
  std::optional<UpstreamError> error() const override;
  std::optional<Violation> violation() const override;
  // How many times the request was sent.
  unsigned attempts() const { return report_.requests_sent; }

 private:
  struct Race;

  // The head of the attempt under way, hedged after `hedge_after` when that is set.
  boost::asio::awaitable<std::expected<void, UpstreamError>> first_head(
      std::optional<std::chrono::steady_clock::duration> hedge_after, HedgePolicy* hedging);
  void note_lease(const Lease& lease);

  const std::shared_ptr<AttemptPlan> plan_;
  std::shared_ptr<ConnectionExchange> attempt_;
  std::shared_ptr<Race> race_;  // of the head under way, while it runs
  ExchangeReport report_;
  std::optional<UpstreamError> error_;  // a failure before any attempt was sent
};

}  // namespace qlr::upstream
