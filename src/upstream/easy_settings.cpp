/*
 * Configures one curl easy handle for an HTTPS GET whose callbacks receive the Transfer as their
 * user pointer. curl copies the URL string but keeps bare pointers to the Transfer, its error
 * buffer, its header list and the trust store. All of these must therefore stay alive until the
 * transfer on the handle is over.
 */
#include "upstream/easy_settings.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "upstream/curl_library.hpp"
#include "upstream/transfer.hpp"
#include "upstream/trust_store.hpp"

namespace qlr::upstream {

namespace {

constexpr long kReceiveBuffer = 64 * 1024;

// curl calls this after creating a socket and before connecting it. A refused setsockopt is
// ignored and the connection goes ahead. On Linux the user timeout, once set, overrides the
// keepalive probe count in deciding when to drop a connection.
int set_socket_options(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  int probes = 3;
  unsigned int user_timeout_ms = 30000;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
  return CURL_SOCKOPT_OK;
}

// curl calls this while preparing a new TLS connection, after applying its own TLS options;
// `store` is the CURLOPT_SSL_CTX_DATA pointer.
CURLcode install_trust_store_trampoline(CURL*, void* ssl_ctx, void* store) {
  install_trust_store(ssl_ctx, static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace

void apply_easy_settings(Transfer& t, const EasySettings& settings, const std::string& url,
                         const http::Headers& headers) {
  CURL* e = t.easy;
  curl().easy_setopt(e, CURLOPT_URL, url.c_str());
  curl().easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // the URL is already normalised
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl().easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  // Waits to learn whether a connection still being set up to the same host can multiplex, rather
  // than opening another at once.
  curl().easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // An outbound proxy's answer to CONNECT is the tunnel's business, never the response's head.
  curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl().easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl().easy_setopt(e, CURLOPT_CAINFO, nullptr);  // only the store installed below
  curl().easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl().easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &install_trust_store_trampoline);
  // A raw pointer: the handle takes no share in the store's ownership.
  curl().easy_setopt(e, CURLOPT_SSL_CTX_DATA, settings.trust.get());
  curl().easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl().easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 60L);
  curl().easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
  curl().easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &set_socket_options);
  curl().easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idle_timeout.count()));
  if (settings.idle_per_host == 0) curl().easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl().easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
  curl().easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::write_callback);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // Lets code that is given only the easy handle, as from curl_multi_info_read, find its Transfer
  // again.
  curl().easy_setopt(e, CURLOPT_PRIVATE, &t);
  for (const http::Header& h : headers) {
    // curl drops a field written "name:" with nothing after it; "name;" sends it empty.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    // curl copies the line, so the local string may go; the returned head replaces the old one.
    t.header_list = curl().slist_append(t.header_list, line.c_str());
  }
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
}

}  // namespace qlr::upstream
