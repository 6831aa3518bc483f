// TLS for outgoing connections, set up alike by every HTTP client: the peer's certificate chain
// is verified against the system's trust store (plus any extra authorities), and its name
// against the host that was asked for.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <expected>
#include <memory>
#include <string>

namespace quorv {

// Authorities trusted besides the system's.
struct ExtraTrust {
  std::string ca_file;  // a file of PEM certificates; empty: none
  std::string ca_pem;   // PEM certificates as text; empty: none
};

// A client context that verifies every peer. The error text names what failed: "TLS trust
// store: …", "TLS trust file <path>: …", "TLS trust certificate: …" or "TLS settings: …".
std::expected<std::unique_ptr<boost::asio::ssl::context>, std::string> tls_client_context(const ExtraTrust& extra = {});

// Readies a client stream for its handshake with `host`: the host goes out as the server name
// (not for an IP literal, which SNI cannot carry) and the certificate must be issued to it. The
// OpenSSL error when the name could not be set.
template <class TlsStream>
boost::system::error_code prepare_tls_client(TlsStream& stream, const std::string& host) {
  boost::system::error_code not_ip;
  boost::asio::ip::make_address(host, not_ip);
  if (not_ip && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
    return {static_cast<int>(::ERR_get_error()), boost::asio::error::get_ssl_category()};
  stream.set_verify_callback(boost::asio::ssl::host_name_verification(host));
  return {};
}

}  // namespace quorv
