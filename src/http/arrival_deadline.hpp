// The deadline for a request that has begun to arrive: once a client has sent the first byte of a
// request (an HTTP/1.1 head, the h2c preface, an h2c stream's header block), the rest must follow
// within a limit, or the connection is closed. A client that sends half a request and stops would
// otherwise hold its connection, its buffers and the stop for ever. Idle connections between
// requests have no deadline.
//
// The owner answers one question, `Due`: by when must the oldest request still arriving be
// complete (none: nothing is arriving)? The timer is set for that time and, when it fires, asks
// again: a time passed closes the socket, a later one re-arms the timer, none lets it rest. A busy
// connection therefore sets its timer about once per limit, not once per request, and a request
// that completes costs no timer call at all.
//
// Threading: every member, the `Due` function and the timer's handler run on the socket's
// executor. REQUIRES: the socket and whatever `Due` reads outlive this object (declare it after
// them); its destructor cancels the timer, and a handler that runs later touches nothing.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qlr::http {

// How long a client may take to send the rest of a request once its first byte has arrived.
inline constexpr std::chrono::steady_clock::duration kRequestArrivalLimit =
    std::chrono::seconds(60);

class ArrivalDeadline {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Due = std::function<std::optional<TimePoint>()>;

  ArrivalDeadline(boost::asio::ip::tcp::socket& socket, Due due);
  ~ArrivalDeadline();
  ArrivalDeadline(const ArrivalDeadline&) = delete;
  ArrivalDeadline& operator=(const ArrivalDeadline&) = delete;

  // Call when a request has begun to arrive (the answer of `Due` may now be earlier than the
  // timer): starts the timer if it rests.
  void poke();
  // Whether the deadline closed the connection.
  bool expired() const { return shared_->expired; }

 private:
  struct Shared {
    ArrivalDeadline* owner = nullptr;  // null once the owner is gone
    bool expired = false;
  };
  void arm(TimePoint at);
  void fired();

  boost::asio::ip::tcp::socket& socket_;
  Due due_;
  boost::asio::steady_timer timer_;
  bool running_ = false;
  std::shared_ptr<Shared> shared_;
};

}  // namespace qlr::http
