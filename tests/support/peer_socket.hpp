// What the kernel knows of the far end of a loopback TCP connection a test holds: how many of the
// bytes the test sent still wait there, unread by the program under test. A test that must act
// only once the program has taken its bytes in (a half-sent request that the stop must not wait
// for) waits for that number to reach 0 instead of sleeping.
#pragma once

#include <cstddef>
#include <optional>

namespace qlr::test {

// The bytes that the socket at the other end of the connected loopback TCP socket `fd` has
// received and its program has not read yet, as /proc/net/tcp lists them; none when that socket
// is not listed (it is gone, or `fd` is not a connected IPv4 TCP socket).
std::optional<std::size_t> unread_at_peer(int fd);

}  // namespace qlr::test
