// One GET on an HTTP/1.1 connection of its own. The request is sent and the response read from the
// caller's own awaits (head(), then next() or body()), so the upstream is read exactly as fast as
// the caller takes the body: while the caller is busy handing a block on, nothing more is read.
// The bytes go through the response reader (framing) and the response assembly (the status and
// the bound on all heads, the collected body).
//
// The read timeout bounds the wait for the response head (from the request's first byte on) and
// each wait for body bytes; past it the exchange fails (HeadTimeout, BodyTimeout).
//
// After a complete response that allows it, the connection returns to the pool; otherwise, and
// whenever the exchange is dropped early (its client went away), it is closed. Bytes after the
// body's end close it too: nobody asked for them.
//
// Threading: used only on the thread of the worker whose pool it draws from.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/message.hpp"
#include "upstream/block_queue.hpp"
#include "upstream/connection_exchange.hpp"
#include "upstream/connection_pool.hpp"
#include "upstream/http1_connection.hpp"
#include "upstream/http1_response_reader.hpp"
#include "upstream/request_head.hpp"
#include "upstream/response_assembly.hpp"

namespace qlr::upstream {

class Http1Exchange : public ConnectionExchange {
 public:
  // A GET of `target` with `fields` on `connection`, which goes back to `pool` when the response
  // allows. `collect_limit` as for ResponseAssembly; `read_timeout` zero: no limit.
  Http1Exchange(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Http1Connection> connection,
                const UpstreamTarget& target, const http::Headers& fields,
                std::optional<std::size_t> collect_limit, std::shared_ptr<BlockPool> blocks,
                std::chrono::milliseconds read_timeout);

  boost::asio::awaitable<std::expected<void, UpstreamError>> head() override;
  unsigned status() const override { return assembly_.status(); }
  const http::Headers& headers() const override { return assembly_.headers(); }
  boost::asio::awaitable<http::BodyChunk> next() override;
  boost::asio::awaitable<std::expected<std::string, UpstreamError>> body() override;
  std::optional<UpstreamError> error() const override { return error_; }
  std::optional<Violation> violation() const override;

  bool answer_began() const override { return answer_began_; }
  bool on_reused_connection() const override { return reused_; }

 private:
  // Body bytes into [data, data + size): those that are ready without waiting, or (body_some) at
  // least one, waiting for it. Both return how many; a failure is recorded (error_), the end of
  // the body releases the connection. `would_block`: nothing more is ready.
  std::size_t body_ready(char* data, std::size_t size, bool& would_block);
  boost::asio::awaitable<std::size_t> body_some(char* data, std::size_t size);
  // The response was read to its end: the connection goes back to the pool when it may.
  void release_connection();
  // Records why the exchange failed (the first reason wins) and closes the connection.
  UpstreamError fail(UpstreamError error);
  // The failure of a body wait that ended with `ec`.
  UpstreamError body_failure(const boost::system::error_code& ec) const;
  // The next wait on the socket may last the read timeout.
  void arm_read_deadline();

  const std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<Http1Connection> connection_;
  const bool reused_;
  const std::string request_;
  const std::shared_ptr<BlockPool> blocks_;
  const std::chrono::milliseconds read_timeout_;
  Http1ResponseReader reader_;
  ResponseAssembly assembly_;
  bool answer_began_ = false;
  bool done_ = false;  // the body ended (or failed)
  std::optional<UpstreamError> error_;
  // A failure found while filling a block that already held bytes: reported by the next call.
  std::optional<UpstreamError> pending_;
  std::optional<Violation> after_answer_;  // bytes that followed a complete answer
};

}  // namespace qlr::upstream
