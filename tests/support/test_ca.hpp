// A throw-away certificate authority for TLS tests. Construction makes a fresh EC P-256 CA
// (self-signed, valid from an hour ago to a day from now) and one server certificate signed by it
// for `localhost` and `127.0.0.1`. The CA certificate is written to `ca.pem` in a temp directory
// of its own, removed on destruction, so a client (the proxy through SSL_CERT_FILE, or curl through
// CURLOPT_CAINFO) can trust it; the server certificate and its key stay in memory as PEM.
// Each `TestCa` is unrelated to every other, so a second one stands in for an untrusted issuer.
// Immutable after construction: the accessors may be called from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace qlr::test {

class TestCa {
 public:
  // Throws std::runtime_error when OpenSSL or the file system fails (a broken test setup).
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // Path of the PEM file holding the CA certificate; valid as long as this object lives.
  const std::string& ca_file() const { return ca_file_; }
  const std::string& ca_cert_pem() const { return ca_cert_pem_; }
  // The server certificate (leaf only) and its private key (PKCS#8), for the TLS server.
  const std::string& leaf_cert_pem() const { return leaf_cert_pem_; }
  const std::string& leaf_key_pem() const { return leaf_key_pem_; }

 private:
  std::filesystem::path dir_;
  std::string ca_file_;
  std::string ca_cert_pem_;
  std::string leaf_cert_pem_;
  std::string leaf_key_pem_;
};

}  // namespace qlr::test
