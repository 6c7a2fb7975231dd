// One GET as a stream of a shared HTTP/2 connection. The connection's read loop delivers the head
// and the body into the stream; the exchange takes them from there, and flow control holds the
// upstream back until it has (the stream's window reopens by what the exchange took). Dropping
// the exchange before its stream ended resets the stream.
//
// The read timeout bounds each wait: for the head from the request on, for the body from the
// stream's last frame on; past it the exchange fails (HeadTimeout, BodyTimeout) and its stream is
// reset when the exchange goes.
//
// Threading: used only on the thread of the worker whose connection it runs on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/message.hpp"
#include "upstream/connection_exchange.hpp"
#include "upstream/http2_connection.hpp"
#include "upstream/request_head.hpp"
#include "upstream/watchdog.hpp"

namespace qlr::upstream {

class Http2Exchange : public ConnectionExchange {
 public:
  // A GET of `target` with `fields` as a new stream of `connection`. `collect_limit` as for
  // ResponseAssembly; `read_timeout` zero: no limit.
  Http2Exchange(std::shared_ptr<Http2Connection> connection, const UpstreamTarget& target,
                const http::Headers& fields, std::optional<std::size_t> collect_limit,
                std::chrono::milliseconds read_timeout);
  ~Http2Exchange() override;
  Http2Exchange(const Http2Exchange&) = delete;
  Http2Exchange& operator=(const Http2Exchange&) = delete;

  boost::asio::awaitable<std::expected<void, UpstreamError>> head() override;
  unsigned status() const override { return stream_->assembly.status(); }
  const http::Headers& headers() const override { return stream_->assembly.headers(); }
  boost::asio::awaitable<http::BodyChunk> next() override;
  boost::asio::awaitable<std::expected<std::string, UpstreamError>> body() override;
  std::optional<UpstreamError> error() const override { return error_; }
  std::optional<Violation> violation() const override {
    return error_ ? error_->violation : std::nullopt;
  }

  bool answer_began() const override { return stream_ && stream_->any_byte && !stream_->refused; }
  bool on_reused_connection() const override { return reused_; }

 private:
  // Records why the exchange failed (the first reason wins) and returns it.
  UpstreamError fail(UpstreamError error);
  // Waits for the stream to change. False, without waiting, once the read timeout has passed
  // since the stream's last frame (or its start).
  boost::asio::awaitable<bool> wait();

  const std::shared_ptr<Http2Connection> connection_;
  const bool reused_;
  const http::Headers fields_;
  const std::optional<std::size_t> collect_limit_;
  const std::chrono::milliseconds read_timeout_;
  std::shared_ptr<Http2Stream> stream_;
  Watchdog watchdog_;
  std::optional<UpstreamError> error_;
};

}  // namespace qlr::upstream
