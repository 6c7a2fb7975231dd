#include "upstream/http1_exchange.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cstring>

namespace qlr::upstream {

namespace asio = boost::asio;
using Event = Http1ResponseReader::Event;

namespace {

// A collected body without an announced length is read through a buffer of this size.
constexpr std::size_t kCollectRead = 64 * 1024;

std::string describe(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "the upstream closed the connection";
  return ec.message();
}

}  // namespace

Http1Exchange::Http1Exchange(std::shared_ptr<ConnectionPool> pool,
                             std::unique_ptr<Http1Connection> connection,
                             const UpstreamTarget& target, const http::Headers& fields,
                             std::optional<std::size_t> collect_limit,
                             std::shared_ptr<BlockPool> blocks,
                             std::chrono::milliseconds read_timeout)
    : pool_(std::move(pool)),
      connection_(std::move(connection)),
      reused_(connection_->reused()),
      request_(http1_request_head(target, fields)),
      blocks_(std::move(blocks)),
      read_timeout_(read_timeout),
      reader_(kMaxHeadBytes),
      assembly_(collect_limit) {}

UpstreamError Http1Exchange::fail(UpstreamError error) {
  if (!error_) error_ = error;
  pending_.reset();  // reported now
  done_ = true;
  connection_.reset();
  return error;
}

UpstreamError Http1Exchange::body_failure(const boost::system::error_code& ec) const {
  if (ec == asio::error::timed_out) {
    return read_timeout_error(ErrorKind::BodyTimeout, read_timeout_);
  }
  return {ErrorKind::Closed, describe(ec), std::nullopt};
}

void Http1Exchange::arm_read_deadline() {
  connection_->tls().set_deadline(deadline_after(read_timeout_));
}

std::optional<Violation> Http1Exchange::violation() const {
  if (error_ && error_->violation) return error_->violation;
  return after_answer_;
}

asio::awaitable<std::expected<void, UpstreamError>> Http1Exchange::head() {
  // One deadline from the request's first byte to the head's last.
  arm_read_deadline();
  const boost::system::error_code wec = co_await connection_->tls().write_all(request_);
  if (wec == asio::error::timed_out) {
    co_return std::unexpected(fail(
        {ErrorKind::HeadTimeout,
         "the upstream took no request within " + std::to_string(read_timeout_.count()) + " ms",
         std::nullopt}));
  }
  if (wec) {
    co_return std::unexpected(
        fail({ErrorKind::Send, "could not send the request: " + describe(wec), std::nullopt}));
  }
  for (;;) {
    const Http1ResponseReader::Step step = reader_.read(connection_->buffered(), 1);
    connection_->consume(step.used);
    if (step.event == Event::Error) co_return std::unexpected(fail(reader_.error()));
    if (step.event == Event::Head) {
      answer_began_ = true;
      ResponseAssembly::HeadStep h = assembly_.begin_head(reader_.status());
      for (const http::Header& f : reader_.fields()) {
        if (h == ResponseAssembly::HeadStep::Fail) break;
        h = assembly_.field(f.name, f.value);
      }
      if (h != ResponseAssembly::HeadStep::Fail) h = assembly_.end_head();
      if (h == ResponseAssembly::HeadStep::Fail) {
        co_return std::unexpected(
            fail({ErrorKind::Protocol, assembly_.error().value_or("bad head"), std::nullopt}));
      }
      if (h == ResponseAssembly::HeadStep::Complete) {
        connection_->tls().set_deadline(std::nullopt);  // each body wait arms its own
        if (reader_.ended()) release_connection();      // a head without a body
        co_return std::expected<void, UpstreamError>{};
      }
      continue;  // an interim (1xx) head: the real one follows on the same connection
    }
    if (step.event != Event::NeedMore) {
      co_return std::unexpected(
          fail({ErrorKind::Protocol, "malformed response head", Violation::Protocol}));
    }
    boost::system::error_code ec;
    const std::size_t got = co_await connection_->fill(ec);
    if (got > 0) answer_began_ = true;
    if (ec == asio::error::message_size) {
      co_return std::unexpected(
          fail({ErrorKind::Protocol, "response head too large", std::nullopt}));
    }
    if (ec == asio::error::timed_out) {
      co_return std::unexpected(fail(read_timeout_error(ErrorKind::HeadTimeout, read_timeout_)));
    }
    if (ec) {
      co_return std::unexpected(fail(
          {ErrorKind::Closed, "reading the response head failed: " + describe(ec), std::nullopt}));
    }
  }
}

std::size_t Http1Exchange::body_ready(char* data, std::size_t size, bool& would_block) {
  would_block = false;
  std::size_t n = 0;
  while (n < size && !done_ && !pending_) {
    Http1ResponseReader::Step step = reader_.read(connection_->buffered(), size - n);
    if (step.event == Event::Body) {
      std::memcpy(data + n, step.body.data(), step.body.size());
      n += step.body.size();
      connection_->consume(step.used);
      continue;
    }
    connection_->consume(step.used);
    if (step.event == Event::End) {
      release_connection();
      break;
    }
    if (step.event == Event::Error) {
      pending_ = reader_.error();
      break;
    }
    if (step.event == Event::Head) {
      pending_ = {ErrorKind::Protocol, "malformed response body", Violation::Protocol};
      break;
    }
    // The reader wants more: what the socket has ready, without waiting. The rest of a body of
    // announced length goes straight into the caller's buffer.
    boost::system::error_code ec;
    if (const std::optional<std::uint64_t> left = reader_.length_left(); left && *left > 0) {
      const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(*left, size - n));
      const std::size_t got = connection_->tls().read_ready(data + n, limit, ec);
      reader_.read_past(got);
      n += got;
      if (got > 0) continue;
    } else if (connection_->fill_ready(ec) > 0) {
      continue;
    }
    if (ec == asio::error::would_block) {
      would_block = true;
      break;
    }
    if (ec == asio::error::eof) {
      step = reader_.end_of_input();
      if (step.event == Event::End) {
        release_connection();
      } else {
        pending_ = reader_.error();
      }
      break;
    }
    pending_ = body_failure(ec);
  }
  return n;
}

