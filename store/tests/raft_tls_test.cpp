// The mesh TLS settings: PEM reading, the two configurations with their error prefixes, server
// names, and what the configurations negotiate (handshakes in memory, no sockets).
#include "ruvel/raft/raft_tls.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "testing/certs.h"
#include "testing/tls_pair.h"

namespace ruvel::raft {
namespace {

using quorv::testing::Issued;
using quorv::testing::KeyKind;
using quorv::testing::TestCa;

const TestCa& mesh_ca() {
  static const TestCa ca("mesh CA");
  return ca;
}
const Issued& node_leaf() {
  static const Issued leaf = mesh_ca().issue("node 1", {"node1.mesh", "127.0.0.1"});
  return leaf;
}

RaftTls settings(std::string ca, std::string chain, std::string key,
                 std::string name = "node2.mesh") {
  return RaftTls::make(std::move(ca), std::move(chain), std::move(key),
                       [name](std::uint64_t) { return name; });
}

constexpr std::string_view kMalformed =
    "-----BEGIN CERTIFICATE-----\n!!!! not base64 !!!!\n-----END CERTIFICATE-----\n";
constexpr std::string_view kNotACert =
    "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n";

TEST(RaftTlsSettings, ErrorPrefixesOfBothBuilders) {
  const Issued& leaf = node_leaf();
  const Issued other = mesh_ca().issue("node 9", {"node9.mesh"});
  const std::string ca = mesh_ca().cert_pem();
  struct Case {
    const char* name;
    std::string ca, chain, key, server_name;
    std::string server;  // expected error text or its prefix (ends with ": "); empty: success
    std::string client;
  };
  const Case cases[] = {
      {"valid", ca, leaf.cert_pem, leaf.key_pem, "node2.mesh", "", ""},
      {"CA without certificates", "no sections here\n", leaf.cert_pem, leaf.key_pem, "node2.mesh",
       "client verifier: no root trust anchors were provided", ""},
      {"CA malformed", ca + std::string(kMalformed), leaf.cert_pem, leaf.key_pem, "node2.mesh",
       "cert chain PEM: ", "cert chain PEM: "},
      {"CA not a certificate", std::string(kNotACert), leaf.cert_pem, leaf.key_pem, "node2.mesh",
       "mesh CA: ", "mesh CA: "},
      {"chain malformed", ca, std::string(kMalformed), leaf.key_pem, "node2.mesh",
       "cert chain PEM: ", "cert chain PEM: "},
      {"key malformed", ca, leaf.cert_pem,
       "-----BEGIN PRIVATE KEY-----\n@@@\n-----END PRIVATE KEY-----\n", "node2.mesh",
       "private key PEM: ", "private key PEM: "},
      {"key text with only certificates", ca, leaf.cert_pem, leaf.cert_pem, "node2.mesh",
       "private key PEM: no private key", "private key PEM: no private key"},
      {"empty chain", ca, "", leaf.key_pem, "node2.mesh", "mesh leaf: ", "mesh leaf: "},
      {"key of another leaf", ca, leaf.cert_pem, other.key_pem, "node2.mesh", "mesh leaf: ",
       "mesh leaf: "},
      {"leaf not a certificate", ca, std::string(kNotACert), leaf.key_pem, "node2.mesh",
       "mesh leaf: ", "mesh leaf: "},
      {"empty server name", ca, leaf.cert_pem, leaf.key_pem, "", "",
       "server name for 7: invalid dns name"},
  };
  auto check = [](const char* name, const std::string& want, const auto& got) {
    if (want.empty()) {
      EXPECT_TRUE(got) << name << ": " << got.error();
    } else if (!got) {
      if (want.ends_with(": ")) {
        EXPECT_TRUE(got.error().starts_with(want)) << name << ": " << got.error();
        EXPECT_GT(got.error().size(), want.size()) << name;
      } else {
        EXPECT_EQ(got.error(), want) << name;
      }
    } else {
      ADD_FAILURE() << name << ": built, expected " << want;
    }
  };
  for (const auto& c : cases) {
    const RaftTls tls = settings(c.ca, c.chain, c.key, c.server_name);
    check(c.name, c.server, tls.server_acceptor_config());
    check(c.name, c.client, tls.client_connector_config(7));
  }
}

TEST(RaftTlsSettings, ReadsKeysInEveryForm) {
  const Issued rsa1 = mesh_ca().issue("rsa", {"rsa.mesh"}, KeyKind::Rsa, quorv::testing::KeyForm::Traditional);
  const Issued ec1 = mesh_ca().issue("ec", {"ec.mesh"}, KeyKind::Ec, quorv::testing::KeyForm::Traditional);
  const Issued ed = mesh_ca().issue("ed", {"ed.mesh"}, KeyKind::Ed25519, quorv::testing::KeyForm::Pkcs8);
  const Issued& ec8 = node_leaf();
  struct Case {
    const char* name;
    const Issued* leaf;
    std::string key_text;
    KeyForm form;
  };
  const Case cases[] = {
      {"PKCS#1", &rsa1, rsa1.key_pem, KeyForm::Pkcs1},
      {"SEC1", &ec1, ec1.key_pem, KeyForm::Sec1},
      {"PKCS#8 Ed25519", &ed, ed.key_pem, KeyForm::Pkcs8},
      {"certificate before the key", &ec8, ec8.cert_pem + ec8.key_pem, KeyForm::Pkcs8},
      {"first of two keys", &ec8, ec8.key_pem + rsa1.key_pem, KeyForm::Pkcs8},
  };
  for (const auto& c : cases) {
    auto key = key_from_pem(c.key_text);
    ASSERT_TRUE(key) << c.name << ": " << key.error();
    EXPECT_EQ(key->form, c.form) << c.name;
    auto server =
        settings(mesh_ca().cert_pem(), c.leaf->cert_pem, c.key_text).server_acceptor_config();
    EXPECT_TRUE(server) << c.name << ": " << server.error();
  }
  // A chain keeps its order and skips what is not a certificate.
  const TestCa mid = mesh_ca().intermediate("mesh intermediate");
  const Issued deep = mid.issue("deep", {"deep.mesh"});
  auto chain = certs_from_pem("junk\n" + deep.cert_pem + deep.key_pem);
  ASSERT_TRUE(chain) << chain.error();
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ(as_chars(chain->front()), deep.cert_der);
  EXPECT_TRUE(certs_from_pem("")->empty());
}

TEST(RaftTlsSettings, ServerNames) {
  using Kind = TlsServerName::Kind;
  struct Case {
    const char* text;
    std::optional<Kind> kind;  // none: "invalid dns name"
  };
  const Case cases[] = {
      {"node2.mesh", Kind::Dns}, {"localhost", Kind::Dns},   {"a_b.mesh.", Kind::Dns},
      {"10.1.2.3", Kind::Ip},    {"::1", Kind::Ip},          {"fd00::7", Kind::Ip},
      {"", std::nullopt},        {"bad name", std::nullopt}, {"a..b", std::nullopt},
      {"-a.mesh", std::nullopt}, {"10.1.2", std::nullopt},   {"node:7", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_server_name(c.text);
    if (!c.kind) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), "invalid dns name");
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->kind, *c.kind) << c.text;
      EXPECT_EQ(got->name, c.text);
    }
  }
}

