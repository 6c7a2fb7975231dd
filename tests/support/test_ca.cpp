/*
 * Builds a two-level certificate chain in memory with OpenSSL and puts the CA certificate on disk.
 * The constructor runs the same steps twice, key, blank certificate, names, extensions, signature,
 * first for the CA and then for the server certificate, which takes its issuer name, authority key
 * identifier and signature from the CA. Helpers report failure by throwing, and owning pointers
 * free whatever was built by then. The temp directory is made last, so a failure in OpenSSL leaves
 * nothing on disk.
 */
#include "support/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace qlr::test {

namespace {

namespace fs = std::filesystem;

// OpenSSL objects must go back through their own free functions, so each type owned by a
// unique_ptr here has a deleter.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

constexpr long kNotBeforeSeconds = -60L * 60;     // an hour ago: tolerates clock skew
constexpr long kNotAfterSeconds = 24L * 60 * 60;  // a day from now: outlives any test run

[[noreturn]] void fail(const std::string& what) {
  std::string message = "TestCa: " + what;
  // Takes the oldest queued error, usually the root cause. The rest are cleared before the throw
  // so that later OpenSSL calls on this thread do not trip over them.
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    message += ": ";
    message += buf;
  }
  ERR_clear_error();
  throw std::runtime_error(message);
}

// For OpenSSL functions that return 1 on success; 0 and negative results both throw. X509_sign
// returns the signature's size instead, so it is tested separately.
void check(int ok, const char* what) {
  if (ok != 1) fail(what);
}

PkeyPtr make_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("EVP_EC_gen");
  return key;
}

void set_random_serial(X509* cert) {
  std::unique_ptr<BIGNUM, BnFree> bn(BN_new());
  if (!bn) fail("BN_new");
  // 63 random bits with the top one clear: a positive serial, unique enough per run.
  check(BN_rand(bn.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "BN_rand");
  // Writes into the certificate's own serial field, so there is no new object to free.
  if (!BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert))) fail("BN_to_ASN1_INTEGER");
}

void set_common_name(X509_NAME* name, const char* cn) {
  // Changes the certificate's name in place. A length of -1 means a null-terminated string, and
  // the position arguments -1 and 0 append a new entry, so O comes before CN.
  check(X509_NAME_add_entry_by_txt(
            name, "O", MBSTRING_ASC,
            reinterpret_cast<const unsigned char*>("quarry_lane_relay tests"), -1, -1, 0),
        "X509_NAME_add_entry O");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn), -1, -1, 0),
        "X509_NAME_add_entry CN");
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" is computed from the subject's public key and "keyid" is copied from the issuer's
  // subject key identifier. The certificate therefore needs its key set, and the issuer that
  // extension, before this is called.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext) fail(std::string("extension ") + OBJ_nid2sn(nid));
  // The certificate stores a copy, so `ext` is still freed here.
  check(X509_add_ext(cert, ext.get(), -1), "X509_add_ext");
}

// A certificate for `key`'s public half with the validity window and a random serial; the caller
// adds the names and extensions, then signs.
X509Ptr new_cert(EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  if (!cert) fail("X509_new");
  check(X509_set_version(cert.get(), X509_VERSION_3), "X509_set_version");
  set_random_serial(cert.get());
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), kNotBeforeSeconds)) fail("notBefore");
  if (!X509_gmtime_adj(X509_getm_notAfter(cert.get()), kNotAfterSeconds)) fail("notAfter");
  check(X509_set_pubkey(cert.get(), key), "X509_set_pubkey");
  return cert;
}

std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) fail("BIO_new");
  check(PEM_write_bio_X509(bio.get(), cert), "PEM_write_bio_X509");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, which is freed on return, so the bytes are copied out
  // by length.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string to_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) fail("BIO_new");
  // No cipher and no passphrase: the PEM holds the key unencrypted, so it can be loaded without a
  // prompt.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "qlr-ca-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so `tmpl` must be writable and afterwards
  // holds the real name.
  if (!::mkdtemp(tmpl.data())) {
    throw std::system_error(errno, std::generic_category(), "TestCa: mkdtemp");
  }
  return tmpl;
}

}  // namespace

TestCa::TestCa() {
  PkeyPtr ca_key = make_key();
  X509Ptr ca = new_cert(ca_key.get());
  set_common_name(X509_get_subject_name(ca.get()), "qlr test CA");
  // Issuer equal to subject marks the CA as self-signed, so the subject has to be filled in first.
  check(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())), "X509_set_issuer_name");
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names and extensions; a later change would
  // invalidate it.
  if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) <= 0) fail("X509_sign CA");

  PkeyPtr leaf_key = make_key();
  X509Ptr leaf = new_cert(leaf_key.get());
  set_common_name(X509_get_subject_name(leaf.get()), "localhost");
  check(X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get())), "X509_set_issuer_name");
  add_extension(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // An address in a URL is matched against IP entries, not DNS ones, so both forms are listed.
  add_extension(leaf.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  add_extension(leaf.get(), ca.get(), NID_subject_key_identifier, "hash");
  add_extension(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) <= 0) fail("X509_sign leaf");

  ca_cert_pem_ = to_pem(ca.get());
  leaf_cert_pem_ = to_pem(leaf.get());
  leaf_key_pem_ = to_pem(leaf_key.get());

  dir_ = make_temp_dir();
  ca_file_ = (dir_ / "ca.pem").string();
  std::ofstream out(ca_file_, std::ios::binary | std::ios::trunc);
  out << ca_cert_pem_;
  // Closing flushes the buffer, so a write error that shows up only then is still caught by the
  // test below.
  out.close();
  if (!out) {
    std::error_code ignored;
    // A constructor that throws never reaches the destructor, so the directory is removed here.
    fs::remove_all(dir_, ignored);
    throw std::runtime_error("TestCa: cannot write " + ca_file_);
  }
}

TestCa::~TestCa() {
  // The overload taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

}  // namespace qlr::test
