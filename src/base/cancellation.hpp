// How a request's coroutine learns that its client went away. Cancellation is the one exception
// on the request path (CONTRIBUTING's error policy): a wait that came back with an error while the
// coroutine's cancellation state is set unwinds the coroutine instead of carrying on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace qlr {

// Throws boost::system::system_error(operation_aborted) when the awaiting coroutine has been
// cancelled; returns otherwise.
inline boost::asio::awaitable<void> throw_if_cancelled() {
  boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
  if (cs.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace qlr
