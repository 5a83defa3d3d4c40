#include "tests/support/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace morvalix::testing {

namespace {

// Owning pointers free what was already made when a later check throws.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key new_key() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "key");
  return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context carries both certificates because "hash" and "keyid:always" are computed from
  // them, not read from the value text.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A certificate for `subject`'s key, valid from a minute ago for a day,
// signed by the issuer's key (itself for the CA).
Cert make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key) {
  Cert c(X509_new());
  check(c != nullptr, "certificate");
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Starting a minute back lets a peer whose clock is slightly behind accept the certificate.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : c.get();
  // Needs the public key set above, and must come before the authority identifier: the CA is its
  // own signer, so that one reads the identifier added here.
  add_ext(c.get(), signer, NID_subject_key_identifier, "hash");
  add_ext(c.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (!issuer) {
    add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(c.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients match an IP address against this entry, not against the common name.
    add_ext(c.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
  }
  // Signed last, since the signature covers all fields set above. The call returns the signature's
  // size, or 0 on failure.
  check(X509_sign(c.get(), issuer_key, EVP_sha256()) > 0, "sign");
  return c;
}

void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open");
  // With a certificate the key is ignored; without one the key is written unencrypted.
  const bool ok = cert ? PEM_write_X509(f, cert) == 1
                       : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "write");
}

}  // namespace

TestCa::TestCa() {
  static std::atomic<int> seq{0};
  // The process id keeps parallel test processes apart and the counter separates objects within
  // one: process 4321 gets test-ca-4321-0, then test-ca-4321-1.
  dir_ = (std::filesystem::temp_directory_path() /
          ("test-ca-" + std::to_string(::getpid()) + "-" + std::to_string(seq.fetch_add(1))))
             .string();
  std::filesystem::create_directories(dir_);
  ca_file_ = dir_ + "/ca.pem";
  cert_file_ = dir_ + "/leaf.pem";
  key_file_ = dir_ + "/leaf.key";
  Key ca_key = new_key();
  Cert ca = make_cert(ca_key.get(), "Morvalix test CA", 1, nullptr, ca_key.get());
  Key leaf_key = new_key();
  Cert leaf = make_cert(leaf_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get());
  write_pem(ca_file_, ca.get(), nullptr);
  write_pem(cert_file_, leaf.get(), nullptr);
  write_pem(key_file_, nullptr, leaf_key.get());
}

TestCa::~TestCa() {
  std::error_code ec;
  // The error_code form reports a failed removal without throwing, which a destructor must not do.
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace morvalix::testing
