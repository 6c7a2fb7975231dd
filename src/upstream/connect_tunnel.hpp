// The CONNECT exchange that opens a tunnel through an outbound proxy: the request we write, and
// the reading of the proxy's answer. Sans-I/O: the connection writes `connect_request` and feeds
// whatever it reads to a `ConnectAnswer` until that says the tunnel is open or refused.
//
// The proxy is untrusted like any peer: its answer head is bounded (kMaxConnectAnswerBytes), must
// start with a valid status line, and only a 2xx opens the tunnel. Anything else (403, 407, a 3xx,
// a 5xx) refuses it; the refusal's body is never read, the connection is closed instead. A 1xx
// interim answer is skipped.
//
// Thread-safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "upstream/proxy_environment.hpp"

namespace qlr::upstream {

inline constexpr std::size_t kMaxConnectAnswerBytes = 256 * 1024;

// "CONNECT host:port HTTP/1.1" with its `host` field and, when the proxy has a user, Basic
// credentials ("user:password", the password empty when none was given). An IPv6 address is
// written in brackets.
std::string connect_request(const ProxyEndpoint& proxy, std::string_view host, std::uint16_t port);

// Standard base64 with padding (for Basic credentials).
std::string base64(std::string_view bytes);

class ConnectAnswer {
 public:
  enum class State {
    Reading,   // the head is not complete yet: feed more
    Open,      // a 2xx: the tunnel is open; bytes after the head (if any) belong to the tunnel
    Refused,   // a complete head with another status: see status()
    Malformed  // not an HTTP answer, or a head over the bound: see error()
  };

  // Takes the next bytes read from the proxy. REQUIRES: state() is Reading.
  State feed(std::string_view bytes);

  State state() const { return state_; }
  unsigned status() const { return status_; }
  // After Open: bytes that followed the head, already read from the socket.
  const std::string& leftover() const { return leftover_; }
  // Why the tunnel did not open, for Refused and Malformed.
  std::string error() const;

 private:
  State parse_heads();

  State state_ = State::Reading;
  std::string buffer_;
  unsigned status_ = 0;
  std::string leftover_;
  std::string malformed_;
};

}  // namespace qlr::upstream
