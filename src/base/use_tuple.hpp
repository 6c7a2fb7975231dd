// The completion token of every wait whose failure is expected: the coroutine gets the error code
// (and the result) as a tuple instead of an exception, `auto [ec, n] = co_await op(use_tuple);`.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qlr {

inline constexpr boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>> use_tuple{};

}  // namespace qlr
