// A certificate authority made on the spot, and leaf certificates it signs, as PEM texts.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace quorv::proxy::test {

// Builds a throwaway certificate chain in memory. The constructor generates a P-256 key and signs
// its own root with it; each issue() call makes a fresh key and a leaf signed by that root. Both
// go through make(), which shares the root key and a serial counter, and results leave as PEM text
// through memory BIOs. The unique_ptr deleters free the OpenSSL objects, also when a step throws.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

struct Pem {
  std::string cert;
  std::string key;
};

class TestCa {
 public:
  explicit TestCa(const std::string& name = "quorv test CA") : key_(EVP_EC_gen("P-256")) {
    // A null issuer makes the root its own signer. make() uses key_ and serial_, so it runs in the
    // body, once both are initialised.
    cert_ = make(name, "critical,CA:TRUE", nullptr, key_.get(), nullptr);
  }

  std::string pem() const { return cert_pem(cert_.get()); }

  // A server certificate with `san` such as "DNS:localhost,IP:127.0.0.1".
  Pem issue(const std::string& cn, const std::string& san) const {
    Key key(EVP_EC_gen("P-256"));
    Cert cert = make(cn, "critical,CA:FALSE", san.c_str(), key.get(), cert_.get());
    return Pem{cert_pem(cert.get()), key_pem(key.get())};
  }

 private:
  Cert make(const std::string& cn, const char* constraints, const char* san, EVP_PKEY* subject_key,
            X509* issuer) const {
    Cert cert(X509_new());
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    // The root gets serial 1, the first leaf 2.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial_);
    // Valid from an hour ago, to tolerate clock differences, until a day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), subject_key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    // The subject must be set by now, because a root copies its own.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
    add_ext(cert.get(), &ctx, NID_basic_constraints, constraints);
    if (san) add_ext(cert.get(), &ctx, NID_subject_alt_name, san);
    // Signing comes last because the signature covers every field above.
    if (!X509_sign(cert.get(), key_.get(), EVP_sha256())) throw std::runtime_error("X509_sign");
    return cert;
  }

  static void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (!ext) throw std::runtime_error("X509V3_EXT_conf_nid");
    // This adds a copy at the end, so ext must still be freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  static std::string drain(BIO* bio) {
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied before the caller frees it.
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
  }
  static std::string cert_pem(X509* cert) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    return drain(bio.get());
  }
  static std::string key_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // With no cipher given, the key is written unencrypted.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return drain(bio.get());
  }

  Key key_;
  Cert cert_;
  // Mutable so that the const issue() can advance it.
  mutable long serial_ = 0;
};

}  // namespace quorv::proxy::test
