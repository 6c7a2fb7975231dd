#include "upstream/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

extern const char kRootCertificatesPem[];
extern const std::size_t kRootCertificatesPemSize;

namespace qlr::upstream {

namespace {

std::string openssl_error() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "no certificate found";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Adds every certificate of a PEM text to `store`; returns how many, or none on a parse error.
std::optional<std::size_t> add_pem(X509_STORE* store, const char* data, std::size_t size,
                                   std::string& error) {
  BIO* bio = BIO_new_mem_buf(data, static_cast<int>(size));
  std::size_t added = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!cert) break;
    X509_STORE_add_cert(store, cert);  // a duplicate is harmless
    X509_free(cert);
    ++added;
  }
  // The loop ends at the end of the input (a "no start line" error) or at a broken certificate.
  unsigned long e = ERR_peek_last_error();
  bool clean_end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
  if (e != 0 && !clean_end) {
    error = openssl_error();
    BIO_free(bio);
    return std::nullopt;
  }
  ERR_clear_error();
  BIO_free(bio);
  return added;
}

}  // namespace

void X509StoreDeleter::operator()(X509_STORE* store) const { X509_STORE_free(store); }

TrustStore build_trust_store(Error& error) {
  TrustStore store(X509_STORE_new());
  std::string why;
  if (!store || !add_pem(store.get(), kRootCertificatesPem, kRootCertificatesPemSize, why)) {
    error = Error{"cannot load the built-in root certificates", {why}};
    return nullptr;
  }
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
      error = Error{std::string("cannot read SSL_CERT_FILE ") + file, {"no such readable file"}};
      return nullptr;
    }
    std::optional<std::size_t> n = add_pem(store.get(), text.str().data(), text.str().size(), why);
    if (!n || *n == 0) {
      error = Error{std::string("cannot load certificates from SSL_CERT_FILE ") + file,
                    {n ? "no certificate found" : why}};
      return nullptr;
    }
  }
  return store;
}

void install_trust_store(void* ssl_ctx, X509_STORE* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
}

}  // namespace qlr::upstream