asio::awaitable<std::size_t> Http1Exchange::body_some(char* data, std::size_t size) {
  for (;;) {
    bool would_block = false;
    const std::size_t n = body_ready(data, size, would_block);
    if (n > 0 || !would_block) co_return n;  // bytes, the end, or a failure (pending_)
    // Nothing is ready: wait for the socket, at most the read timeout.
    arm_read_deadline();
    boost::system::error_code ec;
    if (const std::optional<std::uint64_t> left = reader_.length_left(); left && *left > 0) {
      const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(*left, size));
      const std::size_t got = co_await connection_->tls().read_some(data, limit, ec);
      reader_.read_past(got);
      if (got > 0) co_return got;
      if (ec == asio::error::eof) {
        reader_.end_of_input();
        pending_ = reader_.error();
      } else {
        pending_ = body_failure(ec);
      }
      co_return 0;
    }
    co_await connection_->fill(ec);
    if (ec && ec != asio::error::eof) {  // the end of the stream: the reader decides
      pending_ = body_failure(ec);
      co_return 0;
    }
  }
}

asio::awaitable<http::BodyChunk> Http1Exchange::next() {
  // A failure found while the last block was filled is this call's answer.
  if (pending_) {
    fail(*pending_);
    co_return http::BodyChunk{std::make_error_code(std::errc::io_error), {}};
  }
  if (done_ || !connection_) co_return http::BodyChunk{};
  std::shared_ptr<std::string> block = blocks_->take();
  block->resize_and_overwrite(kStreamBlock, [](char*, std::size_t n) { return n; });
  std::size_t filled = co_await body_some(block->data(), kStreamBlock);
  if (filled == 0 && pending_) {
    fail(*pending_);
    co_return http::BodyChunk{std::make_error_code(std::errc::io_error), {}};
  }
  // Whatever else is ready joins the block: a fast upstream fills whole blocks, a trickling one's
  // bytes move on at once. A failure found here comes back on the next call.
  while (!done_ && !pending_ && filled < kStreamBlock) {
    bool would_block = false;
    const std::size_t more = body_ready(block->data() + filled, kStreamBlock - filled, would_block);
    if (more == 0) break;
    filled += more;
  }
  if (filled == 0) co_return http::BodyChunk{};
  block->resize(filled);
  co_return http::BodyChunk{{}, http::ByteSlice::share(std::move(block), 0, filled)};
}

asio::awaitable<std::expected<std::string, UpstreamError>> Http1Exchange::body() {
  if (assembly_.status() != 206) {  // only a 206 is used: the rest is not read
    connection_.reset();
    co_return std::unexpected(
        UpstreamError{ErrorKind::Unwanted, "the answer is not a 206", std::nullopt});
  }
  std::unique_ptr<char[]> scratch;
  while (!done_ && !pending_) {
    // A body of announced length is decrypted straight into its place in the collected body;
    // any other goes through a buffer and the assembly's checks.
    const std::optional<std::uint64_t> left = reader_.length_left();
    const std::size_t rest =
        left ? static_cast<std::size_t>(std::min<std::uint64_t>(*left, SIZE_MAX)) : 0;
    if (char* room = rest > 0 ? assembly_.body_room(rest) : nullptr) {
      const std::size_t got = co_await body_some(room, rest);
      assembly_.body_written(got);
      continue;
    }
    if (!scratch) scratch = std::make_unique_for_overwrite<char[]>(kCollectRead);
    const std::size_t got = co_await body_some(scratch.get(), kCollectRead);
    if (got > 0 && !assembly_.body(std::string_view(scratch.get(), got))) {
      co_return std::unexpected(
          fail({ErrorKind::Protocol, assembly_.error().value_or("the body was refused"),
                Violation::BodyLength}));
    }
  }
  if (pending_) {
    const UpstreamError error = fail(*pending_);
    assembly_.finish(error.detail);
    co_return std::unexpected(error);
  }
  assembly_.finish(std::nullopt);
  std::optional<std::string> collected = assembly_.take_collected();
  if (!collected) {
    co_return std::unexpected(
        fail({ErrorKind::Protocol, assembly_.error().value_or("the body was refused"),
              Violation::BodyLength}));
  }
  co_return std::move(*collected);
}

void Http1Exchange::release_connection() {
  done_ = true;
  // Bytes after the body's end were asked for by nobody: a connection that carries them is
  // closed, never handed to the next request as its answer.
  if (connection_ && reader_.keep_alive()) {
    boost::system::error_code ec;
    if (connection_->buffered().empty()) connection_->fill_ready(ec);  // what is there already
    if (!connection_->buffered().empty()) {
      after_answer_ = Violation::UnsolicitedBytes;
    } else if (connection_->usable_after_idle()) {
      connection_->tls().set_deadline(std::nullopt);
      pool_->give_back(std::move(connection_));
    }
  }
  connection_.reset();
}

}  // namespace qlr::upstream
