#include "gateway/http/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace quorv::gw {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

struct HttpClient::Impl {
  HttpLimits limits;
  std::unique_ptr<ssl::context> tls;
};

namespace {

constexpr auto use = asio::as_tuple(asio::use_awaitable);

std::string describe(const error_code& ec) {
  if (ec == beast::error::timeout) return "operation timed out";
  return ec.message();
}

struct Target {
  bool https = false;
  std::string host;       // for connecting (no brackets)
  std::string host_port;  // for the Host header
  std::string port;
  std::string path;       // path and query
};

std::expected<Target, std::string> parse_target(const std::string& url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return std::unexpected(fmt::format("invalid URL {}: {}", url, u.error().message()));
  Target t;
  const auto scheme = u->scheme();
  if (scheme == "https")
    t.https = true;
  else if (scheme != "http")
    return std::unexpected(fmt::format("invalid URL {}: unsupported scheme", url));
  if (!u->has_authority() || u->host().empty()) return std::unexpected(fmt::format("invalid URL {}: no host", url));
  if (u->host_type() == boost::urls::host_type::ipv6)
    t.host = u->host_address();
  else
    t.host = u->host();
  t.host_port = u->encoded_host_and_port();
  t.port = u->has_port() ? std::string(u->port()) : (t.https ? "443" : "80");
  t.path = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

// Sends the request and reads the answer on a connected stream.
template <class Stream>
Task<std::expected<HttpResponse, HttpError>> exchange(Stream& stream, beast::tcp_stream& lowest,
                                                                 const Target& target, const std::string& url,
                                                                 const std::string& token, Clock::time_point deadline,
                                                                 std::size_t max_body) {
  http::request<http::empty_body> req{http::verb::get, target.path, 11};
  req.set(http::field::host, target.host_port);
  req.set(http::field::authorization, "Bearer " + token);
  req.set(http::field::user_agent, "quorv-s3");
  req.set(http::field::accept, "application/json");
  req.set(http::field::connection, "close");
  lowest.expires_at(deadline);
  auto [wec, wn] = co_await http::async_write(stream, req, use);
  if (wec) co_return std::unexpected(HttpError{fmt::format("request to {} failed: {}", url, describe(wec))});

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(max_body);
  lowest.expires_at(deadline);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, use);
  if (hec) co_return std::unexpected(HttpError{fmt::format("request to {} failed: {}", url, describe(hec))});

  HttpResponse out;
  out.status = parser.get().result_int();
  auto [bec, bn] = co_await http::async_read(stream, buffer, parser, use);
  if (bec && bec != http::error::end_of_stream) {
    out.body_error = fmt::format("error reading the answer body from {}: {}", url, describe(bec));
  } else {
    out.body = std::move(parser.get().body());
  }
  co_return out;
}

}  // namespace

std::string status_text(unsigned status) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>" || http::int_to_status(status) == http::status::unknown)
    return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

std::optional<std::string> encode_path_segment(std::string_view value) {
  if (value.empty() || value == "." || value == "..") return std::nullopt;
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::expected<HttpClient, std::string> HttpClient::create(HttpLimits limits, const std::string& extra_ca_file) {
  auto impl = std::make_shared<Impl>();
  impl->limits = limits;
  error_code ec;
  impl->tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  impl->tls->set_default_verify_paths(ec);
  if (ec) return std::unexpected(fmt::format("TLS trust store: {}", ec.message()));
  if (!extra_ca_file.empty()) {
    impl->tls->load_verify_file(extra_ca_file, ec);
    if (ec) return std::unexpected(fmt::format("TLS trust file {}: {}", extra_ca_file, ec.message()));
  }
  impl->tls->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return std::unexpected(fmt::format("TLS settings: {}", ec.message()));
  return HttpClient(std::move(impl));
}

const HttpLimits& HttpClient::limits() const { return impl_->limits; }

Task<std::expected<HttpResponse, HttpError>> HttpClient::get(std::string url, std::string token,
                                                                        std::optional<std::chrono::milliseconds> total) const {
  const auto start = Clock::now();
  const auto deadline = start + total.value_or(impl_->limits.total);
  auto target = parse_target(url);
  if (!target) co_return std::unexpected(HttpError{target.error()});
  const auto fail = [&url](const error_code& ec) {
    return std::unexpected(HttpError{fmt::format("request to {} failed: {}", url, describe(ec))});
  };

  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver::results_type endpoints;
  error_code ec;
  const auto ip = asio::ip::make_address(target->host, ec);
  if (!ec) {
    const auto port = static_cast<std::uint16_t>(std::stoul(target->port));
    endpoints = tcp::resolver::results_type::create(tcp::endpoint(ip, port), target->host, target->port);
  } else {
    // Name lookups cannot be bounded by the stream; a timer cancels the resolver instead.
    auto resolver = std::make_shared<tcp::resolver>(executor);
    asio::steady_timer guard(executor);
    guard.expires_at(std::min(deadline, start + impl_->limits.connect));
    guard.async_wait([resolver](const error_code& e) {
      if (!e) resolver->cancel();
    });
    auto [rec, results] = co_await resolver->async_resolve(target->host, target->port, use);
    guard.cancel();
    if (rec) co_return fail(rec == asio::error::operation_aborted ? error_code(beast::error::timeout) : rec);
    endpoints = std::move(results);
  }

  beast::tcp_stream tcp_stream(executor);
  tcp_stream.expires_at(std::min(deadline, Clock::now() + impl_->limits.connect));
  auto [cec, ep] = co_await tcp_stream.async_connect(endpoints, use);
  if (cec) co_return fail(cec);

  if (!target->https) {
    auto r = co_await exchange(tcp_stream, tcp_stream, *target, url, token, deadline, impl_->limits.max_body);
    error_code ignored;
    tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return r;
  }

  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *impl_->tls);
  error_code not_ip;
  asio::ip::make_address(target->host, not_ip);
  if (not_ip && !SSL_set_tlsext_host_name(stream.native_handle(), target->host.c_str()))  // no SNI for IP literals
    co_return fail(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
  stream.set_verify_callback(ssl::host_name_verification(target->host));
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use);
  if (hec) co_return fail(hec);
  // The answer is complete when it has been read: no TLS close exchange is awaited.
  co_return co_await exchange(stream, beast::get_lowest_layer(stream), *target, url, token, deadline,
                              impl_->limits.max_body);
}

}  // namespace quorv::gw
