// The completion condition of socket writes that offer the kernel all that is left at once.
// Asio's default (transfer_all) cuts a write into 64 KiB pieces, each of them one more send and
// one more pass of the event loop: a 1 MiB answer took sixteen of each, and the head of a 64 KiB
// answer left in a second send. The kernel still takes only what its send buffer holds; the rest
// waits for room as before.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <limits>

namespace qlr {

struct TransferWhole {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t /*written*/) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

inline constexpr TransferWhole transfer_whole{};

}  // namespace qlr
