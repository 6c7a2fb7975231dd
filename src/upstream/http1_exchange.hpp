// One upstream GET over HTTP/1.1, as the request coroutine that awaits it sees it: the request is
// sent and the response read on the caller's own thread, from the caller's own awaits (head(),
// then next() or body()), so the upstream is read exactly as fast as the caller takes the body:
// while the caller is busy handing a block on, nothing more is read, and what waits is bounded
// by the socket buffers.
//
// The head goes through the response assembly (status-line check, the 256 KiB bound on all
// heads). A request that failed on a reused connection before any byte of answer arrived is sent
// once more on a new connection (see retry_rule.hpp). After a complete response that allows it,
// the connection returns to the pool; otherwise, and whenever the exchange is dropped early (its
// client went away), it is closed.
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

class Http1Exchange : public Exchange {
 public:
  // A GET of `target` (none: the URL was unusable, and head() says so) with `headers`, on
  // connections of `pool`. `collect_limit` and `blocks` as for ResponseAssembly.
  Http1Exchange(std::shared_ptr<ConnectionPool> pool, std::optional<UpstreamTarget> target,
                const http::Headers& headers, std::optional<std::size_t> collect_limit,
                std::shared_ptr<BlockPool> blocks);
  ~Http1Exchange() override;
  Http1Exchange(const Http1Exchange&) = delete;
  Http1Exchange& operator=(const Http1Exchange&) = delete;

  // Sends the request and awaits the response head. Returns none when it arrived, or why the
  // request failed.
  boost::asio::awaitable<std::optional<std::string>> head() override;
  long status() const override;            // REQUIRES: head() succeeded
  http::Headers headers() const override;  // REQUIRES: as status()

  // Streamed body: the next block of bytes, the end, or an error (a truncated or broken body).
  boost::asio::awaitable<http::BodyChunk> next() override;

  // Collected body (exchanges with a collect limit): the whole body of a 206 answer, or none when
  // the status was another, the body failed or it exceeded the limit.
  boost::asio::awaitable<std::optional<std::string>> body() override;

  // How many times the request was sent (1, or 2 after a retry).
  unsigned attempts() const { return attempts_; }

 private:
  using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

  boost::asio::awaitable<std::optional<std::string>> attempt(bool fresh, AttemptOutcome& outcome);
  // Reads body bytes into [data, data + size); returns how many arrived. Sets `error` on failure.
  boost::asio::awaitable<std::size_t> read_some_body(char* data, std::size_t size,
                                                     boost::system::error_code& error);
  // The response was read to its end: the connection goes back to the pool when it may.
  void release_connection();

  const std::shared_ptr<ConnectionPool> pool_;
  const std::optional<UpstreamTarget> target_;
  const std::string request_;
  const std::shared_ptr<BlockPool> blocks_;
  ResponseAssembly assembly_;
  std::unique_ptr<Http1Connection> connection_;
  std::unique_ptr<Parser> parser_;
  bool body_done_ = false;
  unsigned attempts_ = 0;
};

}  // namespace qlr::upstream
