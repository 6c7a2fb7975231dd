// One HTTP/1.1 connection to an upstream host over TLS (directly or through a CONNECT tunnel),
// as the pool keeps it between exchanges: the TLS stream, the bytes read past the last response
// (there should be none), and what the pool needs to know to reuse it.
//
// Threading: a connection belongs to one worker and is used by one exchange at a time, on that
// worker's thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <string>

namespace qlr::upstream {

class Http1Connection {
 public:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  Http1Connection(Stream stream, std::string key)
      : stream_(std::move(stream)), buffer_(kMaxBuffered), key_(std::move(key)) {}
  // Closes the connection without a TLS close alert (nothing waits for the peer), keeping its
  // session resumable: OpenSSL otherwise retires the session of a connection freed unclosed.
  ~Http1Connection();
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  Stream& stream() { return stream_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }
  const std::string& key() const { return key_; }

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
  // The read buffer holds what a response head needs at most plus one read.
  static constexpr std::size_t kMaxBuffered = 256 * 1024 + 64 * 1024;

  Stream stream_;
  boost::beast::flat_buffer buffer_;
  std::string key_;
  bool reused_ = false;
  std::chrono::steady_clock::time_point idle_since_;
};

}  // namespace qlr::upstream
