#include "http/arrival_deadline.hpp"

#include <utility>

namespace qlr::http {

ArrivalDeadline::ArrivalDeadline(boost::asio::ip::tcp::socket& socket, Due due)
    : socket_(socket),
      due_(std::move(due)),
      timer_(socket.get_executor()),
      shared_(std::make_shared<Shared>()) {
  shared_->owner = this;
}

ArrivalDeadline::~ArrivalDeadline() {
  shared_->owner = nullptr;
  if (running_) timer_.cancel();
}

void ArrivalDeadline::poke() {
  if (running_ || shared_->expired) return;
  if (std::optional<TimePoint> at = due_()) arm(*at);
}

void ArrivalDeadline::arm(TimePoint at) {
  running_ = true;
  timer_.expires_at(at);
  // A handler that ran after the owner was gone (cancelled too late: it had already fired)
  // finds `owner` null and leaves.
  timer_.async_wait([shared = shared_](const boost::system::error_code& ec) {
    if (shared->owner == nullptr) return;
    shared->owner->running_ = false;
    if (!ec) shared->owner->fired();
  });
}

void ArrivalDeadline::fired() {
  const std::optional<TimePoint> at = due_();
  if (!at) return;
  if (*at > std::chrono::steady_clock::now()) {
    arm(*at);
    return;
  }
  shared_->expired = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace qlr::http
