// One upstream GET as the request coroutine that awaits it sees it: the request goes out on a
// connection of the caller's worker pool, as an HTTP/1.1 or an HTTP/2 exchange (the connection's
// protocol decides), and a request that failed on a reused connection before any byte of answer
// arrived is sent once more on a new connection (see retry_rule.hpp). Once the head is in, the
// body comes from the attempt that answered.
//
// Threading: used only on the thread of the worker whose pool it draws from.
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

class PooledExchange : public Exchange {
 public:
  // A GET of `target` (none: the URL was unusable, and head() says so) with `headers`, on
  // connections of `pool`. `collect_limit` as for ResponseAssembly.
  PooledExchange(std::shared_ptr<ConnectionPool> pool, std::optional<UpstreamTarget> target,
                 http::Headers headers, std::optional<std::size_t> collect_limit,
                 std::shared_ptr<BlockPool> blocks);

  boost::asio::awaitable<std::expected<void, UpstreamError>> head() override;
  // REQUIRES for the rest but resends(), error() and violation(): head() succeeded.
  unsigned status() const override { return attempt_->status(); }
  const http::Headers& headers() const override { return attempt_->headers(); }
  boost::asio::awaitable<http::BodyChunk> next() override;
  boost::asio::awaitable<std::expected<std::string, UpstreamError>> body() override;

  unsigned resends() const override { return attempts_ > 1 ? attempts_ - 1 : 0; }
  std::optional<UpstreamError> error() const override;
  std::optional<Violation> violation() const override;
  // How many times the request was sent (1, or 2 after a retry).
  unsigned attempts() const { return attempts_; }
  // True when the response came over HTTP/2.
  bool over_http2() const { return over_http2_; }

 private:
  const std::shared_ptr<ConnectionPool> pool_;
  const std::optional<UpstreamTarget> target_;
  const http::Headers fields_;
  const std::optional<std::size_t> collect_limit_;
  const std::shared_ptr<BlockPool> blocks_;
  unsigned attempts_ = 0;
  bool over_http2_ = false;
  std::unique_ptr<ConnectionExchange> attempt_;
  std::optional<UpstreamError> error_;  // a failure before any attempt was sent
};

}  // namespace qlr::upstream
