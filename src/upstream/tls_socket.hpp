// A TLS connection as the upstream client drives it: OpenSSL reading and writing the TCP socket
// itself (non-blocking), and the loop waiting for the socket only when OpenSSL says it must.
//
// Why not a stream that runs TLS through memory buffers: there every TLS record costs a socket
// read of its own and a round of completions through the event loop. Here OpenSSL reads from a
// socket BIO of our own that receives into a large buffer (kTlsReadBuffer), so a loaded
// connection costs one receive per buffer, and the records already in that buffer are decrypted
// by plain calls with no wait in between. (Not OpenSSL's own read-ahead: it moves the whole
// unread rest of its buffer to the buffer's front before each record, so a 256 KiB buffer cost
// about eight times its size in copies.) Callers read as much as is ready (read_ready) before
// they wait (read_some).
//
// Errors: the end of the stream (a TLS close, or the peer closing the socket) is
// boost::asio::error::eof; TLS failures carry OpenSSL's reason in the SSL error category;
// socket failures their system error; a wait past the deadline (set_deadline) timed_out. Waits
// support cancellation: a cancelled wait (its client went away) unwinds the coroutine.
//
// Writes go out with MSG_NOSIGNAL: a write to a connection the peer has reset fails with EPIPE
// and raises no SIGPIPE.
//
// Threading: one connection belongs to one worker thread. A read and a write may be in progress
// at the same time (from two coroutines of that thread); each OpenSSL call completes before the
// other starts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string_view>

#include "upstream/watchdog.hpp"

typedef struct ssl_st SSL;

namespace qlr::upstream {

struct TlsSessionSlot;

// What the BIO under OpenSSL reads and writes: the socket, and the bytes received from it that
// OpenSSL has not taken yet.
struct TlsWire {
  int fd = -1;
  std::unique_ptr<char[]> buffer;  // kTlsReadBuffer bytes while it holds any; else lent back
  std::size_t begin = 0;
  std::size_t end = 0;
  bool eof = false;
};

class TlsSocket {
 public:
  // Takes a connected socket and a prepared client SSL object (owned from now on).
  TlsSocket(boost::asio::ip::tcp::socket socket, SSL* ssl);
  // Frees the SSL object without a close alert, keeping its session resumable (OpenSSL retires the
  // session of a connection freed unclosed otherwise).
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  SSL* native_handle() const { return ssl_; }
  // Keeps the session slot the SSL object stores new sessions into alive as long as the SSL
  // object (see prepare_tls_connection).
  void hold_session_slot(std::shared_ptr<TlsSessionSlot> slot) { slot_ = std::move(slot); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

  boost::asio::awaitable<boost::system::error_code> handshake();

  // Reads what is ready without waiting: up to `size` bytes; 0 with `ec` would_block when nothing
  // is.
  std::size_t read_ready(char* data, std::size_t size, boost::system::error_code& ec);
  // Reads at least one byte (waiting for it), and whatever else is ready, up to `size`.
  boost::asio::awaitable<std::size_t> read_some(char* data, std::size_t size,
                                                boost::system::error_code& ec);
  // Writes all of `bytes`.
  boost::asio::awaitable<boost::system::error_code> write_all(std::string_view bytes);

  // True when decrypted or raw bytes are waiting to be read, or the peer has closed: an idle
  // connection in this state can carry no new request.
  bool readable_or_closed();

  // Closes the socket (and forgets its descriptor); waits in progress end with an error.
  void close();

  // Waits in progress and to come end with boost::asio::error::timed_out once `deadline` has
  // passed (none: no limit), until the deadline is set again. Only for a socket that one
  // coroutine uses at a time (the handshake, an HTTP/1.1 exchange): the expiry ends every wait.
  void set_deadline(Deadline deadline);

 private:
  enum class Want { None, Read, Write };
  // The outcome of an OpenSSL call that returned `ret`, as an error (none on success) and what to
  // wait for.
  boost::system::error_code classify(int ret, Want& want);
  boost::asio::awaitable<boost::system::error_code> wait(Want want);

  std::shared_ptr<TlsSessionSlot> slot_;  // destroyed after the SSL object, which points to it
  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_;
  TlsWire wire_;
  Watchdog watchdog_;
};

}  // namespace qlr::upstream
