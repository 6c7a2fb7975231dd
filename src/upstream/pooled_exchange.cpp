#include "upstream/pooled_exchange.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

namespace qlr::upstream {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// A collected body is read through a buffer of this size.
constexpr std::size_t kCollectRead = 64 * 1024;

// True for the errors of the HTTP/1.1 parser (framing it refused), as opposed to socket errors.
bool is_parser_error(const boost::system::error_code& ec) {
  return ec.category() ==
         beast::http::make_error_code(beast::http::error::partial_message).category();
}

std::string describe(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "the upstream closed the connection";
  if (ec == beast::http::error::partial_message) return "the upstream body ended early";
  if (is_parser_error(ec)) return "malformed response body: " + ec.message();
  return ec.message();
}

// The breach an HTTP/1.1 body read failed on, when the upstream broke the protocol: a body cut
// short of its length, or framing the parser refused (a bad chunk size, say).
std::optional<Violation> body_violation(const boost::system::error_code& ec) {
  if (ec == beast::http::error::partial_message) return Violation::BodyLength;
  if (is_parser_error(ec)) return Violation::Protocol;
  return std::nullopt;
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

std::string PooledExchange::fail(std::string what, std::optional<Violation> violation) {
  if (!failure_) {
    failure_ = what;
    violation_ = violation;
  }
  return what;
}

void PooledExchange::fail_body(const boost::system::error_code& ec) {
  fail(describe(ec), body_violation(ec));
}

void PooledExchange::fail_stream() {
  fail(stream_->assembly.error().value_or("the stream failed"), stream_->violation);
}

asio::awaitable<std::optional<std::string>> PooledExchange::head() {
  if (!target_) co_return fail("unusable upstream URL", std::nullopt);
  bool retried = false;
  for (;;) {
    AttemptOutcome outcome;
    head_violation_.reset();
    std::optional<std::string> error = co_await attempt(retried, outcome);
    if (!error) co_return std::nullopt;
    const std::optional<Violation> violation = stream_ ? stream_->violation : head_violation_;
    drop_connections();
    outcome.failed = true;
    outcome.retried_already = retried;
    if (!retry_on_fresh_connection(outcome)) {
      co_return fail(std::move(*error), violation);
    }
    retried = true;
  }
}

asio::awaitable<std::optional<std::string>> PooledExchange::attempt(bool fresh,
                                                                    AttemptOutcome& outcome) {
  if (!fresh) {
    shared_ = pool_->take_shared(*target_);
    if (!shared_) {
      const bool waited = co_await pool_->wait_for_opening(*target_);
      if (waited) shared_ = pool_->take_shared(*target_);
    }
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
  const boost::system::error_code wec = co_await connection_->tls().write_all(request);
  if (wec) co_return "could not send the request: " + describe(wec);
  for (;;) {
    parser_ = std::make_unique<Parser>();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    parser_->body_limit(boost::none);
    parser_->eager(false);  // the head alone: the body is read as the caller takes it
    while (!parser_->is_header_done()) {
      const std::string_view in = connection_->buffered();
      if (!in.empty()) {
        boost::system::error_code ec;
        const std::size_t used = parser_->put(asio::buffer(in.data(), in.size()), ec);
        connection_->consume(used);
        if (parser_->is_header_done()) break;
        if (ec == beast::http::error::header_limit)
          co_return std::string("response head too large");
        if (ec && ec != beast::http::error::need_more) {
          head_violation_ = Violation::Protocol;
          co_return "malformed response head: " + ec.message();
        }
        if (used > 0) continue;
      }
      boost::system::error_code ec;
      const std::size_t got = co_await connection_->fill(ec);
      if (got > 0) outcome.any_response_byte = true;
      if (ec == asio::error::message_size) co_return std::string("response head too large");
      if (ec) co_return "reading the response head failed: " + describe(ec);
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
    finish_body();
  } else if (parser_->content_length() && !parser_->chunked()) {
    remaining_ = *parser_->content_length();  // read straight into the caller's buffers
  } else {
    parser_->eager(true);
  }
  co_return std::nullopt;
}

std::size_t PooledExchange::body_ready(char* data, std::size_t size,
                                       boost::system::error_code& ec) {
  ec = {};
  if (remaining_) {
    const std::string_view in = connection_->buffered();
    std::size_t n = std::min(
        {size, in.size(), static_cast<std::size_t>(std::min<std::uint64_t>(*remaining_, size))});
    std::memcpy(data, in.data(), n);
    connection_->consume(n);
    *remaining_ -= n;
    if (*remaining_ > 0 && n < size) {
      boost::system::error_code e;
      const std::size_t limit =
          static_cast<std::size_t>(std::min<std::uint64_t>(*remaining_, size - n));
      const std::size_t got = connection_->tls().read_ready(data + n, limit, e);
      n += got;
      *remaining_ -= got;
      if (n == 0) ec = e;  // otherwise the condition comes back on the next call
    }
    if (*remaining_ == 0) finish_body();
    return n;
  }
  // Chunked, or up to the end of the stream: through the parser.
  auto& body = parser_->get().body();
  std::size_t n = 0;
  for (;;) {
    const std::string_view in = connection_->buffered();
    if (!in.empty()) {
      body.data = data + n;
      body.size = size - n;
      boost::system::error_code e;
      const std::size_t used = parser_->put(asio::buffer(in.data(), in.size()), e);
      connection_->consume(used);
      n = size - body.size;
      if (parser_->is_done()) {
        finish_body();
        return n;
      }
      if (e == beast::http::error::need_buffer) return n;
      if (e && e != beast::http::error::need_more) {
        ec = e;
        return n;
      }
      if (used > 0) continue;
    }
    boost::system::error_code e;
    if (connection_->fill_ready(e) > 0) continue;
    if (e == asio::error::eof) {
      parser_->put_eof(e);
      if (parser_->is_done()) {
        finish_body();
        return n;
      }
      e = beast::http::error::partial_message;
    }
    if (n == 0) ec = e;
    return n;
  }
}

asio::awaitable<std::size_t> PooledExchange::body_some(char* data, std::size_t size,
                                                       boost::system::error_code& ec) {
  for (;;) {
    const std::size_t n = body_ready(data, size, ec);
    if (n > 0 || body_done_ || ec != asio::error::would_block) co_return n;
    // Nothing is ready: wait for the socket.
    if (remaining_) {
      const std::size_t limit =
          static_cast<std::size_t>(std::min<std::uint64_t>(*remaining_, size));
      const std::size_t got = co_await connection_->tls().read_some(data, limit, ec);
      *remaining_ -= got;
      if (*remaining_ == 0) finish_body();
      co_return got;
    }
    co_await connection_->fill(ec);
    if (ec && ec != asio::error::eof) co_return 0;  // the end of the stream: the parser decides
  }
}

asio::awaitable<http::BodyChunk> PooledExchange::next() {
  if (stream_) co_return co_await next_http2();
  if (body_done_ || !connection_) co_return http::BodyChunk{};
  std::shared_ptr<std::string> block = blocks_->take();
  block->resize_and_overwrite(kStreamBlock, [](char*, std::size_t n) { return n; });
  boost::system::error_code ec;
  std::size_t filled = co_await body_some(block->data(), kStreamBlock, ec);
  if (ec) {
    fail_body(ec);
    connection_.reset();
    co_return http::BodyChunk{std::make_error_code(std::errc::io_error), {}};
  }
  // Whatever else is ready joins the block: a fast upstream fills whole blocks, a trickling one's
  // bytes move on at once. A failure found here comes back on the next call.
  while (!body_done_ && filled < kStreamBlock) {
    const std::size_t more = body_ready(block->data() + filled, kStreamBlock - filled, ec);
    if (more == 0) break;
    filled += more;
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
        fail_stream();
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
  if (stream_->assembly.error()) fail_stream();
  co_return stream_->assembly.take_collected();
}

asio::awaitable<std::optional<std::string>> PooledExchange::body() {
  if (stream_) co_return co_await body_http2();
  if (!assembly_.head_complete()) co_return std::nullopt;
  std::unique_ptr<char[]> scratch;
  while (!body_done_) {
    if (assembly_.status() != 206) {  // only a 206 is used: the rest is not read
      connection_.reset();
      co_return std::nullopt;
    }
    boost::system::error_code ec;
    // A body of announced length is decrypted straight into its place in the collected body;
    // any other goes through a buffer and the assembly's checks.
    const std::size_t rest =
        remaining_ ? static_cast<std::size_t>(std::min<std::uint64_t>(*remaining_, SIZE_MAX)) : 0;
    if (char* room = rest > 0 ? assembly_.body_room(rest) : nullptr) {
      const std::size_t got = co_await body_some(room, rest, ec);
      assembly_.body_written(got);
    } else {
      if (!scratch) scratch = std::make_unique_for_overwrite<char[]>(kCollectRead);
      const std::size_t got = co_await body_some(scratch.get(), kCollectRead, ec);
      if (got > 0 && assembly_.body(std::string_view(scratch.get(), got)).take ==
                         ResponseAssembly::Take::Abort) {
        fail(assembly_.error().value_or("the body was refused"), Violation::BodyLength);
        connection_.reset();
        co_return std::nullopt;
      }
    }
    if (ec) {
      fail_body(ec);
      connection_.reset();
      assembly_.finish(describe(ec));
      co_return std::nullopt;
    }
  }
  assembly_.finish(std::nullopt);
  co_return assembly_.take_collected();
}

void PooledExchange::finish_body() {
  body_done_ = true;
  release_connection();
}

void PooledExchange::release_connection() {
  // Bytes after the body's end were asked for by nobody: a connection that carries them is
  // closed, never handed to the next request as its answer.
  if (connection_ && parser_->keep_alive()) {
    boost::system::error_code ec;
    if (connection_->buffered().empty()) connection_->fill_ready(ec);  // what is there already
    if (!connection_->buffered().empty()) {
      if (!violation_) violation_ = Violation::UnsolicitedBytes;
    } else if (connection_->usable_after_idle()) {
      pool_->give_back(std::move(connection_));
    }
  }
  connection_.reset();
}

}  // namespace qlr::upstream
