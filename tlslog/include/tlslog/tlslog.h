// The TLS handshake log: one INFO event (target "quorv_tls") for every completed handshake,
// naming what the two sides negotiated. It knows nothing of the connection's use: the caller
// names the purpose and its own role.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace quorv::tlslog {

inline constexpr std::string_view kTarget = "quorv_tls";

// The negotiated parameters of one connection, by their standard names ("TLSv1_3",
// "TLS13_AES_128_GCM_SHA256", "X25519", "secp256r1"); absent when not (yet) negotiated.
struct HandshakeParams {
  std::optional<std::string> version;
  std::optional<std::string> suite;
  std::optional<std::string> group;
  std::optional<bool> pq_hybrid;  // absent exactly when the group is
};

HandshakeParams params(const SSL* ssl);

// Whether a group name carries ML-KEM ("MLKEM" anywhere, case-sensitive).
bool is_pq_hybrid(std::string_view group);

// Name tables: OpenSSL's version number, the IANA cipher-suite id with OpenSSL's standard
// name, and OpenSSL's group NID (or TLSEXT_nid_unknown with the IANA group id).
std::optional<std::string> version_name(int version);
std::string suite_name(unsigned iana_id, std::string_view standard_name);
std::optional<std::string> group_name(int nid);

// Emits "TLS handshake negotiated" with purpose, role, version, suite, kx_group ("-" when
// absent) and pq_hybrid (false when absent). Call on the task that completed the handshake.
void log_handshake(std::string_view purpose, std::string_view role, const SSL* ssl);

}  // namespace quorv::tlslog
