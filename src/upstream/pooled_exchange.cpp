#include "upstream/pooled_exchange.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

namespace qlr::upstream {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

const auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A collected body is read through a buffer of this size.
constexpr std::size_t kCollectRead = 64 * 1024;

// A cancelled wait (its client went away) unwinds the coroutine; see CONTRIBUTING's error policy.
asio::awaitable<void> throw_if_cancelled() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

std::string describe(const boost::system::error_code& ec) {
  if (ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::ssl::error::stream_truncated) {
    return "the upstream closed the connection";
  }
  return ec.message();
}

}  // namespace

PooledExchange::PooledExchange(std::shared_ptr<ConnectionPool> pool,
                               std::optional<UpstreamTarget> target, http::Headers headers,
                               std::optional<std::size_t> collect_limit,
                               std::shared_ptr<BlockPool> blocks)
    : pool_(std::move(pool)),
      target_(std::move(target)),
      request_fields_(std::move(headers)),
      collect_limit_(collect_limit),
      blocks_(blocks),
      assembly_(collect_limit, std::move(blocks)) {}

PooledExchange::~PooledExchange() {
  if (stream_) shared_->cancel(*stream_);  // resets the stream unless it has ended
}

long PooledExchange::status() const {
  return assembly().status();
}

http::Headers PooledExchange::headers() const {
  return assembly().headers();
}

void PooledExchange::drop_connections() {
  connection_.reset();
  if (stream_) shared_->cancel(*stream_);
  stream_.reset();
  shared_.reset();
}

asio::awaitable<std::optional<std::string>> PooledExchange::head() {
  if (!target_) co_return std::string("unusable upstream URL");
  bool retried = false;
  for (;;) {
    AttemptOutcome outcome;
    std::optional<std::string> error = co_await attempt(retried, outcome);
    if (!error) co_return std::nullopt;
    drop_connections();
    outcome.failed = true;
    outcome.retried_already = retried;
    if (!retry_on_fresh_connection(outcome)) {
      co_return error;
    }
    retried = true;
  }
}

asio::awaitable<std::optional<std::string>> PooledExchange::attempt(bool fresh,
                                                                    AttemptOutcome& outcome) {
  if (!fresh) {
    shared_ = pool_->take_shared(*target_);
    if (!shared_) connection_ = pool_->take_idle(*target_);
  }
  outcome.reused_connection = connection_ != nullptr || (shared_ && shared_->reused());
  if (!connection_ && !shared_) {
    ConnectionPool::Opened opened = co_await pool_->open(*target_);
    if (!opened.http1 && !opened.http2) co_return std::move(opened.error);
    connection_ = std::move(opened.http1);
    shared_ = std::move(opened.http2);
  }
  ++attempts_;
  if (shared_) co_return co_await http2_head(outcome);
  co_return co_await http1_head(outcome);
}

asio::awaitable<std::optional<std::string>> PooledExchange::http2_head(AttemptOutcome& outcome) {
  stream_ = shared_->submit(http2_request_fields(*target_, request_fields_), collect_limit_);
  if (!stream_) co_return std::string("the HTTP/2 connection is ending");
  if (!pool_->shares_connections()) shared_->close_when_idle();
  for (;;) {
    if (stream_->assembly.head_complete()) co_return std::nullopt;
    if (stream_->closed) {
      outcome.any_response_byte = stream_->any_byte && !stream_->refused;
      co_return stream_->assembly.error().value_or("empty response");
    }
    // A cancelled wait (the client went away) throws, so nothing more is started for it.
    co_await stream_->wake.async_receive(asio::use_awaitable);
  }
}

asio::awaitable<std::optional<std::string>> PooledExchange::http1_head(AttemptOutcome& outcome) {
  const std::string request = http1_request_head(*target_, request_fields_);
  auto [wec, written] =
      co_await asio::async_write(connection_->stream(), asio::buffer(request), use_tuple);
  if (wec) {
    co_await throw_if_cancelled();
    co_return "could not send the request: " + describe(wec);
  }
  for (;;) {
    parser_ = std::make_unique<Parser>();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    parser_->body_limit(boost::none);
    auto [ec, n] = co_await beast::http::async_read_header(
        connection_->stream(), connection_->buffer(), *parser_, use_tuple);
    if (ec) {
      co_await throw_if_cancelled();
      outcome.any_response_byte = outcome.any_response_byte || parser_->got_some();
      if (ec == beast::http::error::header_limit) co_return std::string("response head too large");
      co_return "reading the response head failed: " + describe(ec);
    }
    outcome.any_response_byte = true;
    // The head as lines, for the assembly's checks (status, the bound on all heads together).
    const auto& response = parser_->get();
    std::string line = "HTTP/1.1 ";
    line.append(std::to_string(response.result_int())).append(" ");
    line.append(response.reason()).append("\r\n");
    ResponseAssembly::HeadStep step = assembly_.header_line(line);
    for (const auto& field : response.base()) {
      if (step == ResponseAssembly::HeadStep::Fail) break;
      line.assign(field.name_string()).append(": ").append(field.value()).append("\r\n");
      step = assembly_.header_line(line);
    }
    if (step != ResponseAssembly::HeadStep::Fail) step = assembly_.header_line("\r\n");
    if (step == ResponseAssembly::HeadStep::Fail) co_return assembly_.error().value_or("bad head");
    if (step == ResponseAssembly::HeadStep::Complete) break;
    // An interim (1xx) head: the real one follows on the same connection.
  }
  if (parser_->is_done()) {
    body_done_ = true;
    release_connection();
  }
  co_return std::nullopt;
}

