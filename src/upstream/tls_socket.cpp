/*
 * Drives one client TLS connection over a non-blocking TCP socket. OpenSSL pulls and pushes raw
 * bytes through a custom BIO whose state is the connection's TlsWire, and the coroutines sleep
 * only when OpenSSL reports that it needs the socket. Handshake, read and write share one cycle:
 * clear the error state, call OpenSSL, let classify() turn the result into an error and a
 * direction, wait() for it, then repeat the call. A thread-local spare receive buffer passes
 * between the connections of a thread.
 */
#include "upstream/tls_socket.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "base/cancellation.hpp"
#include "upstream/tls_context.hpp"

namespace qlr::upstream {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The receive buffer a worker thread lends its connections: a connection holds one only while
// received bytes wait in it, so a pool of idle connections holds none and a busy thread does not
// allocate one per receive.
thread_local std::unique_ptr<char[]> spare_buffer;

// Moving out of the spare leaves it null, so a second connection on this thread that needs a
// buffer meanwhile allocates its own. The bytes start uninitialised, which avoids clearing 256 KiB
// before recv overwrites them.
std::unique_ptr<char[]> borrow_buffer() {
  if (spare_buffer) return std::move(spare_buffer);
  return std::make_unique_for_overwrite<char[]>(kTlsReadBuffer);
}

// Keeps at most one spare per thread: when one is already there, this buffer is freed. The
// caller's pointer is null afterwards either way.
void lend_back(std::unique_ptr<char[]>& buffer) {
  if (!spare_buffer) spare_buffer = std::move(buffer);
  buffer.reset();
}

// Serves OpenSSL from the buffer and calls recv only when that is empty. If recv brings 20000
// bytes and OpenSSL asks for 5, begin becomes 5 and the next 19995 bytes are served without a
// system call.
int wire_read(BIO* bio, char* out, int size) {
  auto* wire = static_cast<TlsWire*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (!wire || size <= 0) return 0;
  if (wire->begin == wire->end) {
    if (!wire->buffer) wire->buffer = borrow_buffer();
    ssize_t n;
    do {
      n = ::recv(wire->fd, wire->buffer.get(), kTlsReadBuffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // Saved first because handing the buffer back may free memory and change errno, which
      // classify() reads later.
      const int saved = errno;
      lend_back(wire->buffer);
      if (n == 0) {
        wire->eof = true;
        return 0;
      }
      // The retry flag is what makes SSL_get_error report WANT_READ; without it an empty socket
      // would look like a failed one.
      if (saved == EAGAIN || saved == EWOULDBLOCK) BIO_set_retry_read(bio);
      errno = saved;
      return -1;
    }
    wire->begin = 0;
    wire->end = static_cast<std::size_t>(n);
  }
  const std::size_t take = std::min(static_cast<std::size_t>(size), wire->end - wire->begin);
  std::memcpy(out, wire->buffer.get() + wire->begin, take);
  wire->begin += take;
  if (wire->begin == wire->end) lend_back(wire->buffer);
  return static_cast<int>(take);
}

int wire_write(BIO* bio, const char* data, int size) {
  auto* wire = static_cast<TlsWire*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (!wire || size <= 0) return 0;
  ssize_t n;
  do {
    // MSG_NOSIGNAL: a peer that reset the connection fails the write instead of raising SIGPIPE.
    n = ::send(wire->fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

// Writes go straight to send, so a flush has nothing to do, but it must report success because
// OpenSSL flushes during the handshake and takes 0 as failure.
long wire_ctrl(BIO* bio, int cmd, long /*num*/, void* /*ptr*/) {
  const auto* wire = static_cast<const TlsWire*>(BIO_get_data(bio));
  if (!wire) return 0;
  switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_CTRL_EOF:
      return wire->eof ? 1 : 0;
    case BIO_CTRL_PENDING:
      return static_cast<long>(wire->end - wire->begin);
    default:
      return 0;
  }
}

int wire_create(BIO* bio) {
  // OpenSSL refuses reads and writes on a BIO that is not marked initialised.
  BIO_set_init(bio, 1);
  return 1;
}

// Built once, on first use, and shared by the connections of all threads; a failed creation stays
// null.
BIO_METHOD* wire_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qlr tls wire");
    if (m) {
      BIO_meth_set_read(m, &wire_read);
      BIO_meth_set_write(m, &wire_write);
      BIO_meth_set_ctrl(m, &wire_ctrl);
      BIO_meth_set_create(m, &wire_create);
    }
    return m;
  }();
  return method;
}

}  // namespace

TlsSocket::TlsSocket(asio::ip::tcp::socket socket, SSL* ssl)
    : socket_(std::move(socket)), ssl_(ssl), watchdog_(socket_.get_executor(), [this] {
        error_code ignored;
        socket_.cancel(ignored);
      }) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
  wire_.fd = socket_.native_handle();
  // Without a BIO every handshake and read fails (as on a closed socket): the connection is lost,
  // not the process.
  if (BIO_METHOD* method = wire_method(); method) {
    if (BIO* bio = BIO_new(method); bio) {
      // The BIO keeps a raw pointer to wire_, so this object must stay at its address while the
      // SSL object lives.
      BIO_set_data(bio, &wire_);
      // One BIO serves both directions, and the SSL object takes over its single reference, so
      // SSL_free releases it too.
      SSL_set_bio(ssl_, bio, bio);
    }
  }
  // With partial writes, SSL_write_ex may succeed after taking only part of the data; write_all()
  // loops for the rest.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_connect_state(ssl_);
}

