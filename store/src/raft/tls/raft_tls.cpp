/*
 * Builds the mutually authenticated TLS contexts of a raft node from PEM text. The PEM readers
 * turn text into DER sections, the parse helpers turn DER into OpenSSL objects, and add_roots and
 * install_leaf load those into a context. RaftTls holds the inputs, and its two config methods run
 * these steps for the accepting and the connecting side, which also gets the checked name of its
 * target. Failures come back as text with a prefix for the failing part, and OpenSSL's own reason
 * is drained from its error queue so that it cannot leak into a later message.
 */
#include "ruvel/raft/raft_tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ip/address.hpp>

#include "base/openssl_ptr.h"

namespace ruvel::raft {

namespace ssl = boost::asio::ssl;

namespace {

// Buffers from PEM_read_bio belong to OpenSSL's allocator, so unique_ptr must release them through
// it rather than with delete.
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using quorv::ossl::BioPtr;
using quorv::ossl::KeyPtr;
using quorv::ossl::X509Ptr;

// The reason of OpenSSL's most recent error (or `fallback`); empties the error queue.
std::string openssl_reason(std::string_view fallback) {
  // ERR_get_error hands out the oldest entry first, so the last nonzero code of the loop is the
  // newest. Zero means that the queue was empty.
  unsigned long last = 0;
  while (const unsigned long e = ERR_get_error()) last = e;
  if (last != 0) {
    // The lookup gives null for a code without a registered text. The fallback then serves, as it
    // does for an empty queue.
    if (const char* reason = ERR_reason_error_string(last)) return reason;
  }
  return std::string(fallback);
}

struct PemSection {
  std::string name;
  Bytes der;
};

// Reads sections in order until `take` returns true or the text ends. A malformed section is
// the error (OpenSSL's reason); text outside sections is skipped.
template <class Take>
std::expected<void, std::string> read_pem(std::string_view text, Take take) {
  // Errors left on this thread by earlier calls would otherwise mix with those that decide below
  // how the reading ended.
  ERR_clear_error();
  // The BIO reads `text` in place without a copy, so the text must stay alive until the loop is
  // done.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::unexpected(openssl_reason("out of memory"));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long e = ERR_peek_last_error();
      // PEM_read_bio has no separate end signal: running out of text shows up as "no start line".
      // That is the normal end, also for a text without any section, and the error is cleared so
      // that no later call reports it.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return {};
      }
      return std::unexpected(openssl_reason("malformed PEM section"));
    }
    // The three buffers get owners before the copy below, so an allocation that throws there does
    // not leak them.
    std::unique_ptr<char, OpenSslFree> n(name);
    std::unique_ptr<char, OpenSslFree> h(header);
    std::unique_ptr<unsigned char, OpenSslFree> d(data);
    PemSection s{name, Bytes(data, data + len)};
    // Stopping early leaves the rest of the text unread, so a malformed section after the wanted
    // one goes unnoticed.
    if (take(std::move(s))) return {};
  }
}

std::expected<X509Ptr, std::string> parse_cert(const Bytes& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves `p` past the bytes it used. The comparison refuses DER with extra bytes after a
  // well-formed certificate.
  if (!cert || p != der.data() + der.size())
    return std::unexpected(openssl_reason("not a valid X.509 certificate"));
  return cert;
}

// The form, which key_from_pem takes from the PEM label, chooses the decoder, since the PKCS#1 and
// SEC1 encodings do not name their own algorithm.
std::expected<KeyPtr, std::string> parse_key(const PemKey& key) {
  const unsigned char* p = key.der.data();
  const long n = static_cast<long>(key.der.size());
  EVP_PKEY* k = nullptr;
  switch (key.form) {
    case KeyForm::Pkcs1: k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n); break;
    case KeyForm::Sec1: k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, n); break;
    case KeyForm::Pkcs8: {
      // PKCS#8 wraps the key together with its algorithm, so it takes two steps: unwrap, then
      // convert. The converted key is independent of the wrapper, which is freed whether or not
      // the conversion worked.
      PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, n);
      if (info) {
        k = EVP_PKCS82PKEY(info);
        PKCS8_PRIV_KEY_INFO_free(info);
      }
      break;
    }
  }
  if (!k) return std::unexpected(openssl_reason("unusable private key"));
  return KeyPtr(k);
}

