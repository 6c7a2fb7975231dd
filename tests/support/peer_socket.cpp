#include "support/peer_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace qlr::test {

namespace {

// An address as /proc/net/tcp writes it: the 32-bit address as held in memory, then the port,
// both in upper-case hexadecimal ("0100007F:1F90" for 127.0.0.1:8080 on a little-endian machine).
std::string proc_net_address(const sockaddr_in& address) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", address.sin_addr.s_addr,
                static_cast<unsigned>(ntohs(address.sin_port)));
  return text;
}

}  // namespace

std::optional<std::size_t> unread_at_peer(int fd) {
  sockaddr_in local{};
  sockaddr_in remote{};
  socklen_t local_size = sizeof local;
  socklen_t remote_size = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0 ||
      local.sin_family != AF_INET) {
    return std::nullopt;
  }
  // The peer's socket has our remote address as its local one, and ours as its remote one.
  const std::string peer_local = proc_net_address(remote);
  const std::string peer_remote = proc_net_address(local);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    // "sl local_address rem_address st tx_queue:rx_queue ..."
    std::istringstream fields(line);
    std::string slot, own, other, state, queues;
    if (!(fields >> slot >> own >> other >> state >> queues)) continue;
    if (own != peer_local || other != peer_remote) continue;
    const std::size_t colon = queues.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return static_cast<std::size_t>(std::stoul(queues.substr(colon + 1), nullptr, 16));
  }
  return std::nullopt;
}

}  // namespace qlr::test
