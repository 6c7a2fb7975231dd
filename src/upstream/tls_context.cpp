#include "upstream/tls_context.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

#include "upstream/trust_store.hpp"
#include "url/address_literal.hpp"

namespace qlr::upstream {

namespace asio = boost::asio;

namespace {

// The ex-data index under which a connection's SSL object points to its session slot.
int slot_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void free_session(SSL_SESSION* s) {
  SSL_SESSION_free(s);
}

// A session the server issued: it becomes the one the slot offers next. Returns 1: we keep the
// reference OpenSSL handed over.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* slot = static_cast<TlsSessionSlot*>(SSL_get_ex_data(ssl, slot_index()));
  if (!slot) return 0;
  slot->session = std::shared_ptr<SSL_SESSION>(session, &free_session);
  return 1;
}

}  // namespace

std::expected<std::shared_ptr<asio::ssl::context>, Error> make_tls_context(X509_STORE* store) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  if (slot_index() < 0 || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return std::unexpected(Error{"the TLS library refused the protocol versions", {}});
  }
  install_trust_store(ctx, store);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  static constexpr unsigned char kAlpn[] = "\x02h2\x08http/1.1";
  if (SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn - 1) != 0) {
    return std::unexpected(Error{"the TLS library refused the ALPN protocols", {}});
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &on_new_session);
  return context;
}

bool prepare_tls_connection(SSL* ssl, std::string_view host, TlsSessionSlot* slot) {
  const std::string name(host);
  const bool address = url::is_address_literal(host);
  if (!address && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return false;
  // The certificate must name the host (or, for an address literal, carry that address).
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int named = address ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                            : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
  if (named != 1) return false;
  if (slot) {
    SSL_set_ex_data(ssl, slot_index(), slot);
    if (slot->session) SSL_set_session(ssl, slot->session.get());
  }
  return true;
}

}  // namespace qlr::upstream
