// The handshake log on real handshakes, run in memory between two OpenSSL endpoints.
#include "tlslog/tlslog.h"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "base/log.h"
#include "base/openssl_ptr.h"
#include "testing/certs.h"
#include "testing/tls_pair.h"

namespace quorv::tlslog {
namespace {

// SSL_CTX_free drops one reference, so a context lives on for as long as an SSL made from it still
// holds its own.
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;

// A server with a certificate of a test CA and a client that trusts nothing and checks
// nothing, joined in memory.
struct Pair {
  Ctx server_ctx{SSL_CTX_new(TLS_server_method())};
  Ctx client_ctx{SSL_CTX_new(TLS_client_method())};
  // Optional because it can be built only once both contexts are set up. It is declared after
  // them, so it is also destroyed before them.
  std::optional<testing::TlsPair> pair;

  // The version limit and the groups are set on the client alone. That is enough, since a
  // handshake can settle only on what both sides support: a client capped at TLS 1.2 brings the
  // server down to it.
  explicit Pair(int max_version = TLS1_3_VERSION, const char* groups = nullptr) {
    testing::TestCa ca("tlslog test CA");
    auto leaf = ca.issue("server", {"server.test"});
    // The BIO reads straight from the PEM text without copying it, so leaf must outlive it.
    // Declared earlier, leaf is destroyed later.
    ossl::BioPtr cb(BIO_new_mem_buf(leaf.cert_pem.data(), static_cast<int>(leaf.cert_pem.size())));
    ossl::X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    ossl::BioPtr kb(BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size())));
    ossl::KeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    // The context takes its own references to the certificate and the key, so the local owners may
    // release theirs when the constructor ends.
    SSL_CTX_use_certificate(server_ctx.get(), cert.get());
    SSL_CTX_use_PrivateKey(server_ctx.get(), key.get());
    SSL_CTX_set_max_proto_version(client_ctx.get(), max_version);
    if (groups) SSL_CTX_set1_groups_list(client_ctx.get(), groups);
    // An SSL copies its settings from the context when it is created, so this must come after all
    // the calls above.
    pair.emplace(client_ctx.get(), server_ctx.get());
  }
  SSL* client() const { return pair->client(); }
  SSL* server() const { return pair->server(); }
  bool handshake() { return pair->handshake(); }
};

TEST(TlsLog, PostQuantumFlagOnGroupNames) {
  // The flag asks only for the text "MLKEM", so the plain "MLKEM768" counts even with no classical
  // curve in its name.
  const std::pair<const char*, bool> cases[] = {
      {"X25519MLKEM768", true}, {"secp256r1MLKEM768", true}, {"MLKEM768", true},
      {"MLKEM", true},          {"x25519mlkem768", false},   {"X25519", false},
      {"MLKE", false},          {"", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_pq_hybrid(name), want) << name;
}

TEST(TlsLog, NamesOfOpenSslIds) {
  EXPECT_EQ(version_name(TLS1_3_VERSION), "TLSv1_3");
  EXPECT_EQ(version_name(TLS1_2_VERSION), "TLSv1_2");
  EXPECT_EQ(version_name(0x10000), std::nullopt);  // TLS_ANY_VERSION: nothing negotiated
  // 0x1301 >> 8 is 0x13, so "TLS_" is replaced by "TLS13_". For 0xC02F the high byte is 0xC0 and
  // the name stays as it is.
  EXPECT_EQ(suite_name(0x1301, "TLS_AES_128_GCM_SHA256"), "TLS13_AES_128_GCM_SHA256");
  EXPECT_EQ(suite_name(0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"),
            "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
  EXPECT_EQ(group_name(NID_X25519), "X25519");
  EXPECT_EQ(group_name(NID_X9_62_prime256v1), "secp256r1");
  EXPECT_EQ(group_name(NID_secp384r1), "secp384r1");
  // The flag bit sends the lookup to the table of IANA ids, and the low 16 bits, 0x11EC, pick the
  // entry.
  EXPECT_EQ(group_name(TLSEXT_nid_unknown | 0x11EC), "X25519MLKEM768");
  EXPECT_EQ(group_name(TLSEXT_nid_unknown | 0x0201), "MLKEM768");
  EXPECT_EQ(group_name(0), std::nullopt);
}

TEST(TlsLog, LogsATls13HandshakeOnBothSides) {
  Pair p;
  ASSERT_TRUE(p.handshake());
  log::Capture cap;
  log_handshake("raft-mesh", "client", p.client());
  // Events are expected in call order, which is why index 0 below is the client.
  log_handshake("raft-mesh", "server", p.server());
  const auto events = cap.find("TLS handshake negotiated");
  ASSERT_EQ(events.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& e = events[i];
    EXPECT_EQ(e.level, log::Level::info);
    EXPECT_EQ(e.target, "quorv_tls");
    std::vector<std::string> keys;
    for (const auto& [k, v] : e.fields) keys.push_back(k);
    // Comparing whole vectors fixes the order of the fields too, and fails on an added one.
    EXPECT_EQ(keys, (std::vector<std::string>{"purpose", "role", "version", "suite", "kx_group",
                                              "pq_hybrid"}));
    EXPECT_EQ(e.field("purpose"), "raft-mesh");
    EXPECT_EQ(e.field("role"), i == 0 ? "client" : "server");
    EXPECT_EQ(e.field("version"), "TLSv1_3");
    // Only the prefix is checked, since the exact suite depends on what the two endpoints prefer.
    EXPECT_TRUE(e.field("suite")->starts_with("TLS13_")) << *e.field("suite");
    EXPECT_EQ(e.field("kx_group"), "X25519");
    EXPECT_EQ(e.field("pq_hybrid"), "false");
  }
}

TEST(TlsLog, Tls12WithP256) {
  // "P-256" is the name OpenSSL takes in a group list, while the log reports the same curve as
  // "secp256r1".
  Pair p(TLS1_2_VERSION, "P-256");
  ASSERT_TRUE(p.handshake());
  const auto got = params(p.server());
  EXPECT_EQ(got.version, "TLSv1_2");
  EXPECT_EQ(got.suite, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384");
  EXPECT_EQ(got.group, "secp256r1");
  EXPECT_EQ(got.pq_hybrid, false);
}

TEST(TlsLog, NothingNegotiatedBeforeTheHandshake) {
  Pair p;
  // With no session and no cipher yet, params leaves every field absent. The flag is absent too,
  // not false, because there is no group to judge.
  const auto got = params(p.client());
  EXPECT_EQ(got.version, std::nullopt);
  EXPECT_EQ(got.suite, std::nullopt);
  EXPECT_EQ(got.group, std::nullopt);
  EXPECT_EQ(got.pq_hybrid, std::nullopt);
  log::Capture cap;
  // The role "server" goes with the client's handle on purpose: purpose and role are logged as
  // passed, not read from the connection.
  log_handshake("other", "server", p.client());
  const auto events = cap.find("TLS handshake negotiated");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("purpose"), "other");
  EXPECT_EQ(events[0].field("version"), "-");
  EXPECT_EQ(events[0].field("suite"), "-");
  EXPECT_EQ(events[0].field("kx_group"), "-");
  // In the log an absent flag looks the same as a classical group; the "-" in kx_group tells them
  // apart.
  EXPECT_EQ(events[0].field("pq_hybrid"), "false");
}

}  // namespace
}  // namespace quorv::tlslog
