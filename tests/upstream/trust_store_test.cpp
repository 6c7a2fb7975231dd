// The upstream trust store: certificates are indexed at start-up and decoded when a verification
// asks for their subject (matched by bytes first, canonically when that finds nothing), so what
// matters is that verification still finds every anchor it
// should (compiled-in roots, SSL_CERT_FILE certificates, several anchors sharing one subject) and
// that a broken SSL_CERT_FILE is still refused at start-up.
#include "upstream/trust_store.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/proxy_process.hpp"
#include "support/test_ca.hpp"

extern const char kRootCertificatesPem[];
extern const std::size_t kRootCertificatesPemSize;

namespace qlr::upstream {
namespace {

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using Cert = std::unique_ptr<X509, X509Free>;

Cert cert_from_pem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert c(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return c;
}

// Verifies `leaf` against `store` alone; returns OpenSSL's verdict (X509_V_OK when trusted).
int verify(X509_STORE* store, X509* leaf) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_verify_cert(ctx);
  const int verdict = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  return verdict;
}

// Builds the store with SSL_CERT_FILE set to `file` (unset when empty), as start-up does.
TrustStore build_with(const std::string& file, Error& error) {
  if (file.empty()) {
    ::unsetenv("SSL_CERT_FILE");
  } else {
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  std::expected<TrustStore, Error> store = build_trust_store();
  ::unsetenv("SSL_CERT_FILE");
  if (!store) {
    error = std::move(store.error());
    return nullptr;
  }
  return std::move(*store);
}

TEST(TrustStore, CompiledInRootsAndFileAnchorsAreFoundWhenAChainAsks) {
  test::TestCa ca;
  test::TestCa stranger;
  Error error;
  TrustStore roots_only = build_with("", error);
  ASSERT_TRUE(roots_only) << error.message;
  TrustStore with_file = build_with(ca.ca_file(), error);
  ASSERT_TRUE(with_file) << error.message;

  // A public root (the first one compiled in) is trusted as itself.
  Cert root = cert_from_pem(std::string_view(kRootCertificatesPem, kRootCertificatesPemSize));
  ASSERT_TRUE(root);
  EXPECT_EQ(verify(roots_only.get(), root.get()), X509_V_OK);
  EXPECT_EQ(verify(with_file.get(), root.get()), X509_V_OK);
  // Asked again, the store answers from what the first ask decoded.
  EXPECT_EQ(verify(roots_only.get(), root.get()), X509_V_OK);

  Cert leaf = cert_from_pem(ca.leaf_cert_pem());
  Cert foreign_leaf = cert_from_pem(stranger.leaf_cert_pem());
  EXPECT_EQ(verify(with_file.get(), leaf.get()), X509_V_OK);
  EXPECT_EQ(verify(roots_only.get(), leaf.get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  // The stranger's CA has the same subject as `ca` and another key: no anchor issued its leaf.
  EXPECT_EQ(verify(with_file.get(), foreign_leaf.get()),
            X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

// PEM as other tools write it: lines of any width (groups of four split across them), CRLF line
// ends, blanks. The anchor must come out byte for byte.
TEST(TrustStore, AFileWrappedAtAnyWidthIsReadExactly) {
  test::TempDir dir;
  test::TestCa ca;
  const std::string pem = ca.ca_cert_pem();
  const std::string begin = "-----BEGIN CERTIFICATE-----\n";
  const std::string end = "-----END CERTIFICATE-----\n";
  std::string base64;
  for (const char c : pem.substr(begin.size(), pem.find(end) - begin.size())) {
    if (!std::isspace(static_cast<unsigned char>(c))) base64 += c;
  }
  std::string rewrapped = "-----BEGIN CERTIFICATE-----\r\n";
  for (std::size_t at = 0; at < base64.size(); at += 61) {
    if (at / 61 % 3 == 0) rewrapped += ' ';
    rewrapped.append(base64, at, 61);
    rewrapped += "\r\n";
  }
  rewrapped += "-----END CERTIFICATE-----\r\n";
  const std::string file = (dir.path() / "ca.pem").string();
  std::ofstream(file) << rewrapped;
  Error error;
  TrustStore store = build_with(file, error);
  ASSERT_TRUE(store) << error.message;
  Cert leaf = cert_from_pem(ca.leaf_cert_pem());
  EXPECT_EQ(verify(store.get(), leaf.get()), X509_V_OK);
}

// Two anchors with one subject (a CA that renewed its key keeps its name): a chain to either
// verifies, whichever of them is asked for first.
TEST(TrustStore, EveryAnchorOfASubjectIsTried) {
  test::TempDir dir;
  test::TestCa first;
  test::TestCa second;
  const std::string both = (dir.path() / "both.pem").string();
  std::ofstream(both) << first.ca_cert_pem() << second.ca_cert_pem();
  Error error;
  TrustStore store = build_with(both, error);
  ASSERT_TRUE(store) << error.message;
  Cert leaf = cert_from_pem(second.leaf_cert_pem());
  EXPECT_EQ(verify(store.get(), leaf.get()), X509_V_OK);
  leaf = cert_from_pem(first.leaf_cert_pem());
  EXPECT_EQ(verify(store.get(), leaf.get()), X509_V_OK);
}

// A chain names its issuer with the issuer's own subject bytes, which the store matches first; a
// name in another encoding (other case, other string types) must still find the anchor, the way
// OpenSSL compares names.
TEST(TrustStore, AnAnchorIsFoundByItsNameInAnotherEncoding) {
  Error error;
  TrustStore store = build_with("", error);
  ASSERT_TRUE(store) << error.message;
  Cert root = cert_from_pem(std::string_view(kRootCertificatesPem, kRootCertificatesPemSize));
  ASSERT_TRUE(root);
  const X509_NAME* subject = X509_get_subject_name(root.get());

  // The root's subject with every value upper-cased, re-encoded and (but for the two-letter
  // country) led by a blank.
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> asked(X509_NAME_new(), &X509_NAME_free);
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    ASSERT_GE(n, 0);
    std::string value(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_countryName) value = " " + value;
    ASSERT_EQ(
        X509_NAME_add_entry_by_OBJ(asked.get(), X509_NAME_ENTRY_get_object(entry), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0),
        1);
  }
  unsigned char* asked_der = nullptr;
  unsigned char* subject_der = nullptr;
  const int asked_size = i2d_X509_NAME(asked.get(), &asked_der);
  const int subject_size = i2d_X509_NAME(subject, &subject_der);
  const bool same_bytes = std::string_view(reinterpret_cast<char*>(asked_der), asked_size) ==
                          std::string_view(reinterpret_cast<char*>(subject_der), subject_size);
  OPENSSL_free(asked_der);
  OPENSSL_free(subject_der);
  ASSERT_FALSE(same_bytes);
  ASSERT_EQ(X509_NAME_cmp(asked.get(), subject), 0);

  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  ASSERT_EQ(X509_STORE_CTX_init(ctx, store.get(), nullptr, nullptr), 1);
  X509_OBJECT* found = X509_STORE_CTX_get_obj_by_subject(ctx, X509_LU_X509, asked.get());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(X509_cmp(X509_OBJECT_get0_X509(found), root.get()), 0);
  X509_OBJECT_free(found);
  X509_STORE_CTX_free(ctx);
}

TEST(TrustStore, BrokenCertificateFileIsRefusedAtStart) {
  test::TempDir dir;
  test::TestCa ca;
  const std::string begin = "-----BEGIN CERTIFICATE-----\n";
  const std::string end = "-----END CERTIFICATE-----\n";
  const struct {
    const char* name;
    std::string text;
    const char* cause;
  } cases[] = {
      {"empty", "", "no certificate found"},
      {"no pem", "just text\n", "no certificate found"},
      {"no end line", ca.ca_cert_pem() + begin + "MIIB\n", "a certificate without its end line"},
      {"not base64", begin + "@@@@\n" + end, "a certificate that is not base64"},
      {"bad length", begin + "MIIBAAA\n" + end, "a certificate that is not base64"},
      {"bad character inside a group", begin + "MAMC@QE=\n" + end,
       "a certificate that is not base64"},
      {"data after the padding", begin + "MAMCAQ==MAMC\n" + end,
       "a certificate that is not base64"},
      {"not a certificate", begin + "MAMCAQE=\n" + end,
       "a certificate whose subject cannot be read"},
      {"truncated", begin + "MIIBCgKCAQEA\n" + end, "a certificate whose subject cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = (dir.path() / "ca.pem").string();
    std::ofstream(file) << c.text;
    Error error;
    EXPECT_FALSE(build_with(file, error));
    EXPECT_NE(error.message.find("SSL_CERT_FILE"), std::string::npos) << error.message;
    ASSERT_EQ(error.causes.size(), 1u);
    EXPECT_EQ(error.causes.front(), c.cause);
  }
}

}  // namespace
}  // namespace qlr::upstream
