/*
 * Turns what the connection's read loop leaves in an `Http2Stream` into results a caller can
 * await. head() has to run first: it opens the stream that next(), body(), status() and headers()
 * use without a null check. The three reading methods share one pattern: look at the stream, and
 * when it has nothing new, wait() and look again, so a needless wake costs only another pass.
 */
#include "upstream/http2_exchange.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace qlr::upstream {

namespace asio = boost::asio;

// `reused_` is a snapshot, so a stream that completes on the connection later does not change the
// answer. The initialisers read `connection_`, which is declared first, because the parameter has
// been moved from.
Http2Exchange::Http2Exchange(std::shared_ptr<Http2Connection> connection,
                             const UpstreamTarget& target, const http::Headers& fields,
                             std::optional<std::size_t> collect_limit,
                             std::chrono::milliseconds read_timeout)
    : connection_(std::move(connection)),
      reused_(connection_->reused()),
      fields_(http2_request_fields(target, fields)),
      collect_limit_(collect_limit),
      read_timeout_(read_timeout),
      // The expiry only wakes the waiter, which looks at the stream's last frame again.
      watchdog_(connection_->executor(), [this] {
        if (stream_) stream_->notify();
      }) {}

Http2Exchange::~Http2Exchange() {
  if (stream_) connection_->cancel(*stream_);  // resets the stream unless it has ended
}

UpstreamError Http2Exchange::fail(UpstreamError error) {
  if (!error_) error_ = error;
  return error;
}

asio::awaitable<bool> Http2Exchange::wait() {
  if (read_timeout_.count() > 0) {
    // Computed afresh on each call: with a 30 s timeout and the last frame 10 s ago, 20 s remain.
    const auto deadline = stream_->progress_at + read_timeout_;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    watchdog_.arm(deadline);
  }
  // A cancelled wait (the client went away) throws, so nothing more is started for it.
  co_await stream_->wake.async_receive(asio::use_awaitable);
  // True says only that something woke the waiter, perhaps the watchdog. After an expiry the
  // caller finds nothing new and calls again, and that call returns false unless a frame has moved
  // the deadline.
  co_return true;
}

asio::awaitable<std::expected<void, UpstreamError>> Http2Exchange::head() {
  stream_ = connection_->submit(fields_, collect_limit_);
  if (!stream_) {
    co_return std::unexpected(
        fail({ErrorKind::Closed, "the HTTP/2 connection is ending", std::nullopt}));
  }
  for (;;) {
    // Tested before `closed`, so a stream that failed after its head still delivers the head, and
    // next() or body() reports the failure.
    if (stream_->assembly.head_complete()) co_return std::expected<void, UpstreamError>{};
    if (stream_->closed) co_return std::unexpected(fail(stream_->error()));
    const bool in_time = co_await wait();
    if (!in_time)
      co_return std::unexpected(fail(read_timeout_error(ErrorKind::HeadTimeout, read_timeout_)));
  }
}

asio::awaitable<http::BodyChunk> Http2Exchange::next() {
  for (;;) {
    // Blocks come before `closed`, so data already received is handed out even when the stream has
    // since ended or failed.
    if (std::optional<http::ByteSlice> block = stream_->blocks.take()) {
      connection_->consumed(*stream_, block->size);
      co_return http::BodyChunk{{}, std::move(*block)};
    }
    if (stream_->closed) {
      if (stream_->assembly.error()) {
        fail(stream_->error());
        co_return http::BodyChunk{std::make_error_code(std::errc::io_error), {}};
      }
      // An empty chunk without an error code marks the end of the body.
      co_return http::BodyChunk{};
    }
    const bool in_time = co_await wait();
    if (!in_time) {
      fail(read_timeout_error(ErrorKind::BodyTimeout, read_timeout_));
      co_return http::BodyChunk{std::make_error_code(std::errc::io_error), {}};
    }
  }
}

asio::awaitable<std::expected<std::string, UpstreamError>> Http2Exchange::body() {
  // Only a 206 is used: the rest is not read (the stream is reset when the exchange goes).
  if (stream_->assembly.status() != 206) {
    // Does not go through fail(), so error() gains nothing from an unwanted status.
    co_return std::unexpected(
        UpstreamError{ErrorKind::Unwanted, "the answer is not a 206", std::nullopt});
  }
  while (!stream_->closed) {
    const bool in_time = co_await wait();
    if (!in_time)
      co_return std::unexpected(fail(read_timeout_error(ErrorKind::BodyTimeout, read_timeout_)));
  }
  if (stream_->assembly.error()) co_return std::unexpected(fail(stream_->error()));
  std::optional<std::string> collected = stream_->assembly.take_collected();
  if (!collected) co_return std::unexpected(fail(stream_->error()));
  co_return std::move(*collected);
}

}  // namespace qlr::upstream
