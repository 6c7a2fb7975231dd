// Why an upstream request failed, as one value from the connection's opening to the body's end.
// The kind says where it failed (what a retry, a deadline or a counter keys on), the detail says
// how, in words for the 502 texts and the logs, and the violation names the breach when the
// upstream broke the protocol (what operators see counted).
//
// Plain values.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qlr::upstream {

// How an upstream broke the protocol, when that is why an exchange failed (as opposed to a
// connection that failed, closed or timed out).
enum class Violation {
  BodyLength,        // a body longer or shorter than its head announced
  UnsolicitedBytes,  // bytes on a connection that no request of ours asked for
  FlowControl,       // HTTP/2 data beyond a window we granted, or on a stream we had reset
  Protocol,          // another breach: a malformed head or chunk, an HTTP/2 protocol error
};

enum class ErrorKind {
  Connect,   // no connection: the proxy rules, resolving, connecting, the tunnel, the handshake
  Send,      // the request could not be written
  Closed,    // the connection failed or ended before the answer did
  Reset,     // the upstream reset the HTTP/2 stream (REFUSED_STREAM among others)
  Protocol,  // the answer broke HTTP or a bound of ours (see `violation`)
  Unwanted,  // a collected body of an answer other than 206, which is never read
  // A deadline passed: opening the connection, waiting for the response head, or waiting
  // between body bytes.
  ConnectTimeout,
  HeadTimeout,
  BodyTimeout,
};

struct UpstreamError {
  ErrorKind kind = ErrorKind::Closed;
  std::string detail;
  std::optional<Violation> violation;
};

// The read timeout passed waiting for the response head (HeadTimeout) or for body bytes
// (BodyTimeout): the error both protocols give.
inline UpstreamError read_timeout_error(ErrorKind kind, std::chrono::milliseconds timeout) {
  const std::string limit = std::to_string(timeout.count()) + " ms";
  if (kind == ErrorKind::HeadTimeout) {
    return {kind, "no response head from the upstream within " + limit, std::nullopt};
  }
  return {ErrorKind::BodyTimeout, "the upstream body stalled: no bytes for " + limit, std::nullopt};
}

}  // namespace qlr::upstream