TlsSocket::~TlsSocket() {
  SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  SSL_free(ssl_);
  if (wire_.buffer) lend_back(wire_.buffer);
}

// Must run right after the OpenSSL call, before anything else touches errno or the thread's error
// queue. Callers clear both beforehand, since SSL_get_error also looks at the queue and a stale
// entry would pass for this call's failure.
error_code TlsSocket::classify(int ret, Want& want) {
  want = Want::None;
  const int err = SSL_get_error(ssl_, ret);
  switch (err) {
    case SSL_ERROR_NONE:
      return {};
    case SSL_ERROR_WANT_READ:
      want = Want::Read;
      return asio::error::would_block;
    case SSL_ERROR_WANT_WRITE:
      want = Want::Write;
      return asio::error::would_block;
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SYSCALL: {
      const int saved = errno;
      ERR_clear_error();
      // No error queued and no errno: the peer closed the socket without a TLS close.
      if (saved == 0) return asio::error::eof;
      return error_code(saved, asio::error::get_system_category());
    }
    default: {
      const unsigned long e = ERR_get_error();
      ERR_clear_error();
      return error_code(static_cast<int>(e), asio::error::get_ssl_category());
    }
  }
}

asio::awaitable<error_code> TlsSocket::wait(Want want) {
  // The watchdog's cancel ends only waits already pending, so a wait begun after the expiry has to
  // be refused here.
  if (watchdog_.expired()) co_return asio::error::timed_out;
  const auto direction =
      want == Want::Write ? asio::ip::tcp::socket::wait_write : asio::ip::tcp::socket::wait_read;
  auto [ec] = co_await socket_.async_wait(direction, asio::as_tuple(asio::use_awaitable));
  // An expiry shows up as a cancelled wait, so it is told apart before the check for a cancelled
  // coroutine.
  if (ec && watchdog_.expired()) co_return asio::error::timed_out;
  if (ec) co_await throw_if_cancelled();  // its client went away: unwind
  co_return ec;
}

void TlsSocket::set_deadline(Deadline deadline) {
  watchdog_.arm(deadline);
}

asio::awaitable<error_code> TlsSocket::handshake() {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int ret = SSL_do_handshake(ssl_);
    Want want;
    error_code ec = classify(ret, want);
    if (ret == 1) co_return error_code{};
    // An empty error code would read as success to the caller, so a failure without a reason is
    // reported as eof.
    if (want == Want::None) co_return ec ? ec : asio::error::eof;
    error_code waited = co_await wait(want);
    if (waited) co_return waited;
  }
}

std::size_t TlsSocket::read_ready(char* data, std::size_t size, error_code& ec) {
  std::size_t total = 0;
  ec = {};
  while (total < size) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int ret = SSL_read_ex(ssl_, data + total, size - total, &n);
    if (ret == 1) {
      total += n;
      continue;
    }
    Want want;
    error_code e = classify(ret, want);
    // Bytes already read are the answer; the condition comes back on the next call.
    if (total == 0) ec = e;
    break;
  }
  return total;
}

asio::awaitable<std::size_t> TlsSocket::read_some(char* data, std::size_t size, error_code& ec) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int ret = SSL_read_ex(ssl_, data, size, &n);
    if (ret == 1) {
      error_code more;
      // Takes the further records that are ready without waiting. Their error is dropped because
      // the bytes in hand make this call a success.
      n += read_ready(data + n, size - n, more);
      ec = {};
      co_return n;
    }
    Want want;
    ec = classify(ret, want);
    if (want == Want::None) co_return 0;
    error_code waited = co_await wait(want);
    if (waited) {
      ec = waited;
      co_return 0;
    }
  }
}

// Only bytes OpenSSL accepted are dropped from the front: if 40000 bytes go out as 16384, 16384
// and 7232, three calls succeed. After a wait the same remainder is offered again, as OpenSSL
// requires of a repeated write.
asio::awaitable<error_code> TlsSocket::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int ret = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
    if (ret == 1) {
      bytes.remove_prefix(n);
      continue;
    }
    Want want;
    error_code ec = classify(ret, want);
    if (want == Want::None) co_return ec ? ec : asio::error::eof;
    error_code waited = co_await wait(want);
    if (waited) co_return waited;
  }
  co_return error_code{};
}

bool TlsSocket::readable_or_closed() {
  if (SSL_has_pending(ssl_) == 1 || wire_.begin != wire_.end || wire_.eof) return true;
  char byte;
  // Peeking leaves the byte in the socket for OpenSSL. Only "would block" means open and quiet;
  // data, an end of stream and any other error all yield true.
  const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

void TlsSocket::close() {
  error_code ignored;
  socket_.close(ignored);
  wire_.fd = -1;  // the descriptor number may be reused by another socket from now on
}

}  // namespace qlr::upstream
