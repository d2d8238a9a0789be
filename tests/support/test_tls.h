/*
 * Creates a P-256 certificate authority and a server certificate signed by it, then writes both
 * certificates and the server's private key as PEM files into dir. make_test_tls builds the
 * authority first, because the server certificate takes the authority's subject as its issuer name
 * and is signed with the authority's key. Any failing OpenSSL step throws std::runtime_error
 * through check.
 */
#pragma once
// A certificate authority made for one test and a server certificate it signed for 127.0.0.1,
// localhost and any further names given, written as PEM files into a folder. Nothing outside
// the test trusts them.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace testing_support {

// Paths of the three PEM files written by make_test_tls; ca_cert is the one a client must trust to
// accept the server certificate.
struct TlsFiles {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};

namespace tls_detail {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test tls: ") + what);
}

inline Key make_key() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key");
  return key;
}

// Builds the extension from its text form, with issuer and subject set in the context so that the
// "hash" and "keyid" values can be worked out from their keys.
inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With no issuer the certificate signs itself and is marked as an authority; with one, it becomes
// a server leaf that carries alt_names and is signed with issuer_key.
inline Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial,
                      const std::string& alt_names = "IP:127.0.0.1,DNS:localhost") {
  Cert cert(X509_new(), X509_free);
  check(cert != nullptr, "certificate");
  // The value 2 selects X.509 version 3, which the extensions below need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, so a clock running slightly behind still accepts it, until 30 days
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (!issuer) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_subject_alt_name, alt_names.c_str());
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

template <class Write>
void write_pem(const std::filesystem::path& path, Write write) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  check(f != nullptr, "open");
  // The PEM writers return 1 on success; any other result throws.
  check(write(f.get()) == 1, "write");
}

}  // namespace tls_detail

inline TlsFiles make_test_tls(const std::filesystem::path& dir, const std::vector<std::string>& names = {}) {
  using namespace tls_detail;
  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "Test CA", nullptr, nullptr, 1);
  Key server_key = make_key();
  std::string alt_names = "IP:127.0.0.1,DNS:localhost";
  for (const std::string& name : names) alt_names += ",DNS:" + name;
  // Serial 2 keeps the server certificate distinct from the authority's serial 1 under the same
  // issuer name.
  Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, alt_names);
  TlsFiles files{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  write_pem(files.ca_cert, [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
  write_pem(files.server_cert, [&](FILE* f) { return PEM_write_X509(f, server.get()); });
  write_pem(files.server_key, [&](FILE* f) {
    return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return files;
}

}  // namespace testing_support
