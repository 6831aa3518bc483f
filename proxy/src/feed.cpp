/*
 * Keeps the proxy's catalog current by fetching it over HTTP, again and again, and swapping it in
 * whole. Each round sends a request with a bearer token, parses the answer, builds a new Catalog
 * and only then replaces the one in the shared handle. A round that fails on the way returns an
 * error text and leaves the handle as it was; the loop logs that and tries again after the
 * interval.
 */
#include "proxy/feed.h"

#include "base/encoding.h"
#include "base/http_status.h"
#include "base/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace quorv::proxy::feed {

namespace {

constexpr std::string_view kTarget = "quorv_s3_proxy::feed";
constexpr std::size_t kExcerptChars = 200;

// The first `n` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) belong to the character already counted.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The cut falls on the first byte of the next character, so none is split: with n = 2, "aéb"
    // is cut at byte 3 and gives "aé".
    if (chars == n) return text.substr(0, i);
    ++chars;
  }
  return text;
}

}  // namespace

std::string catalog_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return fmt::format("{}/v1/object-storage-proxy/catalog", base_url);
}

Task<std::expected<void, std::string>> fetch_and_swap(const HttpClient& client, CatalogHandle& catalog,
                                                       std::string_view base_url, std::string_view token,
                                                       const FeedLimits& limits) {
  ClientRequest request;
  request.url = catalog_url(base_url);
  request.headers.emplace_back("authorization", fmt::format("Bearer {}", token));
  request.timeout = limits.timeout;
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error().message));

  const unsigned status = response->status();
  // Read before the status is looked at, because a refusal quotes its body; a failed read is
  // reported by itself only for a 2xx answer.
  auto body = co_await response->read_all(limits.max_body);
  if (status < 200 || status > 299) {
    // An unreadable or oversized refusal still says its status.
    const std::string text = body ? utf8_lossy(*body) : std::string();
    co_return std::unexpected(fmt::format("catalog feed answered {}: {}", status_text(status),
                                          first_chars(text, kExcerptChars)));
  }
  if (!body) co_return std::unexpected(std::move(body.error().message));

  auto document = parse_feed(*body);
  if (!document) {
    // The parser's detail goes to the debug log only; the caller gets a fixed text.
    log::debug(kTarget, "catalog feed document not readable", {{"error", document.error().display()}});
    co_return std::unexpected(std::string("error decoding response body"));
  }
  auto built = Catalog::from_feed(*document);
  if (!built) co_return std::unexpected(to_string(built.error()));

  // Counted now, as the catalog is moved from on the next line.
  const std::size_t buckets = built->buckets.size(), keys = built->keys.size();
  catalog.replace(std::make_shared<const Catalog>(std::move(*built)));
  log::info(kTarget, "object-storage proxy catalog refreshed from the cplane", {{"buckets", buckets}, {"keys", keys}});
  co_return std::expected<void, std::string>{};
}

// The parameters are taken by value so that they live in the coroutine's frame, since
// fetch_and_swap holds only references to them across its suspensions.
Task<void> run(HttpClient client, std::shared_ptr<CatalogHandle> catalog, std::string base_url, std::string token,
               std::chrono::milliseconds interval, FeedLimits limits) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto result = co_await fetch_and_swap(client, *catalog, base_url, token, limits);
    if (!result) log::warn(kTarget, "catalog feed failed; keeping the last-good catalog", {{"error", result.error()}});
    // Armed after the fetch has ended, so rounds never overlap and a slow one pushes the next
    // back.
    timer.expires_after(interval);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;  // the runtime is going away
  }
}

}  // namespace quorv::proxy::feed
