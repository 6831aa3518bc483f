/*
 * Builds a client TLS context that verifies its peer against the system's trust store plus any
 * extra certificates given, and returns the first setup step reported through `ec` as text.
 */
#include "base/net/tls_client.h"

#include <fmt/format.h>

namespace quorv {

std::expected<std::unique_ptr<boost::asio::ssl::context>, std::string> tls_client_context(const ExtraTrust& extra) {
  namespace ssl = boost::asio::ssl;
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  tls->set_default_verify_paths(ec);
  if (ec) return std::unexpected(fmt::format("TLS trust store: {}", ec.message()));
  // The extra file and PEM text add to the default store rather than replace it; an empty one is
  // skipped.
  if (!extra.ca_file.empty()) {
    tls->load_verify_file(extra.ca_file, ec);
    if (ec) return std::unexpected(fmt::format("TLS trust file {}: {}", extra.ca_file, ec.message()));
  }
  if (!extra.ca_pem.empty()) {
    tls->add_certificate_authority(boost::asio::buffer(extra.ca_pem), ec);
    if (ec) return std::unexpected(fmt::format("TLS trust certificate: {}", ec.message()));
  }
  tls->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return std::unexpected(fmt::format("TLS settings: {}", ec.message()));
  return tls;
}

}  // namespace quorv
