/*
 * Builds short-lived certificate chains for TLS tests: a self-signed root, intermediates below it,
 * and leaf certificates with their private keys. Roots, intermediates and leaves go through one
 * builder, which takes the signer's certificate and key; a null issuer makes the certificate sign
 * itself. An issued chain starts at the leaf and leaves the root out, since a verifier holds that
 * as its trust anchor. A failed check aborts the process instead of returning an error.
 */
#include "testing/certs.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "base/openssl_ptr.h"

namespace quorv::testing {

namespace {

using Key = ossl::KeyPtr;
using Cert = ossl::X509Ptr;
using Bio = ossl::BioPtr;

// OpenSSL failing to make a key or certificate leaves a test nothing to test.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "test CA: %s failed\n", what);
  std::abort();
}

Key make_key(KeyKind kind) {
  EVP_PKEY* k = nullptr;
  switch (kind) {
    case KeyKind::Ec: k = EVP_EC_gen("P-256"); break;
    case KeyKind::Rsa: k = EVP_RSA_gen(2048); break;
    case KeyKind::Ed25519: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
  }
  check(k != nullptr, "key generation");
  return Key(k);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The memory BIO still owns this buffer, so the text is copied out before the caller frees the
  // BIO.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  return bio_text(bio.get());
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // With issuer and subject in the context, "hash" is computed from the subject's public key and
  // "keyid:always" takes the issuer's key identifier. cert must therefore already hold its key
  // when this runs.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the original is still ours to free.
  X509_EXTENSION_free(ext);
}

Cert make_cert(std::string_view cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               const std::vector<std::string>& names, bool expired = false) {
  static std::atomic<long> serial{1};
  Cert cert(X509_new());
  // X.509 counts versions from zero: 2 means v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Starting an hour back tolerates small clock differences. An expired certificate runs from two
  // days ago to one hour ago, so its dates are in order but past.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -2 * 24 * 3600 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -3600 : 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(std::string(cn).c_str()), -1,
                             -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
    std::string san;
    for (const auto& n : names) {
      boost::system::error_code ec;
      boost::asio::ip::make_address(n, ec);
      if (!san.empty()) san += ",";
      san += (ec ? "DNS:" : "IP:") + n;
    }
    if (!san.empty()) add_ext(cert.get(), signer, NID_subject_alt_name, san);
  }
  // Ed25519 does its own hashing and OpenSSL wants a null digest for it. The choice follows the
  // signer's key, not the key being certified.
  const EVP_MD* md = EVP_PKEY_get_id(issuer_key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  // Signing comes last because the signature covers the fields and extensions set above. X509_sign
  // returns the signature's length, hence the test for a positive value.
  check(X509_sign(cert.get(), issuer_key, md) > 0, "signing");
  return cert;
}

}  // namespace

struct TestCa::State {
  Key key;
  Cert cert;
  std::string pem;
  std::string chain_pem;  // intermediates between this CA and the root, this one first
};

TestCa::TestCa(std::string_view common_name) : state_(std::make_unique<State>()) {
  state_->key = make_key(KeyKind::Ec);
  state_->cert = make_cert(common_name, state_->key.get(), nullptr, state_->key.get(), true, {});
  state_->pem = testing::cert_pem(state_->cert.get());
}

TestCa::TestCa(std::unique_ptr<State> state) : state_(std::move(state)) {}
TestCa::~TestCa() = default;
TestCa::TestCa(TestCa&&) noexcept = default;
TestCa& TestCa::operator=(TestCa&&) noexcept = default;

const std::string& TestCa::cert_pem() const { return state_->pem; }

TestCa TestCa::intermediate(std::string_view common_name) const {
  auto s = std::make_unique<State>();
  s->key = make_key(KeyKind::Ec);
  s->cert = make_cert(common_name, s->key.get(), state_->cert.get(), state_->key.get(), true, {});
  s->pem = testing::cert_pem(s->cert.get());
  // A root's chain_pem is empty, so intermediate A gets just A, and B made from A gets B followed
  // by A. The new CA keeps no link to its parent and may outlive it.
  s->chain_pem = s->pem + state_->chain_pem;
  return TestCa(std::move(s));
}

namespace {

Issued issued(const TestCa::State& ca, std::string_view common_name,
              const std::vector<std::string>& names, KeyKind kind, KeyForm form, bool expired) {
  Key key = make_key(kind);
  Cert cert = make_cert(common_name, key.get(), ca.cert.get(), ca.key.get(), false, names, expired);
  Issued out;
  out.cert_pem = testing::cert_pem(cert.get()) + ca.chain_pem;
  Bio bio(BIO_new(BIO_s_mem()));
  // Ed25519 has no traditional encoding, so it is written as PKCS#8 whichever form was asked for.
  const bool ok = form == KeyForm::Pkcs8 || kind == KeyKind::Ed25519
                      ? PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0,
                                                 nullptr, nullptr) == 1
                      : PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr,
                                                             nullptr, 0, nullptr, nullptr) == 1;
  check(ok, "key PEM");
  out.key_pem = bio_text(bio.get());
  unsigned char* der = nullptr;
  // A null der makes i2d_X509 allocate the output, which OPENSSL_free must release.
  const int n = i2d_X509(cert.get(), &der);
  check(n > 0, "certificate DER");
  out.cert_der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace

Issued TestCa::issue(std::string_view common_name, const std::vector<std::string>& names,
                     KeyKind kind, KeyForm form) const {
  return issued(*state_, common_name, names, kind, form, false);
}

Issued TestCa::issue_expired(std::string_view common_name,
                             const std::vector<std::string>& names) const {
  return issued(*state_, common_name, names, KeyKind::Ec, KeyForm::Pkcs8, true);
}

}  // namespace quorv::testing
