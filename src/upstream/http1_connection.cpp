/*
 * Buffers a connection's input in one block whose unread bytes lie between begin_ and end_: fills
 * append at end_, consume advances begin_. Filling may move or replace the block, so a view from
 * buffered() must not be used after a fill.
 */
#include "upstream/http1_connection.hpp"

#include <boost/asio/error.hpp>
#include <cstring>

namespace qlr::upstream {

namespace asio = boost::asio;

Http1Connection::Http1Connection(std::unique_ptr<TlsSocket> tls, std::string key)
    : tls_(std::move(tls)),
      key_(std::move(key)),
      input_(std::make_unique<char[]>(kInitialBuffer)),
      capacity_(kInitialBuffer) {}

std::size_t Http1Connection::make_room() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ < capacity_) return capacity_ - end_;
  if (begin_ > 0) {
    std::memmove(input_.get(), input_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    return capacity_ - end_;
  }
  if (capacity_ >= kMaxBuffered) return 0;
  // Doubles up to the cap: 64, 128, 256, then 320 KiB.
  const std::size_t grown = std::min(capacity_ * 2, kMaxBuffered);
  auto bigger = std::make_unique<char[]>(grown);
  // Reached only with begin_ at 0 and the block full, so the first end_ bytes are all unread data.
  std::memcpy(bigger.get(), input_.get(), end_);
  input_ = std::move(bigger);
  capacity_ = grown;
  return capacity_ - end_;
}

std::size_t Http1Connection::fill_ready(boost::system::error_code& ec) {
  const std::size_t room = make_room();
  if (room == 0) {
    ec = asio::error::message_size;
    return 0;
  }
  const std::size_t n = tls_->read_ready(input_.get() + end_, room, ec);
  end_ += n;
  return n;
}

asio::awaitable<std::size_t> Http1Connection::fill(boost::system::error_code& ec) {
  const std::size_t room = make_room();
  if (room == 0) {
    ec = asio::error::message_size;
    co_return 0;
  }
  const std::size_t n = co_await tls_->read_some(input_.get() + end_, room, ec);
  end_ += n;
  co_return n;
}

bool Http1Connection::usable_after_idle() {
  // Leftover bytes already rule the connection out, so the socket is then not probed.
  return buffered().empty() && !tls_->readable_or_closed();
}

}  // namespace qlr::upstream