asio::awaitable<std::size_t> PooledExchange::read_some_body(char* data, std::size_t size,
                                                            boost::system::error_code& error) {
  auto& body = parser_->get().body();
  body.data = data;
  body.size = size;
  body.more = true;
  auto [ec, n] = co_await beast::http::async_read_some(connection_->stream(), connection_->buffer(),
                                                       *parser_, use_tuple);
  const std::size_t got = size - body.size;
  if (ec == beast::http::error::need_buffer) ec = {};
  if (ec) {
    co_await throw_if_cancelled();
    error = ec;
    connection_.reset();
    co_return got;
  }
  if (parser_->is_done()) {
    body_done_ = true;
    release_connection();
  }
  co_return got;
}

asio::awaitable<http::BodyChunk> PooledExchange::next() {
  if (stream_) co_return co_await next_http2();
  if (body_done_ || !connection_) co_return http::BodyChunk{};
  std::shared_ptr<std::string> block = blocks_->take();
  block->resize_and_overwrite(kStreamBlock, [](char*, std::size_t n) { return n; });
  std::size_t filled = 0;
  while (!body_done_ && filled < kStreamBlock) {
    boost::system::error_code ec;
    const std::size_t got =
        co_await read_some_body(block->data() + filled, kStreamBlock - filled, ec);
    filled += got;
    if (ec) co_return http::BodyChunk{std::make_error_code(std::errc::io_error), {}};
    if (body_done_ || filled == 0) continue;
    // Hand the block on as soon as nothing more is waiting: a trickling upstream's bytes move on
    // at once, a fast one fills whole blocks.
    SSL* ssl = connection_->stream().native_handle();
    boost::system::error_code ignored;
    if (connection_->buffer().size() == 0 && SSL_has_pending(ssl) == 0 &&
        connection_->stream().next_layer().available(ignored) == 0) {
      break;
    }
  }
  if (filled == 0) co_return http::BodyChunk{};
  block->resize(filled);
  co_return http::BodyChunk{{}, http::ByteSlice::share(std::move(block), 0, filled)};
}

asio::awaitable<http::BodyChunk> PooledExchange::next_http2() {
  for (;;) {
    if (!stream_->blocks.empty()) {
      std::shared_ptr<const std::string> block = std::move(stream_->blocks.front());
      stream_->blocks.pop_front();
      const std::size_t n = block->size();
      stream_->queued -= n;
      shared_->consumed(*stream_, n);
      co_return http::BodyChunk{{}, http::ByteSlice::share(std::move(block), 0, n)};
    }
    if (stream_->closed) {
      if (stream_->assembly.error()) {
        co_return http::BodyChunk{std::make_error_code(std::errc::io_error), {}};
      }
      co_return http::BodyChunk{};
    }
    co_await stream_->wake.async_receive(asio::use_awaitable);
  }
}

asio::awaitable<std::optional<std::string>> PooledExchange::body_http2() {
  // Only a 206 is used: the rest is not read (the stream is reset when the exchange goes).
  if (stream_->assembly.status() != 206) co_return std::nullopt;
  while (!stream_->closed) co_await stream_->wake.async_receive(asio::use_awaitable);
  co_return stream_->assembly.take_collected();
}

asio::awaitable<std::optional<std::string>> PooledExchange::body() {
  if (stream_) co_return co_await body_http2();
  if (!assembly_.head_complete()) co_return std::nullopt;
  auto scratch = std::make_unique<char[]>(kCollectRead);
  while (!body_done_) {
    if (assembly_.status() != 206) {  // only a 206 is used: the rest is not read
      connection_.reset();
      co_return std::nullopt;
    }
    boost::system::error_code ec;
    const std::size_t got = co_await read_some_body(scratch.get(), kCollectRead, ec);
    if (got > 0) {
      if (assembly_.body(std::string_view(scratch.get(), got)).take ==
          ResponseAssembly::Take::Abort) {
        connection_.reset();
        co_return std::nullopt;
      }
    }
    if (ec) {
      assembly_.finish(describe(ec));
      co_return std::nullopt;
    }
  }
  assembly_.finish(std::nullopt);
  co_return assembly_.take_collected();
}

void PooledExchange::release_connection() {
  if (connection_ && parser_->keep_alive() && connection_->buffer().size() == 0) {
    pool_->give_back(std::move(connection_));
  }
  connection_.reset();
}

}  // namespace qlr::upstream
