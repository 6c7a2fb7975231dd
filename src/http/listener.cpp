// Threading: `serve` and the accept loop run on the acceptor's io_context; each connection
// coroutine runs on one of the worker io_contexts (each run by a single thread), or on a strand of
// its own when there are no workers. `ConnectionSet` is shared by all of them and guarded by its
// mutex; it calls into a connection only by posting to that connection's strand.
#include "http/listener.hpp"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <iostream>
#include <list>
#include <optional>
#include <string_view>

#include "base/thread_annotations.hpp"
#include "base/use_tuple.hpp"
#include "http/arrival_deadline.hpp"
#include "http/session.hpp"

namespace qlr::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The live connections, so that a drain can reach each of them and wait for the last to end.
class ConnectionSet {
 public:
  struct Entry {
    explicit Entry(asio::any_io_executor s) : strand(std::move(s)) {}
    asio::any_io_executor strand;
    ConnectionControl control;  // touched only on `strand`
  };
  using Handle = std::list<std::shared_ptr<Entry>>::iterator;

  explicit ConnectionSet(asio::any_io_executor ex) : empty_(ex, 1) {}

  Handle add(asio::any_io_executor strand) {
    MutexLock lock(mu_);
    entries_.push_front(std::make_shared<Entry>(std::move(strand)));
    return entries_.begin();
  }

  void remove(Handle h) {
    MutexLock lock(mu_);
    entries_.erase(h);
    if (entries_.empty() && draining_) empty_.try_send(boost::system::error_code{});
  }

  // Asks every connection to stop (gracefully, or at once when `force`).
  void shutdown_all(bool force) {
    MutexLock lock(mu_);
    draining_ = true;
    for (const auto& e : entries_) {
      asio::post(e->strand, [e, force] {
        e->control.draining = true;
        if (e->control.on_shutdown) e->control.on_shutdown(force);
        // Closing the socket does not end a handler that waits on something else (an upstream
        // that does not answer): a forced stop cancels it too, as a client that goes away does.
        if (force) e->control.cancel.emit(asio::cancellation_type::terminal);
      });
    }
    if (entries_.empty()) empty_.try_send(boost::system::error_code{});
  }

  // Completes once shutdown_all has run and no connection is left.
  asio::awaitable<void> wait_empty() { co_await empty_.async_receive(use_tuple); }

 private:
  Mutex mu_;
  std::list<std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
  bool draining_ GUARDED_BY(mu_) = false;
  // Thread-safe: removals signal it from connection strands while serve() waits on it.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> empty_;
};

// Errors of accept(2) that concern only the incoming connection: skip it and go on at once.
bool is_per_connection_error(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case ECONNABORTED:
    case ECONNREFUSED:
    case ECONNRESET:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// Reads until the client preface is complete or a byte differs from it, then runs the session
// that the first bytes select. Once the first byte is in, the rest of the preface has the
// request's deadline.
asio::awaitable<void> run_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                     ConnectionControl& control) {
  std::string received;
  std::optional<std::chrono::steady_clock::time_point> first_byte_at;
  bool chosen = false;  // the session has taken over, and with it the deadline
  ArrivalDeadline deadline(socket, [&]() -> std::optional<ArrivalDeadline::TimePoint> {
    if (chosen || !first_byte_at) return std::nullopt;
    return *first_byte_at + control.arrival_limit;
  });
  // The hook refers to this frame: make sure it is gone before the frame is.
  struct ClearHook {
    ConnectionControl& c;
    ~ClearHook() { c.on_shutdown = nullptr; }
  } clear_hook{control};
  control.on_shutdown = [&socket](bool) {
    boost::system::error_code ignored;
    socket.close(ignored);  // nothing was received yet: the connection is idle
  };
  if (control.draining) co_return;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) co_return;
    if (!first_byte_at) {
      first_byte_at = std::chrono::steady_clock::now();
      deadline.poke();
    }
    received.append(buf, n);
    std::size_t common = std::min(received.size(), kH2Preface.size());
    if (std::string_view(received).substr(0, common) != kH2Preface.substr(0, common)) break;
    if (received.size() >= kH2Preface.size()) break;
  }
  control.on_shutdown = nullptr;
  chosen = true;
  if (received.starts_with(kH2Preface)) {
    co_await run_h2c(socket, std::move(received), std::move(router), control);
  } else {
    co_await run_http1(socket, std::move(received), *first_byte_at, std::move(router), control);
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                                  std::shared_ptr<ConnectionSet> connections,
                                  std::vector<asio::any_io_executor> workers,
                                  std::chrono::steady_clock::duration arrival_limit) {
  asio::steady_timer pause(acceptor.get_executor());
  std::size_t next_worker = 0;
  for (;;) {
    // A worker context has one thread, which serialises a connection's work as a strand would,
    // without a strand's locking on every step.
    asio::any_io_executor connection_executor = asio::make_strand(acceptor.get_executor());
    if (!workers.empty()) {
      connection_executor = workers[next_worker];
      next_worker = (next_worker + 1) % workers.size();
    }
    auto [ec, socket] = co_await acceptor.async_accept(connection_executor, use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (is_per_connection_error(ec)) continue;
      // Out of descriptors or memory: give the process a moment before trying again.
      pause.expires_after(std::chrono::seconds(1));
      auto [wait_ec] = co_await pause.async_wait(use_tuple);
      if (wait_ec) co_return;
      continue;
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    asio::any_io_executor strand = socket.get_executor();  // serialises the connection's work
    ConnectionSet::Handle handle = connections->add(strand);
    ConnectionControl& control = (*handle)->control;
    control.arrival_limit = arrival_limit;
    // The completion handler holds the entry (and with it the cancellation signal) until the
    // coroutine machinery has let go of the signal's slot.
    asio::co_spawn(
        strand, run_connection(std::move(socket), router, control),
        asio::bind_cancellation_slot(
            control.cancel.slot(), [connections, handle, keep = *handle](std::exception_ptr e) {
              if (e) {
                try {
                  std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                  std::cerr << "quarry_lane_relay: connection task failed: " << ex.what() << '\n';
                }
              }
              connections->remove(handle);
            }));
  }
}

}  // namespace

tcp::acceptor bind_loopback(asio::any_io_executor executor, boost::system::error_code& ec) {
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return acceptor;
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  return acceptor;
}

asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                            ShutdownSignal shutdown_signal,
                            std::vector<asio::any_io_executor> workers,
                            std::chrono::steady_clock::duration arrival_limit) {
  // Shared with every connection's completion: the last removal may still be returning from the
  // set when serve() has seen the set empty and ended.
  auto connections = std::make_shared<ConnectionSet>(acceptor.get_executor());
  // Accept until the first signal; the operator cancels the accept loop and waits for its end.
  co_await (accept_loop(acceptor, router, connections, std::move(workers), arrival_limit) ||
            shutdown_signal());
  boost::system::error_code ignored;
  acceptor.close(ignored);

  connections->shutdown_all(false);
  auto drained = co_await (connections->wait_empty() || shutdown_signal());
  if (drained.index() == 1) {
    // A second signal: stop waiting for slow peers.
    connections->shutdown_all(true);
    co_await connections->wait_empty();
  }
}

}  // namespace qlr::http
