// The settings every upstream transfer gets, applied to a fresh curl easy handle. Every handle gets
// the same TLS settings, so transfers to one host can share connections (curl keeps handles with
// different TLS settings apart).
//
// HTTP/1.1 or HTTP/2 by ALPN; TLS 1.2+ with the peer's certificate and name verified and SNI sent,
// against the shared trust store only (curl's default CA file and path are switched off); no
// redirects followed; no automatic decompression and no accept-encoding; no user agent; accept
// "*/*" unless the request carries its own; TCP no-delay; keepalive 60 s idle / 15 s interval /
// 3 probes; TCP_USER_TIMEOUT 30 s; no connect, read or whole-request timeout of our own; the usual
// outbound-proxy environment variables, with the proxy's answer to CONNECT kept out of the
// response's headers.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "http/message.hpp"

typedef struct x509_store_st X509_STORE;

namespace qlr::upstream {

struct Transfer;

struct EasySettings {
  std::shared_ptr<X509_STORE> trust;    // shared by every TLS context
  std::uint64_t idle_per_host = 0;      // 0: connections are never reused
  std::chrono::seconds idle_timeout{};  // a connection idle longer is not reused
};

// Sets up `transfer.easy` for a GET of `url` (already serialised) with `headers` sent as given, in
// order, feeding `transfer`'s callbacks. REQUIRES: `transfer.easy` was just created and is not in a
// multi handle yet.
void apply_easy_settings(Transfer& transfer, const EasySettings& settings, const std::string& url,
                         const http::Headers& headers);

}  // namespace qlr::upstream
