// The two protocol sessions that serve one accepted connection, and the hook through which the
// listener asks a connection to stop.
//
// Threading: a connection's coroutine, its session and every callback of its protocol library run
// on the socket's executor, which serialises them (a single-threaded io_context or a strand).
// `ConnectionControl` is only touched there.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/router.hpp"

namespace qlr::http {

// The most header bytes a request may carry, on either protocol: the whole head of an HTTP/1.1
// request, the name and value bytes of an h2c request's header list. More is answered 431.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;

struct ConnectionControl {
  // Set once the server drains; a session checks it before it waits for a new request.
  bool draining = false;
  // Installed by the running session. force=false: finish what is in flight, then close (an idle
  // connection closes at once); force=true: close now.
  std::function<void(bool force)> on_shutdown;
  // Bound to the connection's coroutine: emitting it cancels whatever the connection awaits (the
  // HTTP/1.1 session does so when its client goes away in the middle of a request).
  boost::asio::cancellation_signal cancel;
  // How long the client may take over the rest of a request once its first byte has arrived
  // (see arrival_deadline.hpp); set by the listener.
  std::chrono::steady_clock::duration arrival_limit{};
};

// Serves HTTP/1.1 requests with keep-alive. `received` holds bytes already read from the socket,
// the first of them at `first_byte_at` (the start of the first request's deadline).
boost::asio::awaitable<void> run_http1(boost::asio::ip::tcp::socket& socket, std::string received,
                                       std::chrono::steady_clock::time_point first_byte_at,
                                       std::shared_ptr<const Router> router,
                                       ConnectionControl& control);

// Serves cleartext HTTP/2 (prior knowledge). `received` starts with the client connection preface.
boost::asio::awaitable<void> run_h2c(boost::asio::ip::tcp::socket& socket, std::string received,
                                     std::shared_ptr<const Router> router,
                                     ConnectionControl& control);

}  // namespace qlr::http
