// One upstream GET on a connection of the caller's worker pool, as the request coroutine that
// awaits it sees it. Over HTTP/1.1 the request is sent and the response read from the caller's own
// awaits (head(), then next() or body()), so the upstream is read exactly as fast as the caller
// takes the body: while the caller is busy handing a block on, nothing more is read. Over HTTP/2
// the request is a stream of a shared connection whose read loop delivers the body, and flow
// control holds the upstream back until the caller takes what arrived.
//
// The head goes through the response assembly (status-line check, the 256 KiB bound on all
// heads). A request that failed on a reused connection before any byte of answer arrived is sent
// once more on a new connection (see retry_rule.hpp). After a complete response that allows it,
// an HTTP/1.1 connection returns to the pool; otherwise, and whenever the exchange is dropped early
// (its client went away), it is closed, and an HTTP/2 stream is reset.
//
// Threading: used only on the thread of the worker whose pool it draws from.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <memory>
#include <optional>
#include <string>

#include "http/message.hpp"
#include "upstream/client.hpp"
#include "upstream/connection_pool.hpp"
#include "upstream/request_head.hpp"
#include "upstream/response_assembly.hpp"
#include "upstream/retry_rule.hpp"

namespace qlr::upstream {

class PooledExchange : public Exchange {
 public:
  // A GET of `target` (none: the URL was unusable, and head() says so) with `headers`, on
  // connections of `pool`. `collect_limit` as for ResponseAssembly.
  PooledExchange(std::shared_ptr<ConnectionPool> pool, std::optional<UpstreamTarget> target,
                 http::Headers headers, std::optional<std::size_t> collect_limit,
                 std::shared_ptr<BlockPool> blocks);
  ~PooledExchange() override;
  PooledExchange(const PooledExchange&) = delete;
  PooledExchange& operator=(const PooledExchange&) = delete;

  boost::asio::awaitable<std::optional<std::string>> head() override;
  long status() const override;            // REQUIRES: head() succeeded
  http::Headers headers() const override;  // REQUIRES: as status()
  boost::asio::awaitable<http::BodyChunk> next() override;
  boost::asio::awaitable<std::optional<std::string>> body() override;

  unsigned resends() const override { return attempts_ > 1 ? attempts_ - 1 : 0; }
  std::optional<std::string> failure() const override { return failure_; }
  std::optional<Violation> violation() const override { return violation_; }
  // How many times the request was sent (1, or 2 after a retry).
  unsigned attempts() const { return attempts_; }
  // True when the response came over HTTP/2.
  bool over_http2() const { return stream_ != nullptr; }

 private:
  using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

  boost::asio::awaitable<std::optional<std::string>> attempt(bool fresh, AttemptOutcome& outcome);
  boost::asio::awaitable<std::optional<std::string>> http1_head(AttemptOutcome& outcome);
  boost::asio::awaitable<std::optional<std::string>> http2_head(AttemptOutcome& outcome);
  // HTTP/1.1 body bytes into [data, data + size): those that are ready without waiting (`ec`
  // would_block when none are), or at least one (waiting for it). Both return how many; a failure
  // sets `ec`, the end of the body sets body_done_.
  std::size_t body_ready(char* data, std::size_t size, boost::system::error_code& ec);
  boost::asio::awaitable<std::size_t> body_some(char* data, std::size_t size,
                                                boost::system::error_code& ec);
  void finish_body();
  boost::asio::awaitable<http::BodyChunk> next_http2();
  boost::asio::awaitable<std::optional<std::string>> body_http2();
  // The HTTP/1.1 response was read to its end: the connection goes back to the pool when it may.
  void release_connection();
  void drop_connections();
  // Records why the exchange failed (the first reason wins) and returns the description.
  std::string fail(std::string what, std::optional<Violation> violation);
  // The same for a failure of the HTTP/1.1 body read.
  void fail_body(const boost::system::error_code& ec);
  // The same for an HTTP/2 stream that ended with an error.
  void fail_stream();
  const ResponseAssembly& assembly() const { return stream_ ? stream_->assembly : assembly_; }

  const std::shared_ptr<ConnectionPool> pool_;
  const std::optional<UpstreamTarget> target_;
  const http::Headers request_fields_;
  const std::optional<std::size_t> collect_limit_;
  const std::shared_ptr<BlockPool> blocks_;
  unsigned attempts_ = 0;
  std::optional<std::string> failure_;
  std::optional<Violation> violation_;
  std::optional<Violation> head_violation_;  // of the HTTP/1.1 attempt under way

  // HTTP/1.1.
  ResponseAssembly assembly_;
  std::unique_ptr<Http1Connection> connection_;
  std::unique_ptr<Parser> parser_;
  std::optional<std::uint64_t> remaining_;  // of a body with a length: read past the parser
  bool body_done_ = false;

  // HTTP/2.
  std::shared_ptr<Http2Connection> shared_;
  std::shared_ptr<Http2Stream> stream_;
};

}  // namespace qlr::upstream
