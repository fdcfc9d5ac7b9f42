// A certificate authority and a loopback server certificate made at test time (P-256, one day),
// as PEM text and, on request, as files.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace torvi::test_support {

// Holds PEM text only. DevService passes the service the files server.pem and server-key.pem that
// write_to makes.
struct TestPki {
  std::string ca_pem;
  std::string server_pem;
  std::string server_key_pem;

  // Writes ca.pem, server.pem and server-key.pem into `folder`.
  void write_to(const std::filesystem::path& folder) const {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "ca.pem") << ca_pem;
    std::ofstream(folder / "server.pem") << server_pem;
    std::ofstream(folder / "server-key.pem") << server_key_pem;
  }
};

namespace pki_detail {

// Writes into a memory BIO and copies its bytes into a string. The data pointer belongs to the
// BIO, so the copy must come before BIO_free.
inline std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

inline std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher and null password callback write the private key unencrypted, so the service
  // can load it without a passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

// The context gives the extension code both the issuer and the subject, for values that depend on
// either one. The local extension is freed after it is added to the certificate.
inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With a null issuer, the result is a self-signed CA whose issuer name is its own subject, signed
// with its own key. Otherwise it is a server certificate named by and signed with the issuer's
// key.
inline X509* make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  // The value 2 means X.509 version 3, which is needed to carry the extensions added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from one hour back to one day ahead, so a small clock difference cannot make it not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert;
  if (issuer == nullptr) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

}  // namespace pki_detail

// Each call makes two fresh P-256 keys, giving the CA serial 1 and the server serial 2. All
// OpenSSL objects are freed once their PEM text is copied.
inline TestPki make_test_pki(const char* ca_name = "Test CA") {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  // Checked before either key is used. On this path, a key that was made is not freed.
  if (ca_key == nullptr || server_key == nullptr) throw std::runtime_error("key generation failed");
  X509* ca = pki_detail::make_cert(ca_key, ca_name, nullptr, nullptr, 1);
  X509* server = pki_detail::make_cert(server_key, "127.0.0.1", ca, ca_key, 2);
  TestPki pki{pki_detail::to_pem(ca), pki_detail::to_pem(server), pki_detail::key_pem(server_key)};
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(ca_key);
  return pki;
}

}  // namespace torvi::test_support
