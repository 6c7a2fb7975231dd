// The one TLS client context of the process, shared by every upstream connection on every worker:
// TLS 1.2 to 1.3, peer verification against the project's trust store, ALPN (h2, then http/1.1),
// and a client session cache for resuming TLS sessions.
//
// Session resumption: OpenSSL does not pick a client session by itself; each connection is given
// a `TlsSessionSlot` (one per upstream host and worker, shared by that worker's pool and every
// connection it opened to the host, so a connection that outlives its pool still has its slot). A
// connection offers the session the slot holds, and every new session the server issues on it
// (TLS 1.3 tickets arrive after the handshake, and may come at any time) replaces the slot's
// session.
//
// Thread-safety: the context is built once at start-up and then only used; OpenSSL locks what it
// shares. A slot belongs to one worker and is touched only on its thread (OpenSSL calls the
// new-session callback from inside the handshake or read of a connection of that worker).
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <expected>
#include <memory>
#include <string_view>

#include "base/error.hpp"

typedef struct x509_store_st X509_STORE;
typedef struct ssl_st SSL;
typedef struct ssl_session_st SSL_SESSION;

namespace qlr::upstream {

// Receive buffer of a TLS connection: one receive takes up to this much at once (about sixteen
// full records). A connection holds it only while received bytes wait in it, so an idle
// connection holds none.
inline constexpr std::size_t kTlsReadBuffer = 256 * 1024;

struct TlsSessionSlot {
  std::shared_ptr<SSL_SESSION> session;
};

// The context, with `store` as its trust anchors, or why the TLS library refused a setting.
std::expected<std::shared_ptr<boost::asio::ssl::context>, Error> make_tls_context(
    X509_STORE* store);

// Prepares `ssl` (a new connection to `host`) for use: SNI for a host name (never for an address
// literal), host-name verification, and session resumption through `slot`.
// REQUIRES: `slot`, when not null, lives as long as `ssl` (the TlsSocket holds it).
// Returns false when OpenSSL refused a setting.
bool prepare_tls_connection(SSL* ssl, std::string_view host, TlsSessionSlot* slot);

}  // namespace qlr::upstream
