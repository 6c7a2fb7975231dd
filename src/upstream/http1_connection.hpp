// One HTTP/1.1 connection to an upstream host over TLS (directly or through a CONNECT tunnel),
// as the pool keeps it between exchanges: the TLS socket, the bytes read but not yet parsed, and
// what the pool needs to know to reuse it.
//
// Threading: a connection belongs to one worker and is used by one exchange at a time, on that
// worker's thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "upstream/tls_socket.hpp"

namespace qlr::upstream {

class Http1Connection {
 public:
  Http1Connection(std::unique_ptr<TlsSocket> tls, std::string key);
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  TlsSocket& tls() { return *tls_; }
  const std::string& key() const { return key_; }

  // Bytes read from the connection that the exchange has not used yet.
  std::string_view buffered() const { return {input_.get() + begin_, end_ - begin_}; }
  void consume(std::size_t n) { begin_ += n; }
  // Reads more into the buffer: what is ready (fill_ready, never waiting) or at least one byte
  // (fill). The buffer grows up to kMaxBuffered; a full one fails with message_size.
  std::size_t fill_ready(boost::system::error_code& ec);
  boost::asio::awaitable<std::size_t> fill(boost::system::error_code& ec);

  // True once the connection has carried a complete exchange (a failure on it may then be the
  // server having closed it while it was idle).
  bool reused() const { return reused_; }
  void mark_reused() { reused_ = true; }

  std::chrono::steady_clock::time_point idle_since() const { return idle_since_; }
  void mark_idle() { idle_since_ = std::chrono::steady_clock::now(); }

  // True when an idle connection can carry another request: nothing is waiting to be read (an
  // idle connection receives nothing until it is asked; a TLS close alert, stray bytes or the end
  // of the stream all mean the server is done with it). Does not block.
  bool usable_after_idle();

 private:
  // The buffer starts at 64 KiB and grows to hold a whole response head.
  static constexpr std::size_t kInitialBuffer = 64 * 1024;
  static constexpr std::size_t kMaxBuffered = 256 * 1024 + 64 * 1024;

  // Room at the end of the buffer, after moving unread bytes to the front (and growing it when
  // there is none).
  std::size_t make_room();

  std::unique_ptr<TlsSocket> tls_;
  std::string key_;
  std::unique_ptr<char[]> input_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool reused_ = false;
  std::chrono::steady_clock::time_point idle_since_;
};

}  // namespace qlr::upstream
