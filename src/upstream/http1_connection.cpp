#include "upstream/http1_connection.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>

namespace qlr::upstream {

Http1Connection::~Http1Connection() {
  SSL_set_shutdown(stream_.native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
}

bool Http1Connection::usable_after_idle() {
  if (buffer_.size() != 0) return false;
  char byte;
  const ssize_t n = ::recv(stream_.next_layer().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace qlr::upstream