// A client and a server of the two configurations joined in memory; the client expects the
// server's certificate to carry `host`.
struct Handshake : quorv::testing::TlsPair {
  Handshake(const TlsConfig& client_cfg, const TlsConfig& server_cfg, const char* host)
      : TlsPair(client_cfg->native_handle(), server_cfg->native_handle()) {
    SSL_set1_host(client(), host);
  }
  bool run() { return handshake(); }
  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(server(), &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }
};

TEST(RaftTlsSettings, ServerSpeaksOnlyH2AndRequiresAMeshClient) {
  const Issued& leaf = node_leaf();
  const RaftTls tls = settings(mesh_ca().cert_pem(), leaf.cert_pem, leaf.key_pem);
  const TlsConfig server = *tls.server_acceptor_config();
  const TlsConfig client = tls.client_connector_config(2)->config;
  {
    Handshake h(client, server, "node1.mesh");
    ASSERT_TRUE(h.run());
    EXPECT_EQ(h.alpn(), "") << "the client offers no ALPN";
    EXPECT_EQ(SSL_version(h.client()), TLS1_3_VERSION);
  }
  struct Offer {
    const char* name;
    std::string wire;  // the client's ALPN list
    bool ok;
    const char* selected;
  };
  const Offer offers[] = {
      {"h2 among others", std::string("\x08http/1.1\x02h2", 12), true, "h2"},
      {"only http/1.1", std::string("\x08http/1.1", 9), false, ""},
  };
  for (const auto& o : offers) {
    Handshake h(client, server, "node1.mesh");
    SSL_set_alpn_protos(h.client(), reinterpret_cast<const unsigned char*>(o.wire.data()),
                        static_cast<unsigned>(o.wire.size()));
    EXPECT_EQ(h.run(), o.ok) << o.name;
    if (o.ok) {
      EXPECT_EQ(h.alpn(), o.selected) << o.name;
    }
  }
  // The peer's certificate must carry the name the client asked for.
  EXPECT_FALSE(Handshake(client, server, "node7.mesh").run());
  // A client of another CA, or with no certificate at all, is refused.
  const TestCa foreign("foreign CA");
  const Issued stranger = foreign.issue("stranger", {"node1.mesh"});
  const TlsConfig foreign_client =
      settings(mesh_ca().cert_pem(), stranger.cert_pem, stranger.key_pem)
          .client_connector_config(2)
          ->config;
  EXPECT_FALSE(Handshake(foreign_client, server, "node1.mesh").run());
  auto bare = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  EXPECT_FALSE(Handshake(bare, server, "node1.mesh").run());
  // A client whose CA text held no certificate trusts nobody.
  const TlsConfig trusting_none =
      settings("", leaf.cert_pem, leaf.key_pem).client_connector_config(2)->config;
  EXPECT_FALSE(Handshake(trusting_none, server, "node1.mesh").run());
}

}  // namespace
}  // namespace ruvel::raft
