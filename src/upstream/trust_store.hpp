// The trust anchors of upstream TLS: one OpenSSL certificate store built at start-up from the
// public root certificates compiled into the binary, plus the certificates of the PEM file named by
// SSL_CERT_FILE when it is set (private S3-compatible stores with a CA of their own). Every TLS
// context of the upstream client shares this one store instead of parsing the roots again. The
// certificates are indexed by subject at start-up and decoded only when a chain being verified
// asks for that subject (see trust_store.cpp): a start does not pay for ~140 decodes.
//
// Thread-safety: the store is built once before any connection is made; afterwards verifications on
// any thread may add the certificates they look up (OpenSSL locks the store for that, and
// reference-counts it across the contexts that hold it).
#pragma once

#include <expected>
#include <memory>

#include "base/error.hpp"

typedef struct x509_store_st X509_STORE;

namespace qlr::upstream {

struct X509StoreDeleter {
  void operator()(X509_STORE* store) const;
};
using TrustStore = std::unique_ptr<X509_STORE, X509StoreDeleter>;

// Builds the store, or says which certificates could not be loaded, and why.
std::expected<TrustStore, Error> build_trust_store();

// Installs `store` in the OpenSSL context `ssl_ctx` (an SSL_CTX*) of a new connection.
void install_trust_store(void* ssl_ctx, X509_STORE* store);

}  // namespace qlr::upstream
