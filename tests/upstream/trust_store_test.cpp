// The upstream trust store: certificates are indexed at start-up and decoded when a verification
// asks for their subject, so what matters is that verification still finds every anchor it
// should (compiled-in roots, SSL_CERT_FILE certificates, several anchors sharing one subject) and
// that a broken SSL_CERT_FILE is still refused at start-up.
#include "upstream/trust_store.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>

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
