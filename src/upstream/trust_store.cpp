#include "upstream/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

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

// --- Trust anchors decoded on demand.
//
// Decoding a certificate with OpenSSL 3 costs 0.1-0.2 ms (its public key goes through the
// provider decoders), so decoding all ~140 roots (and a CA bundle named by SSL_CERT_FILE, often
// the same ~140 again) cost 15-60 ms on every start, for the one or two roots a sidecar's S3
// endpoints chain to. Instead the certificates are indexed by subject name (their DER bytes and
// the decoded subject: cheap) and a lookup method hands OpenSSL the certificates whose subject it
// asks for, the way a hashed certificate directory does; each is decoded once and then kept in
// the store.

// One DER element at `p` (at most `n` bytes): its tag and content. False when it does not fit.
bool der_element(const unsigned char*& p, std::size_t& n, unsigned char& tag,
                 std::string_view& content, std::string_view& whole) {
  const unsigned char* start = p;
  if (n < 2) return false;
  tag = p[0];
  std::size_t len = p[1];
  std::size_t head = 2;
  if (len & 0x80) {
    const std::size_t bytes = len & 0x7f;
    if (bytes == 0 || bytes > 4 || n < 2 + bytes) return false;
    len = 0;
    for (std::size_t i = 0; i < bytes; ++i) len = (len << 8) | p[2 + i];
    head += bytes;
  }
  if (n - head < len) return false;
  content = std::string_view(reinterpret_cast<const char*>(p + head), len);
  whole = std::string_view(reinterpret_cast<const char*>(start), head + len);
  p += head + len;
  n -= head + len;
  return true;
}

// The subject name of a DER certificate: Certificate ::= SEQUENCE { tbsCertificate SEQUENCE {
// [0] version OPTIONAL, serialNumber, signature, issuer, validity, subject, ... } ... }.
std::optional<std::string_view> der_subject(std::string_view cert) {
  const auto* p = reinterpret_cast<const unsigned char*>(cert.data());
  std::size_t n = cert.size();
  unsigned char tag;
  std::string_view content, whole;
  if (!der_element(p, n, tag, content, whole) || tag != 0x30) return std::nullopt;
  p = reinterpret_cast<const unsigned char*>(content.data());
  n = content.size();
  if (!der_element(p, n, tag, content, whole) || tag != 0x30) return std::nullopt;  // tbs
  p = reinterpret_cast<const unsigned char*>(content.data());
  n = content.size();
  if (!der_element(p, n, tag, content, whole)) return std::nullopt;
  if (tag == 0xa0 && !der_element(p, n, tag, content, whole)) return std::nullopt;  // version
  for (int skip = 0; skip < 3; ++skip) {  // signature, issuer, validity
    if (!der_element(p, n, tag, content, whole)) return std::nullopt;
  }
  if (!der_element(p, n, tag, content, whole) || tag != 0x30) return std::nullopt;
  return whole;
}

struct RootIndex {
  struct Root {
    std::string der;
    X509_NAME* subject;
  };
  std::vector<Root> roots;

  RootIndex() = default;
  RootIndex(const RootIndex&) = delete;
  RootIndex& operator=(const RootIndex&) = delete;
  ~RootIndex() {
    for (Root& r : roots) X509_NAME_free(r.subject);
  }
};

// Adds every certificate of the PEM text to `index`; returns how many, or none when a block does
// not decode (and sets `error`).
std::optional<std::size_t> index_pem(std::string_view pem, RootIndex& index, std::string& error) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::size_t added = 0;
  for (std::size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at)) {
    const std::size_t body = at + kBegin.size();
    const std::size_t end = pem.find(kEnd, body);
    if (end == std::string_view::npos) {
      error = "a certificate without its end line";
      return std::nullopt;
    }
    std::string base64;
    for (char c : pem.substr(body, end - body)) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') base64 += c;
    }
    // EVP_DecodeBlock takes whole groups of four characters only.
    std::string der(base64.size() / 4 * 3, '\0');
    const int decoded = base64.size() % 4 != 0
                            ? -1
                            : EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                              reinterpret_cast<const unsigned char*>(base64.data()),
                                              static_cast<int>(base64.size()));
    if (decoded < 0) {
      error = "a certificate that is not base64";
      return std::nullopt;
    }
    // EVP_DecodeBlock counts the padding as zero bytes; the DER length says where it ends.
    der.resize(static_cast<std::size_t>(decoded) - (base64.ends_with("==")  ? 2
                                                    : base64.ends_with('=') ? 1
                                                                            : 0));
    std::optional<std::string_view> subject = der_subject(der);
    const auto* p = subject ? reinterpret_cast<const unsigned char*>(subject->data()) : nullptr;
    X509_NAME* name = p ? d2i_X509_NAME(nullptr, &p, static_cast<long>(subject->size())) : nullptr;
    if (!name) {
      ERR_clear_error();
      error = "a certificate whose subject cannot be read";
      return std::nullopt;
    }
    index.roots.push_back({std::move(der), name});
    ++added;
    at = end + kEnd.size();
  }
  return added;
}

