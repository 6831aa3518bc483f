/*
 * Resolves an app id to a site pointer from the cache or the control plane. resolve() returns a
 * fresh cached entry at once; otherwise fetch() lets overlapping requests for one id share a
 * single ask(), which makes the HTTP call and parses the body. A usable answer goes through
 * remember() into the cache, and a failed one falls back to the stale entry. An empty optional
 * means no pointer was obtained, CplaneBusy that the caller should retry.
 */
#include "website/pointers.h"

#include "base/async/stoppable.h"
#include "base/log.h"

#include <fmt/format.h>

#include <array>
#include <mutex>

namespace quorv::gw {
namespace {

constexpr std::string_view kTarget = "quorv_s3::website";

// A missing key (null pointer) and a JSON null both give nullopt; another non-string value is an
// error.
std::expected<std::optional<std::string>, JsonError> optional_text(const JsonDocument& doc, const JsonValue* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  auto s = doc.get_string(*v);
  if (!s) return std::unexpected(s.error());
  return std::string(*s);
}

}  // namespace

std::expected<SitePointer, JsonError> parse_site_pointer(std::string_view body) {
  auto doc = JsonDocument::parse(body);
  if (!doc) return std::unexpected(doc.error());
  const JsonValue& root = doc->root();
  if (!root.if_object())
    return std::unexpected(doc->error_at(
        root, fmt::format("invalid type: {}, expected struct SitePointer", json_kind_name(root.kind()))));
  static constexpr std::array<std::string_view, 6> names{"project", "bucket",   "prefix",
                                                         "spa",     "notFound", "immutable"};
  // f[i] receives the value of names[i] and stays null when the key is absent. The indexes below
  // depend on the order of names, so change them together.
  std::array<const JsonValue*, 6> f{};
  if (auto ok = doc->members(root, names, f); !ok) return std::unexpected(ok.error());

  SitePointer out;
  for (std::size_t i : {0u, 1u}) {
    if (f[i] == nullptr) return std::unexpected(doc->missing(root, names[i]));
    auto s = doc->get_string(*f[i]);
    if (!s) return std::unexpected(s.error());
    (i == 0 ? out.project : out.bucket) = std::string(*s);
  }
  auto prefix = optional_text(*doc, f[2]);
  if (!prefix) return std::unexpected(prefix.error());
  out.prefix = std::move(*prefix);
  // An absent key keeps the default false. Unlike "prefix", a JSON null is not let through here
  // but goes to get_bool.
  if (f[3] != nullptr) {
    auto spa = doc->get_bool(*f[3]);
    if (!spa) return std::unexpected(spa.error());
    out.spa = *spa;
  }
  auto not_found = optional_text(*doc, f[4]);
  if (!not_found) return std::unexpected(not_found.error());
  out.not_found = std::move(*not_found);
  if (f[5] != nullptr) {
    auto items = doc->get_array(*f[5]);
    if (!items) return std::unexpected(items.error());
    // One bad item rejects the whole pointer, not just that pattern.
    for (const JsonValue& item : *items) {
      auto s = doc->get_string(item);
      if (!s) return std::unexpected(s.error());
      out.immutable.emplace_back(*s);
    }
  }
  return out;
}

std::optional<PointerCache::Entry> PointerCache::get(std::string_view app_id) const {
  // Read before locking, so a put() in between may store a later time; the age is then zero or
  // negative and still counts as fresh.
  const auto now = now_();
  std::shared_lock lock(mu_);
  const auto it = entries_.find(app_id);
  if (it == entries_.end()) return std::nullopt;
  // The cast drops fractions: an entry 4.9 s old has age 4 and is fresh, one 5.0 s old has age 5
  // and is stale.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.at);
  return Entry{it->second.pointer, age < kPointerFreshFor};
}

void PointerCache::put(std::string app_id, SitePointer pointer) {
  // Built before the lock is taken, so writers block readers only for the map insert.
  Stored stored{std::move(pointer), now_()};
  std::unique_lock lock(mu_);
  entries_.insert_or_assign(std::move(app_id), std::move(stored));
}

std::expected<WebsiteState, std::string> WebsiteState::create(AppState s3_state, std::string website_domain,
                                                              std::string cplane_url, std::string cplane_token,
                                                              std::shared_ptr<PointerCache> cache) {
  // The connect limit may not outlast the exchange it is part of.
  auto client = HttpClient::create(HttpLimits{.connect = kPointerFetchLimit, .total = kPointerFetchLimit});
  if (!client) return std::unexpected(client.error());
  if (!cache) cache = std::make_shared<PointerCache>();
  return WebsiteState{std::move(s3_state), std::move(website_domain), std::move(cplane_url),
                      std::move(cplane_token), std::move(cache), std::move(*client)};
}

Task<WebsiteState::Lookup> WebsiteState::fetch(std::string app_id, std::string client) const {
  // A leader whose caller went away learnt nothing: those who joined it are told to retry.
  Lookup abandoned = std::unexpected(CplaneBusy{});
  auto turn = co_await fetches.join(app_id, std::move(abandoned));
  // A joiner leaves here with the leader's result; its own `client` is not used for the call.
  if (turn.joined) co_return std::move(*turn.joined);
  const CplaneAsker asker{CplaneLane::Anonymous, std::move(client)};
  // ask() takes both arguments by reference. They live in this coroutine's frame, which outlasts
  // the awaited call.
  auto pointer = co_await ask(app_id, asker);
  // A call cut short because the leader's caller went away failed for no fault of the site.
  if (co_await async::stop_requested()) pointer = std::unexpected(CplaneBusy{});
  // Published only after the stop check, so joiners of a cancelled call see busy instead of an
  // empty answer that looks like a missing site.
  turn.leader->publish(pointer);
  co_return pointer;
}

Task<WebsiteState::Lookup> WebsiteState::ask(const std::string& app_id, const CplaneAsker& asker) const {
  // The id comes from an anonymous host header and the call carries the bearer token: it must
  // stay one path segment. An id that cannot be one is never sent.
  const auto segment = encode_path_segment(app_id);
  if (!segment) co_return std::nullopt;
  CplaneAsker turn = asker;  // named: GCC 12
  // The slot stays in a named local so that it spans the HTTP exchange; a discarded temporary
  // would be gone before the GET starts.
  const auto slot = co_await s3_state.cplane_calls->take(std::move(turn));
  if (!slot) co_return std::unexpected(CplaneBusy{});
  auto got = co_await http_client.get(fmt::format("{}/v1/object-storage/static-sites/{}", cplane_url, *segment),
                                      cplane_token);
  if (!got) {
    log::warn(kTarget, "website: cplane resolve failed; keeping last-good",
              {{"app", app_id}, {"error", got.error().message}});
    co_return std::nullopt;
  }
  if (got->status < 200 || got->status > 299) {
    log::debug(kTarget, "website: cplane resolve non-2xx", {{"app", app_id}, {"status", got->status}});
    co_return std::nullopt;
  }
  // The status was good but reading the body failed, so the text may be incomplete and is not
  // parsed.
  if (got->body_error) co_return std::nullopt;
  auto pointer = parse_site_pointer(got->body);
  if (!pointer) co_return std::nullopt;
  co_return std::optional<SitePointer>(std::move(*pointer));
}

void WebsiteState::remember(std::string_view app_id, const SitePointer& pointer) const {
  // An earlier entry for the id stays in place, so a later failed fetch can still fall back to it.
  if (!pointer.prefix) return;
  pointer_cache->put(std::string(app_id), pointer);
}

Task<WebsiteState::Lookup> WebsiteState::resolve(std::string app_id, std::string client) const {
  auto cached = pointer_cache->get(app_id);
  if (cached && cached->fresh) co_return std::optional<SitePointer>(std::move(cached->pointer));
  auto fetched = co_await fetch(app_id, std::move(client));
  if (fetched && *fetched) {
    remember(app_id, **fetched);
    co_return fetched;
  }
  // The stale entry outranks both an empty answer and busy. Its time is not renewed: stored at 0 s
  // and served at 7 s after a failed fetch, it makes a request at 8 s ask again.
  if (cached) co_return std::optional<SitePointer>(std::move(cached->pointer));
  co_return fetched;
}

}  // namespace quorv::gw
