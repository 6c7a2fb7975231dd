#include "upstream/pooled_exchange.hpp"

#include "upstream/http1_exchange.hpp"
#include "upstream/http2_exchange.hpp"
#include "upstream/retry_rule.hpp"

namespace qlr::upstream {

namespace asio = boost::asio;

PooledExchange::PooledExchange(std::shared_ptr<ConnectionPool> pool,
                               std::optional<UpstreamTarget> target, http::Headers headers,
                               std::optional<std::size_t> collect_limit,
                               std::shared_ptr<BlockPool> blocks)
    : pool_(std::move(pool)),
      target_(std::move(target)),
      fields_(std::move(headers)),
      collect_limit_(collect_limit),
      blocks_(std::move(blocks)) {}

std::optional<UpstreamError> PooledExchange::error() const {
  if (error_) return error_;
  return attempt_ ? attempt_->error() : std::nullopt;
}

std::optional<Violation> PooledExchange::violation() const {
  return attempt_ ? attempt_->violation() : std::nullopt;
}

asio::awaitable<std::expected<void, UpstreamError>> PooledExchange::head() {
  if (!target_) {
    error_ = UpstreamError{ErrorKind::Url, "unusable upstream URL", std::nullopt};
    co_return std::unexpected(*error_);
  }
  bool retried = false;
  for (;;) {
    std::expected<Lease, UpstreamError> lease = co_await pool_->acquire(*target_, retried);
    if (!lease) {
      error_ = std::move(lease.error());
      co_return std::unexpected(*error_);
    }
    if (auto* http2 = std::get_if<std::shared_ptr<Http2Connection>>(&*lease)) {
      attempt_ = std::make_unique<Http2Exchange>(std::move(*http2), *target_, fields_,
                                                 collect_limit_, pool_->settings().read_timeout);
      over_http2_ = true;
    } else {
      attempt_ = std::make_unique<Http1Exchange>(
          pool_, std::move(std::get<std::unique_ptr<Http1Connection>>(*lease)), *target_, fields_,
          collect_limit_, blocks_, pool_->settings().read_timeout);
      over_http2_ = false;
    }
    ++attempts_;
    std::expected<void, UpstreamError> head = co_await attempt_->head();
    if (head) co_return head;
    const AttemptOutcome outcome{.failed = true,
                                 .reused_connection = attempt_->on_reused_connection(),
                                 .any_response_byte = attempt_->answer_began(),
                                 .retried_already = retried,
                                 .timed_out = attempt_->timed_out()};
    if (!retry_on_fresh_connection(outcome)) co_return head;
    attempt_.reset();  // closes its connection, or resets its stream
    retried = true;
  }
}

asio::awaitable<http::BodyChunk> PooledExchange::next() {
  if (!attempt_) co_return http::BodyChunk{std::make_error_code(std::errc::io_error), {}};
  co_return co_await attempt_->next();
}

asio::awaitable<std::expected<std::string, UpstreamError>> PooledExchange::body() {
  if (!attempt_) co_return std::unexpected(error().value_or(UpstreamError{}));
  co_return co_await attempt_->body();
}

}  // namespace qlr::upstream