// OpenSSL asks for the certificates named `name` (the issuer of a certificate in a chain being
// verified); every anchor of that subject is decoded and added to the store, which answers the
// next asks itself (and among several anchors of one subject finds the one that issued the
// certificate). `ret` gets the store's object: OpenSSL takes a reference of its own when this
// returns, so the one X509_OBJECT_set1_X509 takes is given back at once.
int get_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                   X509_OBJECT* ret) {
  if (type != X509_LU_X509 || !name) return 0;
  const auto* index = static_cast<const RootIndex*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  bool added = false;
  for (const RootIndex::Root& root : index->roots) {
    if (X509_NAME_cmp(root.subject, name) != 0) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(root.der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(root.der.size()));
    if (!cert) {
      ERR_clear_error();
      continue;
    }
    // OpenSSL fills a certificate's cached extension data the first time it is checked, under the
    // certificate's own lock, and reads it elsewhere without; filled here, before the store shares
    // it, no verification on another thread ever writes to it.
    X509_check_purpose(cert, -1, 0);
    // Another thread's ask may have added it first: a duplicate is not added again.
    added = X509_STORE_add_cert(store, cert) == 1 || added;
    X509_free(cert);
  }
  if (!added) return 0;
  X509_STORE_lock(store);
  X509_OBJECT* held =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* found = held ? X509_OBJECT_get0_X509(held) : nullptr;
  const int ok = found ? X509_OBJECT_set1_X509(ret, found) : 0;
  if (ok) X509_free(found);
  X509_STORE_unlock(store);
  return ok;
}

void free_index(X509_LOOKUP* lookup) {
  delete static_cast<RootIndex*>(X509_LOOKUP_get_method_data(lookup));
}

// The lookup method, made once and kept for the life of the process (stores refer to it).
X509_LOOKUP_METHOD* anchors_method() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("trust anchors by subject");
    if (m) {
      X509_LOOKUP_meth_set_get_by_subject(m, &get_by_subject);
      X509_LOOKUP_meth_set_free(m, &free_index);
    }
    return m;
  }();
  return method;
}

// Makes `index` a lookup of `store`, which then owns it.
bool add_lookup(X509_STORE* store, std::unique_ptr<RootIndex> index, std::string& error) {
  X509_LOOKUP_METHOD* method = anchors_method();
  X509_LOOKUP* lookup = method ? X509_STORE_add_lookup(store, method) : nullptr;
  if (!lookup) {
    error = openssl_error();
    return false;
  }
  X509_LOOKUP_set_method_data(lookup, index.release());  // freed with the lookup
  return true;
}

}  // namespace

void X509StoreDeleter::operator()(X509_STORE* store) const {
  X509_STORE_free(store);
}

std::expected<TrustStore, Error> build_trust_store() {
  auto index = std::make_unique<RootIndex>();
  std::string why;
  const std::optional<std::size_t> roots =
      index_pem(std::string_view(kRootCertificatesPem, kRootCertificatesPemSize), *index, why);
  if (!roots || *roots == 0) {
    return std::unexpected(Error{"cannot load the built-in root certificates",
                                 {roots ? "no certificate found" : why}});
  }
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
      return std::unexpected(
          Error{std::string("cannot read SSL_CERT_FILE ") + file, {"no such readable file"}});
    }
    const std::optional<std::size_t> n = index_pem(text.view(), *index, why);
    if (!n || *n == 0) {
      return std::unexpected(
          Error{std::string("cannot load certificates from SSL_CERT_FILE ") + file,
                {n ? "no certificate found" : why}});
    }
  }
  TrustStore store(X509_STORE_new());
  if (!store || !add_lookup(store.get(), std::move(index), why)) {
    return std::unexpected(Error{"cannot build the certificate store", {why}});
  }
  return store;
}

void install_trust_store(void* ssl_ctx, X509_STORE* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
}

}  // namespace qlr::upstream