// The CA certificates as the only trust anchors of `ctx`; how many there are.
std::expected<std::size_t, std::string> add_roots(SSL_CTX* ctx, std::string_view ca_pem) {
  auto certs = certs_from_pem(ca_pem);
  if (!certs) return std::unexpected(certs.error());
  // The store is borrowed from the context and must not be freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const Bytes& der : *certs) {
    auto cert = parse_cert(der);
    if (!cert) return std::unexpected("mesh CA: " + cert.error());
    // The store takes its own reference, so `cert` may release its one at the end of each round.
    if (X509_STORE_add_cert(store, cert->get()) != 1)
      return std::unexpected("mesh CA: " + openssl_reason("certificate not accepted"));
  }
  // Zero is no error here, as PEM text without certificates parses cleanly. Whoever needs an
  // anchor has to look at the count.
  return certs->size();
}

// This node's chain and key as the context's one certificate.
std::expected<void, std::string> install_leaf(SSL_CTX* ctx, const RaftTls& tls) {
  // Both PEM texts are read before the context is touched.
  auto chain = certs_from_pem(*tls.cert_chain_pem);
  if (!chain) return std::unexpected(chain.error());
  auto key_pem = key_from_pem(*tls.key_pem);
  if (!key_pem) return std::unexpected(key_pem.error());
  if (chain->empty()) return std::unexpected(std::string("mesh leaf: empty certificate chain"));
  // Order in the PEM text matters: the first certificate must be the node's own, and those after
  // it are sent as its chain in the order given.
  auto leaf = parse_cert(chain->front());
  if (!leaf) return std::unexpected("mesh leaf: " + leaf.error());
  if (SSL_CTX_use_certificate(ctx, leaf->get()) != 1)
    return std::unexpected("mesh leaf: " + openssl_reason("certificate not usable"));
  for (std::size_t i = 1; i < chain->size(); ++i) {
    auto cert = parse_cert((*chain)[i]);
    if (!cert) return std::unexpected("mesh leaf: " + cert.error());
    // The add1 form takes its own reference. With the add0 form the context would take over this
    // one, and `cert` would free it a second time.
    if (SSL_CTX_add1_chain_cert(ctx, cert->get()) != 1)
      return std::unexpected("mesh leaf: " + openssl_reason("chain certificate not usable"));
  }
  auto key = parse_key(*key_pem);
  if (!key) return std::unexpected("mesh leaf: " + key.error());
  // The certificate has to be in place by now, because the check compares the public half of the
  // key with it. A key of another certificate thus fails at setup and not in the first handshake.
  if (SSL_CTX_use_PrivateKey(ctx, key->get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return std::unexpected("mesh leaf: " + openssl_reason("private key does not match the leaf"));
  return {};
}

// ALPN on the listener: "h2" or nothing; a client that offers only other protocols is refused.
int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
              unsigned inlen, void*) {
  // ALPN wire form is a length byte and then the name, here 2 and "h2". The array is static
  // because the chosen pointer may point into it after the callback returns.
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* chosen = nullptr;
  // The result must be tested: without an overlap OpenSSL still fills `chosen`, with a protocol
  // that was not agreed on.
  if (SSL_select_next_proto(&chosen, outlen, kH2, sizeof kH2, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

bool valid_dns_name(std::string_view name) {
  // One trailing dot, the DNS root, is accepted and does not count towards the 253 characters.
  // "a.." still fails, because its remaining "a." ends in an empty label.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool all_digits = true;
  std::size_t start = 0;
  // With `<=` the empty label after a final dot gets its turn and is refused. For "a" the start
  // moves from 0 to 2, past the size of 1, and the loop ends.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    all_digits = true;
    for (const char c : label) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && c != '-' && c != '_') return false;
      if (c < '0' || c > '9') all_digits = false;
    }
    start = end + 1;
  }
  // A last label of digits only is a mistyped address, not a name.
  return !all_digits;
}

}  // namespace

// Tries the text as an address before it tries it as a name, and returns the address in its
// normalized spelling, so "0:0:0:0:0:0:0:1" becomes "::1".
std::expected<TlsServerName, std::string> parse_server_name(std::string_view text) {
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(std::string(text), ec);
  // An address with a zone, such as "fe80::1%eth0", is not taken as an IP. It falls to the name
  // check, which refuses it for its ':' and '%'.
  if (!ec && text.find('%') == std::string_view::npos)
    return TlsServerName{TlsServerName::Kind::Ip, ip.to_string()};
  if (!valid_dns_name(text)) return std::unexpected(std::string("invalid dns name"));
  return TlsServerName{TlsServerName::Kind::Dns, std::string(text)};
}

