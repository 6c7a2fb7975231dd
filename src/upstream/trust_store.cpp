#include "upstream/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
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
// endpoints chain to. Instead the certificates are indexed by the DER bytes of their subject name
// (a walk over the DER, no decoding) and a lookup method hands OpenSSL the certificates whose
// subject it asks for, the way a hashed certificate directory does; each is decoded once and then
// kept in the store.
//
// Names are compared the way OpenSSL compares them (canonically: case, blanks and string types
// do not count), but the canonical form needs the name decoded, about 10 us per anchor. A chain
// names its issuer with the very bytes of the issuer's subject, so a lookup first compares bytes;
// only a lookup that finds nothing that way decodes every subject, once for the process, and
// compares canonically.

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
    std::size_t subject_at;  // the subject name's DER within `der`
    std::size_t subject_size;
    // Decoded by the first lookup that compares canonically (decode_names); null when the
    // subject is not a name OpenSSL can read (that anchor is then never found by name).
    X509_NAME* name = nullptr;

    std::string_view subject() const {
      return std::string_view(der).substr(subject_at, subject_size);
    }
  };
  std::vector<Root> roots;
  std::once_flag names_once;

  RootIndex() = default;
  RootIndex(const RootIndex&) = delete;
  RootIndex& operator=(const RootIndex&) = delete;
  ~RootIndex() {
    for (Root& r : roots) X509_NAME_free(r.name);
  }

  // Every subject decoded, once; lookups on any thread may call it.
  void decode_names() {
    std::call_once(names_once, [this] {
      for (Root& r : roots) {
        const auto* p = reinterpret_cast<const unsigned char*>(r.der.data() + r.subject_at);
        r.name = d2i_X509_NAME(nullptr, &p, static_cast<long>(r.subject_size));
      }
      ERR_clear_error();
    });
  }
};

// Base64 as PEM carries it: line breaks and blanks between the characters, `=` padding at the end
// only. None when a character is not base64 or the groups of four do not come out whole. (Written
// out rather than OpenSSL's EVP_Decode*: it runs over every anchor at each start, ~400 KB.)
std::optional<std::string> decode_base64(std::string_view text) {
  static constexpr signed char kBlank = -2;
  static constexpr signed char kPad = -3;
  static constexpr std::array<signed char, 256> kValue = [] {
    std::array<signed char, 256> v{};
    v.fill(-1);
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
      v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
    for (const char c : {'\n', '\r', ' ', '\t'}) v[static_cast<unsigned char>(c)] = kBlank;
    v['='] = kPad;
    return v;
  }();
  std::string out(text.size() / 4 * 3, '\0');
  char* o = out.data();
  std::uint32_t group = 0;
  int count = 0;
  int padding = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = in + text.size();
  while (in != end) {
    // Most of the text is whole groups of four characters inside a line: those are decoded
    // without a test per character.
    if (count == 0 && end - in >= 4) {
      const signed char a = kValue[in[0]], b = kValue[in[1]], c = kValue[in[2]], d = kValue[in[3]];
      if ((a | b | c | d) >= 0) {
        if (padding > 0) return std::nullopt;
        const auto g = static_cast<std::uint32_t>(a) << 18 | static_cast<std::uint32_t>(b) << 12 |
                       static_cast<std::uint32_t>(c) << 6 | static_cast<std::uint32_t>(d);
        *o++ = static_cast<char>(g >> 16);
        *o++ = static_cast<char>(g >> 8);
        *o++ = static_cast<char>(g);
        in += 4;
        continue;
      }
    }
    const signed char value = kValue[*in++];
    if (value < 0) [[unlikely]] {
      if (value == kBlank) continue;
      if (value != kPad || ++padding > 2) return std::nullopt;
      group <<= 6;
    } else {
      if (padding > 0) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    if (++count < 4) continue;
    *o++ = static_cast<char>(group >> 16);
    *o++ = static_cast<char>(group >> 8);
    *o++ = static_cast<char>(group);
    group = 0;
    count = 0;
  }
  if (count != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(o - out.data()) - static_cast<std::size_t>(padding));
  return out;
}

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
    std::optional<std::string> der = decode_base64(pem.substr(body, end - body));
    if (!der) {
      error = "a certificate that is not base64";
      return std::nullopt;
    }
    const std::optional<std::string_view> subject = der_subject(*der);
    if (!subject) {
      error = "a certificate whose subject cannot be read";
      return std::nullopt;
    }
    const auto subject_at = static_cast<std::size_t>(subject->data() - der->data());
    index.roots.push_back({std::move(*der), subject_at, subject->size()});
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
  auto* index = static_cast<RootIndex*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  const unsigned char* asked_der = nullptr;
  std::size_t asked_size = 0;
  std::string_view asked;
  if (X509_NAME_get0_der(name, &asked_der, &asked_size) == 1) {
    asked = std::string_view(reinterpret_cast<const char*>(asked_der), asked_size);
  }
  bool added = false;
  auto add = [&](const RootIndex::Root& root) {
    const auto* p = reinterpret_cast<const unsigned char*>(root.der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(root.der.size()));
    if (!cert) {
      ERR_clear_error();
      return;
    }
    // OpenSSL fills a certificate's cached extension data the first time it is checked, under the
    // certificate's own lock, and reads it elsewhere without; filled here, before the store shares
    // it, no verification on another thread ever writes to it.
    X509_check_purpose(cert, -1, 0);
    // Another thread's ask may have added it first: a duplicate is not added again.
    added = X509_STORE_add_cert(store, cert) == 1 || added;
    X509_free(cert);
  };
  for (const RootIndex::Root& root : index->roots) {
    if (!asked.empty() && root.subject() == asked) add(root);
  }
  if (!added) {
    index->decode_names();
    for (const RootIndex::Root& root : index->roots) {
      if (root.name && root.subject() != asked && X509_NAME_cmp(root.name, name) == 0) add(root);
    }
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
