// When a failed upstream request is sent once more. A pooled connection can be closed by the
// server while it sits idle, and the close may cross our request on the wire: the request then
// fails without a byte of answer, though the server never saw it. Such a request is sent again,
// once, on a new connection. A request whose answer had begun, a request on a connection opened
// for it, a request the upstream let a deadline pass on (it had the request), and a request
// already sent twice are never repeated: their failure is the answer.
//
// Each attempt that was sent counts as an S3 request of its own; the caller counts it.
//
// Sans-I/O, header-only.
#pragma once

namespace qlr::upstream {

struct AttemptOutcome {
  bool failed = false;             // the attempt ended in an error (not a complete answer)
  bool reused_connection = false;  // it ran on a connection that had served a request before
  bool any_response_byte = false;  // any byte of the answer (head or body) had arrived
  bool retried_already = false;    // this attempt was itself the repeat
  bool timed_out = false;          // a deadline passed waiting for the answer
};

// True when the request is to be sent again on a new connection.
constexpr bool retry_on_fresh_connection(const AttemptOutcome& a) noexcept {
  return a.failed && a.reused_connection && !a.any_response_byte && !a.retried_already &&
         !a.timed_out;
}

}  // namespace qlr::upstream