// Collects the DER of the certificates in text order. Sections with other labels, such as a key in
// the same file, are passed over, and a text without certificates gives an empty vector rather
// than an error.
std::expected<std::vector<Bytes>, std::string> certs_from_pem(std::string_view pem) {
  std::vector<Bytes> out;
  auto read = read_pem(pem, [&](PemSection s) {
    if (s.name == "CERTIFICATE" || s.name == "X509 CERTIFICATE") out.push_back(std::move(s.der));
    // Reading goes on to the end, so one malformed section anywhere fails the whole text.
    return false;
  });
  if (!read) return std::unexpected("cert chain PEM: " + read.error());
  return out;
}

// Takes the first private key in the text and notes its encoding for parse_key. Sections before it
// with other labels are skipped.
std::expected<PemKey, std::string> key_from_pem(std::string_view pem) {
  std::optional<PemKey> key;
  auto read = read_pem(pem, [&](PemSection s) {
    if (s.name == "RSA PRIVATE KEY") key = PemKey{KeyForm::Pkcs1, std::move(s.der)};
    if (s.name == "EC PRIVATE KEY") key = PemKey{KeyForm::Sec1, std::move(s.der)};
    if (s.name == "PRIVATE KEY") key = PemKey{KeyForm::Pkcs8, std::move(s.der)};
    return key.has_value();
  });
  if (!read) return std::unexpected("private key PEM: " + read.error());
  if (!key) return std::unexpected(std::string("private key PEM: no private key"));
  return std::move(*key);
}

RaftTls RaftTls::make(std::string ca_pem, std::string cert_chain_pem, std::string key_pem,
                      ServerNameFn server_name, AuthorizerFn authorizer) {
  RaftTls tls;
  // The texts and functions sit behind pointers to const, so they can be shared without copying
  // key material.
  tls.ca_pem = std::make_shared<const std::string>(std::move(ca_pem));
  tls.cert_chain_pem = std::make_shared<const std::string>(std::move(cert_chain_pem));
  tls.key_pem = std::make_shared<const std::string>(std::move(key_pem));
  tls.server_name = std::make_shared<const ServerNameFn>(std::move(server_name));
  // An empty function is not wrapped, so a pointer set here leads to something callable.
  if (authorizer) tls.authorizer = std::make_shared<const AuthorizerFn>(std::move(authorizer));
  return tls;
}

std::expected<TlsConfig, std::string> RaftTls::server_acceptor_config() const {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  auto roots = add_roots(c, *ca_pem);
  if (!roots) return std::unexpected(roots.error());
  // Without an anchor no client certificate could be verified, so this fails at setup instead of
  // refusing each connection later.
  if (*roots == 0)
    return std::unexpected(std::string("client verifier: no root trust anchors were provided"));
  // On a server, SSL_VERIFY_PEER alone only asks for a certificate. The second flag ends the
  // handshake when the client sends none.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1)
    return std::unexpected("client verifier: " + openssl_reason("protocol versions not available"));
  if (auto leaf = install_leaf(c, *this); !leaf) return std::unexpected(leaf.error());
  SSL_CTX_set_alpn_select_cb(c, &select_h2, nullptr);
  return ctx;
}

// The result is for one target, since the expected server name is worked out from the node id here
// and returned next to the context, which does not carry it.
std::expected<ClientTlsConfig, std::string> RaftTls::client_connector_config(
    std::uint64_t target) const {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* c = ctx->native_handle();
  if (auto roots = add_roots(c, *ca_pem); !roots) return std::unexpected(roots.error());
  // The flag about a missing peer certificate has no effect on a client, so SSL_VERIFY_PEER is
  // enough here.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1)
    return std::unexpected("mesh leaf: " + openssl_reason("protocol versions not available"));
  if (auto leaf = install_leaf(c, *this); !leaf) return std::unexpected(leaf.error());
  auto name = parse_server_name((*server_name)(target));
  if (!name)
    return std::unexpected("server name for " + std::to_string(target) + ": " + name.error());
  return ClientTlsConfig{std::move(ctx), std::move(*name)};
}

}  // namespace ruvel::raft
