// The accept loop and the graceful drain of the HTTP front end.
//
// `serve` accepts connections on a bound listener and runs each one as its own coroutine on a
// serialised executor (see `serve`); the first bytes choose the protocol (the HTTP/2 client preface
// selects h2c, anything else HTTP/1.1). When `shutdown_signal` completes, the listener is closed
// and every connection is asked to drain: idle keep-alive connections close at once, an HTTP/1.1
// connection finishes the response in flight, an h2c connection sends GOAWAY and finishes its open
// streams; a request that has not fully arrived is not in flight (an HTTP/1.1 connection in the
// middle of a request head closes at once, an h2c stream still arriving is refused). `serve`
// returns once every connection has ended. If `shutdown_signal` completes a second time during the
// drain, the connections still open are closed at once.
//
// A client has `arrival_limit` to send the rest of a request once its first byte has arrived (see
// arrival_deadline.hpp); past it the connection is closed. Idle keep-alive connections have no
// deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "http/arrival_deadline.hpp"
#include "http/router.hpp"

namespace qlr::http {

using ShutdownSignal = std::function<boost::asio::awaitable<void>()>;

// Binds "127.0.0.1:0" with SO_REUSEADDR, close-on-exec and a backlog of 128.
boost::asio::ip::tcp::acceptor bind_loopback(boost::asio::any_io_executor executor,
                                             boost::system::error_code& ec);

// Connections are spread over `workers` in turn; with no workers each runs on a strand of its own
// made from the acceptor's executor. Giving each worker thread an io_context of its own keeps a
// connection's work on one thread, with no locks shared between connections.
// REQUIRES: the calling coroutine runs on a strand; the acceptor's executor is an io_context
// executor; each worker is an io_context run by exactly one thread (or a strand).
boost::asio::awaitable<void> serve(
    boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router,
    ShutdownSignal shutdown_signal, std::vector<boost::asio::any_io_executor> workers = {},
    std::chrono::steady_clock::duration arrival_limit = kRequestArrivalLimit);

}  // namespace qlr::http
