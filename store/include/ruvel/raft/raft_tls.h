// The Raft mesh's mutual-TLS settings: one chain and key issued under a private mesh CA, used as
// the listener's server certificate and as the client certificate of outgoing connections, with
// the mesh CA as the only trust root. Set-up errors are texts whose prefix names the step
// ("mesh CA: ", "client verifier: ", "cert chain PEM: ", "private key PEM: ", "mesh leaf: ",
// "server name for {id}: "). PEM texts are read again on every build; nothing is cached.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "ruvel/bytes.h"

namespace ruvel::raft {

// A peer's TLS name; both callables may be called from several threads at once.
using ServerNameFn = std::function<std::string(std::uint64_t node_id)>;
// Judges a peer by the DER of its leaf certificate: success, or the refusal text.
using AuthorizerFn = std::function<std::expected<void, std::string>(ByteView leaf_der)>;

using TlsConfig = std::shared_ptr<boost::asio::ssl::context>;

struct TlsServerName {
  enum class Kind : std::uint8_t { Dns, Ip };
  Kind kind = Kind::Dns;
  std::string name;
  friend bool operator==(const TlsServerName&, const TlsServerName&) = default;
};

// An IP address text becomes an IP name, anything else must be a DNS name ("invalid dns name").
std::expected<TlsServerName, std::string> parse_server_name(std::string_view text);

enum class KeyForm : std::uint8_t { Pkcs1, Sec1, Pkcs8 };
struct PemKey {
  KeyForm form;
  Bytes der;
};

// Every certificate section's DER, in order; other sections are skipped. No section: empty.
std::expected<std::vector<Bytes>, std::string> certs_from_pem(std::string_view pem);
// The first private key section; "private key PEM: no private key" when there is none.
std::expected<PemKey, std::string> key_from_pem(std::string_view pem);

struct ClientTlsConfig {
  TlsConfig config;
  TlsServerName server_name;
};

// Immutable; copies share the texts and callables.
struct RaftTls {
  std::shared_ptr<const std::string> ca_pem;
  std::shared_ptr<const std::string> cert_chain_pem;
  std::shared_ptr<const std::string> key_pem;
  std::shared_ptr<const ServerNameFn> server_name;
  std::shared_ptr<const AuthorizerFn> authorizer;  // null: every verified peer is accepted

  static RaftTls make(std::string ca_pem, std::string cert_chain_pem, std::string key_pem,
                      ServerNameFn server_name, AuthorizerFn authorizer = nullptr);

  // The listener's configuration: mesh CA only, client certificate required, TLS 1.3 and 1.2,
  // ALPN exactly "h2".
  std::expected<TlsConfig, std::string> server_acceptor_config() const;
  // The configuration for connections to `target` and the name its certificate must carry. An
  // empty CA text is accepted here; every handshake then fails verification.
  std::expected<ClientTlsConfig, std::string> client_connector_config(std::uint64_t target) const;
};

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// How long either side waits for a peer to complete its handshake. Loopback handshakes take
// milliseconds; every pending one holds a socket and, on the listener, one of its few slots.
inline constexpr std::chrono::milliseconds kTlsHandshakeLimit{1'000};

// Opens TLS connections to one peer. Usable for any number of connects, also side by side.
struct RaftTlsConnector {
  std::string addr;  // "host:port", as the peer is recorded
  TlsServerName server_name;
  TlsConfig config;
  std::chrono::milliseconds handshake_limit = kTlsHandshakeLimit;

  // Connects to `addr` (the resolved addresses in order; the last failure is reported), runs
  // the client handshake (within `handshake_limit`) verifying the peer against `server_name`
  // (sent as SNI only when it is a DNS name), logs it, and yields the stream; or the failing
  // step's error text. All of it ends by `deadline` when one is given: the socket is closed and
  // the text is "connect timed out" or "tls handshake timed out".
  boost::asio::awaitable<std::expected<std::unique_ptr<TlsStream>, std::string>> connect(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;
};

}  // namespace ruvel::raft
