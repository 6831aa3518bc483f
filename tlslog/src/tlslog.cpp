#include "tlslog/tlslog.h"

#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <fmt/format.h>

#include "base/log.h"

namespace quorv::tlslog {

namespace {

struct NidName {
  int nid;
  std::string_view name;
};

// OpenSSL 3.0 spells these "x25519" and "prime256v1"; the standard names are wanted.
constexpr NidName kGroupsByNid[] = {
    {NID_X25519, "X25519"},          {NID_X448, "X448"},
    {NID_X9_62_prime256v1, "secp256r1"}, {NID_secp384r1, "secp384r1"},
    {NID_secp521r1, "secp521r1"},    {NID_ffdhe2048, "ffdhe2048"},
    {NID_ffdhe3072, "ffdhe3072"},    {NID_ffdhe4096, "ffdhe4096"},
    {NID_ffdhe6144, "ffdhe6144"},    {NID_ffdhe8192, "ffdhe8192"},
    {NID_brainpoolP256r1, "brainpoolP256r1"}, {NID_brainpoolP384r1, "brainpoolP384r1"},
    {NID_brainpoolP512r1, "brainpoolP512r1"},
};

struct IdName {
  unsigned id;
  std::string_view name;
};

// Groups OpenSSL 3.0 has no NID for (a provider may still offer them): by IANA id.
constexpr IdName kGroupsById[] = {
    {0x0200, "MLKEM512"},
    {0x0201, "MLKEM768"},
    {0x0202, "MLKEM1024"},
    {0x11EB, "secp256r1MLKEM768"},
    {0x11EC, "X25519MLKEM768"},
    {0x11ED, "secp384r1MLKEM1024"},
};

}  // namespace

bool is_pq_hybrid(std::string_view group) { return group.find("MLKEM") != std::string_view::npos; }

std::optional<std::string> version_name(int version) {
  switch (version) {
    case TLS1_3_VERSION: return "TLSv1_3";
    case TLS1_2_VERSION: return "TLSv1_2";
    case TLS1_1_VERSION: return "TLSv1_1";
    case TLS1_VERSION: return "TLSv1_0";
    default: return std::nullopt;
  }
}

std::string suite_name(unsigned iana_id, std::string_view standard_name) {
  // TLS 1.3 suites (0x13xx) share the "TLS_" prefix with the older ones; their names set them
  // apart.
  constexpr std::string_view kPrefix = "TLS_";
  if ((iana_id >> 8) == 0x13 && standard_name.starts_with(kPrefix))
    return "TLS13_" + std::string(standard_name.substr(kPrefix.size()));
  return std::string(standard_name);
}

std::optional<std::string> group_name(int nid) {
  if (nid == 0) return std::nullopt;
  if ((nid & TLSEXT_nid_unknown) != 0) {
    const unsigned id = static_cast<unsigned>(nid & 0xFFFF);
    for (const auto& g : kGroupsById)
      if (g.id == id) return std::string(g.name);
    return fmt::format("0x{:04x}", id);
  }
  for (const auto& g : kGroupsByNid)
    if (g.nid == nid) return std::string(g.name);
  if (const char* sn = OBJ_nid2sn(nid)) return std::string(sn);
  return std::nullopt;
}

HandshakeParams params(const SSL* ssl) {
  HandshakeParams out;
  // Before the server's hello there is no session, and SSL_version answers the highest version
  // the endpoint would allow. SSL_get_negotiated_group takes a non-const handle but only reads.
  if (const SSL_SESSION* session = SSL_get_session(ssl)) {
    out.group = group_name(SSL_get_negotiated_group(const_cast<SSL*>(ssl)));
    out.version = version_name(SSL_SESSION_get_protocol_version(session));
  }
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) {
    const char* standard = SSL_CIPHER_standard_name(c);
    out.suite = suite_name(SSL_CIPHER_get_protocol_id(c),
                           standard ? standard : SSL_CIPHER_get_name(c));
  }
  if (out.group) out.pq_hybrid = is_pq_hybrid(*out.group);
  return out;
}

void log_handshake(std::string_view purpose, std::string_view role, const SSL* ssl) {
  const HandshakeParams p = params(ssl);
  log::info(kTarget, "TLS handshake negotiated",
            {{"purpose", purpose},
             {"role", role},
             {"version", p.version.value_or("-")},
             {"suite", p.suite.value_or("-")},
             {"kx_group", p.group.value_or("-")},
             {"pq_hybrid", p.pq_hybrid.value_or(false)}});
}

}  // namespace quorv::tlslog
