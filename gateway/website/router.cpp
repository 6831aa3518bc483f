#include "website/router.h"

#include "blob/object_stream.h"
#include "s3/time_forms.h"
#include "gateway/index/index_store.h"
#include "website/rules.h"

#include "base/encoding.h"

#include <fmt/format.h>

namespace quorv::gw {
namespace {

Response unknown_site() { return text_response(404, kNoStore, "unknown site\n"); }
Response not_found() { return text_response(404, kNoStore, "not found\n"); }

Response activating() {
  Response res;
  res.status = 503;
  res.headers = {{"content-type", std::string(kPlainText)},
                 {"retry-after", "5"},
                 {"cache-control", std::string(kNoStore)},
                 {"access-control-allow-origin", "*"}};
  res.body = "site is activating, retry shortly\n";
  return res;
}

// No memory for the object's data within the wait, or no room for the site's lookup.
Response busy() {
  Response res;
  res.status = 503;
  res.headers = {{"content-type", std::string(kPlainText)},
                 {"retry-after", "1"},
                 {"cache-control", std::string(kNoStore)},
                 {"access-control-allow-origin", "*"}};
  res.body = "busy, retry shortly\n";
  return res;
}

// What a miss falls back to: the relative key to serve instead and its status, or nothing.
struct Choice {
  std::string relative_key;
  std::uint16_t status = 200;
  bool conditional = true;
};

std::optional<Choice> choose(const SitePointer& site, bool hit, std::string relative_key, std::string_view path,
                             std::optional<std::string_view> accept) {
  if (hit) return Choice{std::move(relative_key)};
  if (site.spa && is_route_shaped(path, accept)) return Choice{"index.html"};
  if (site.not_found && !trim(*site.not_found).empty()) {
    std::string_view page = *site.not_found;
    while (page.starts_with('/')) page.remove_prefix(1);
    return Choice{std::string(page), 404, false};
  }
  return std::nullopt;
}

std::string or_else(std::string value, std::string_view fallback) {
  return valid_header_value(value) ? std::move(value) : std::string(fallback);
}

// The answer for the chosen object, without its body: a 304 when the request may have one and
// its validators match, else the full head.
Response object_answer(const SitePointer& site, const Choice& choice, const S3Object& object,
                       const HeaderList& headers) {
  const std::string etag = "\"" + object.etag + "\"";
  const std::string last_modified = http_date(object.created_at);
  // The glob sees the key below the site's key base.
  const std::string_view cache_control =
      matches_any_glob(choice.relative_key, site.immutable) ? kImmutable : kRevalidate;
  Response res;
  if (choice.conditional && is_not_modified(headers, etag, last_modified)) {
    res.status = 304;
    res.headers = {{"etag", etag},
                   {"last-modified", last_modified},
                   {"cache-control", std::string(cache_control)},
                   {"access-control-allow-origin", "*"}};
    return res;
  }
  const std::uint64_t size = object.size < 0 ? 0 : static_cast<std::uint64_t>(object.size);
  res.status = choice.status;
  res.headers = {{"etag", or_else(etag, "\"\"")},
                 {"content-type", or_else(object.content_type, "application/octet-stream")},
                 {"last-modified", or_else(last_modified, "")},
                 {"cache-control", or_else(std::string(cache_control), kNoStore)},
                 {"accept-ranges", "bytes"},
                 {"access-control-allow-origin", "*"},
                 {"content-length", std::to_string(size)},
                 {"x-quorv-site", or_else(site.prefix.value_or(""), "")}};
  return res;
}

Response bare_method_not_allowed() {
  Response res;
  res.status = 405;
  res.headers = {{"allow", "GET,HEAD"}};
  return res;
}

}  // namespace

Response method_not_allowed() {
  Response res;
  res.status = 405;
  res.headers = {{"content-type", std::string(kPlainText)},
                 {"allow", "GET, HEAD"},
                 {"access-control-allow-origin", "*"}};
  res.body = "method not allowed\n";
  return res;
}

Task<Response> serve_website(const WebsiteState& state, std::string_view method, std::string_view target,
                     const HeaderList& headers, std::string_view client,
                     std::function<Task<void>()> client_gone) {
  const auto app = app_id_from_host(first_usable_header(headers, "host").value_or(""), state.website_domain);
  if (!app) co_return unknown_site();
  std::string asker(client);  // named: GCC 12
  const auto found = co_await state.resolve(*app, std::move(asker));
  // Refused at the cap: nothing is known about the site, which may well be active.
  if (!found) co_return busy();
  const std::optional<SitePointer>& site = *found;
  if (!site || !site->prefix) co_return activating();

  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) path = "/";
  const auto accept = first_usable_header(headers, "accept");
  const std::string key_base = fmt::format("sites/{}/", *site->prefix);
  const IndexStore& index = *state.s3_state.index_store;
  // An index error reads as a missing file: it is never shown to the client.
  const auto lookup = [&](std::string_view relative_key) -> std::optional<S3Object> {
    auto row = index.get(site->bucket, key_base + std::string(relative_key));
    if (!row || !*row) return std::nullopt;
    return std::move(**row);
  };

  std::string relative_key = object_key_for(path);
  const bool hit = lookup(relative_key).has_value();
  // What a single-page site answers for a missed route depends on Accept: a shared cache must
  // keep the index and the not-found answers apart.
  const bool by_accept = !hit && site->spa && is_route_path(path);
  const auto vary = [by_accept](Response r) {
    if (by_accept) r.headers.emplace_back("vary", "Accept");
    return r;
  };
  auto choice = choose(*site, hit, std::move(relative_key), path, accept);
  if (!choice) co_return vary(not_found());
  // Looked up again even after a hit: the answer reflects the row found now.
  auto object = lookup(choice->relative_key);
  if (!object) co_return vary(not_found());

  Response res = vary(object_answer(*site, *choice, *object, headers));
  // HEAD keeps the declared length with no body. A GET body always streams, even an empty one:
  // an in-memory body would get its length re-added after the other headers.
  if (res.status != 304 && method != "HEAD") {
    const std::uint64_t size = object->size < 0 ? 0 : static_cast<std::uint64_t>(object->size);
    std::string reader(client);  // named: GCC 12
    auto stream = co_await stream_object(state.s3_state.blob_store, object->manifest(), size, 0,
                                         size == 0 ? 0 : size - 1, state.s3_state.memory,
                                         std::move(client_gone), std::move(reader));
    if (!stream) co_return busy();
    res.stream = std::move(*stream);
  }
  co_return res;
}

Handler website_router(std::shared_ptr<const WebsiteState> state) {
  return [state = std::move(state)](Request& req) -> Task<Response> {
    if (header_count(req.headers, "host") > 1) co_return text_response(400, kNoStore, "more than one host header\n");
    if (!req.target.starts_with('/')) co_return method_not_allowed();
    if (req.method != "GET" && req.method != "HEAD") co_return bare_method_not_allowed();
    co_return co_await serve_website(*state, req.method, req.target, req.headers, req.client, req.client_gone);
  };
}

}  // namespace quorv::gw
