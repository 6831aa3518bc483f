/*
 * Turns an access key into its secret and project. Static keys are tried first, then the cache,
 * then a joined lookup, in which one leader takes a place under the cap, makes the GET and sorts
 * the answer into found, Missing, Unavailable or Busy, while overlapping callers wait for its
 * result. The background check takes the same path, and the kind of failure decides whether the
 * cached entry is dropped or kept, so the kinds must stay distinct.
 */
#include "gateway/cplane/keys.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <array>

#include "base/json_strict.h"

namespace quorv::gw {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Members land in f in the order of names, null when absent, so names, f and values share one
// index: 1 is the secret, 2 the project. accessKeyId must be a string too, though it is not
// returned.
std::expected<ResolvedKey, std::string> read_resolve_dto(std::string_view body) {
  auto doc = JsonDocument::parse(body);
  if (!doc) return std::unexpected(doc.error().display());
  const JsonValue& root = doc->root();
  if (!root.if_object())
    return std::unexpected(
        doc->error_at(root, fmt::format("invalid type: {}, expected struct ResolveDto", json_kind_name(root.kind())))
            .display());
  static constexpr std::array<std::string_view, 3> names{"accessKeyId", "secretAccessKey", "project"};
  std::array<const JsonValue*, 3> f{};
  if (auto ok = doc->members(root, names, f); !ok) return std::unexpected(ok.error().display());
  std::array<std::string_view, 3> values;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!f[i]) return std::unexpected(doc->missing(root, names[i]).display());
    auto s = doc->get_string(*f[i]);
    if (!s) return std::unexpected(s.error().display());
    values[i] = *s;
  }
  return ResolvedKey{std::string(values[1]), std::string(values[2])};
}

KeyLookupError missing() { return {KeyLookupError::Kind::Missing, {}}; }
KeyLookupError unavailable(std::string why) { return {KeyLookupError::Kind::Unavailable, std::move(why)}; }

}  // namespace

KeyResolver::KeyResolver(std::string url, std::string token, StaticKeys keys, HttpClient client,
                         KeyResolverOptions options)
    : cplane_url_(std::move(url)),
      cplane_token_(std::move(token)),
      static_keys_(std::move(keys)),
      http_(std::move(client)),
      options_(std::move(options)) {
  if (!options_.calls) options_.calls = CplaneCalls::create();
  if (!options_.now) options_.now = Clock::now;
}

std::expected<std::shared_ptr<KeyResolver>, std::string> KeyResolver::create(std::string cplane_url,
                                                                              std::string cplane_token,
                                                                              StaticKeys static_keys,
                                                                              KeyResolverOptions options) {
  auto client = HttpClient::create(options.limits);
  if (!client) return std::unexpected(client.error());
  // The constructor is private, which rules out make_shared. The shared_ptr must own the object
  // from the start, because resolve calls shared_from_this.
  return std::shared_ptr<KeyResolver>(new KeyResolver(std::move(cplane_url), std::move(cplane_token),
                                                      std::move(static_keys), std::move(*client), std::move(options)));
}

Task<std::expected<ResolvedKey, KeyLookupError>> KeyResolver::ask(const std::string& key,
                                                                  const CplaneAsker& asker) const {
  // The key comes from an unauthenticated request: it travels as one escaped path segment, and a
  // value that cannot be one never reaches the control plane.
  const auto segment = encode_path_segment(key);
  if (!segment) co_return std::unexpected(missing());
  CplaneAsker turn = asker;  // named: GCC 12
  // The slot lives until this coroutine ends, so the place stays counted through the request and
  // the reading of its answer.
  const auto slot = co_await options_.calls->take(std::move(turn));
  if (!slot) co_return std::unexpected(KeyLookupError{KeyLookupError::Kind::Busy, std::string(kCplaneBusy)});
  auto r = co_await http_.get(fmt::format("{}/v1/object-storage/access-keys/{}", cplane_url_, *segment), cplane_token_);
  if (!r) co_return std::unexpected(unavailable(fmt::format("control plane unreachable: {}", r.error().message)));
  if (r->status >= 200 && r->status <= 299) {
    // An unreadable 2xx answer proves nothing about the key, hence Unavailable: Missing would make
    // revalidate drop a cached key.
    if (r->body_error)
      co_return std::unexpected(unavailable(fmt::format("control plane sent an unreadable answer: {}", *r->body_error)));
    auto dto = read_resolve_dto(r->body);
    if (!dto)
      co_return std::unexpected(unavailable(
          fmt::format("control plane sent an unreadable answer: error decoding response body: {}", dto.error())));
    co_return std::move(*dto);
  }
  if (r->status >= 500 && r->status <= 599)
    co_return std::unexpected(unavailable(fmt::format("control plane answered {}", status_text(r->status))));
  co_return std::unexpected(missing());
}

Task<std::expected<ResolvedKey, KeyLookupError>> KeyResolver::resolve(std::string key, std::string client) {
  if (!static_keys_.empty()) {
    if (auto it = static_keys_.find(key); it != static_keys_.end())
      co_return ResolvedKey{it->second.secret, it->second.project};
  }

  std::optional<ResolvedKey> cached;
  bool check = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) {
      cached = it->second.value;
      // With the default of 60,000 ms, an entry checked 59,999 ms ago is just served; at 60,000 ms
      // the first caller sets the flag under the lock and starts the check, and callers after it
      // see the flag and start none.
      if (!it->second.revalidating && options_.now() - it->second.checked >= options_.revalidate_after) {
        it->second.revalidating = true;
        check = true;
      }
    }
  }
  if (cached) {
    // The caller gets the cached value without waiting for the check. The detached task holds its
    // own reference to the resolver and its own copy of the key, since it can outlive this call.
    if (check) asio::co_spawn(co_await asio::this_coro::executor, revalidate(shared_from_this(), key), asio::detached);
    co_return std::move(*cached);
  }

  if (cplane_url_.empty()) co_return std::unexpected(missing());
  CplaneAsker asker{CplaneLane::Key, std::move(client)};
  co_return co_await lookup(key, std::move(asker));
}

Task<KeyResolver::Lookup> KeyResolver::lookup(const std::string& key, CplaneAsker asker) {
  // Named, not a temporary in the co_await: GCC 12.
  Lookup abandoned = std::unexpected(unavailable("control plane unreachable: the lookup was abandoned"));
  // If the leader's call throws or its frame is destroyed, the leader's destructor publishes the
  // abandoned value, so joined callers do not wait forever.
  auto turn = co_await lookups_.join(key, std::move(abandoned));
  if (turn.joined) co_return std::move(*turn.joined);
  // Only the leader's asker is counted against the cap, and a Busy answer to the leader goes to
  // every caller that joined it.
  auto answer = co_await ask(key, asker);
  if (answer) {
    // Stored before publish forgets the flight: the other way round, a new lookup could find
    // neither the cached answer nor a call to join, and would ask again.
    std::lock_guard lock(mu_);
    cache_.insert_or_assign(key, CacheEntry{*answer, options_.now(), false});
  }
  turn.leader->publish(answer);
  co_return answer;
}

Task<void> KeyResolver::revalidate(std::shared_ptr<KeyResolver> self, std::string key) {
  CplaneAsker asker{CplaneLane::KeyCheck, {}};
  auto answer = co_await self->lookup(key, std::move(asker));
  std::lock_guard lock(self->mu_);
  auto& cache = self->cache_;
  // Searched afresh, because the map was unlocked during the lookup and the entry may have changed
  // or gone.
  auto it = cache.find(key);
  if (it == cache.end()) co_return;
  if (answer) {
    it->second = CacheEntry{std::move(*answer), self->options_.now(), false};
  } else if (answer.error().kind == KeyLookupError::Kind::Missing) {
    cache.erase(it);  // revoked
  } else if (answer.error().kind == KeyLookupError::Kind::Busy) {
    // Nothing was asked: the next use of the key tries again, not a whole period later.
    it->second.revalidating = false;
  } else {
    // Unreachable: keep serving it and try again after another period.
    it->second.checked = self->options_.now();
    // While the flag is set resolve starts no check, so each outcome that keeps the entry must
    // clear it. With checked moved to now, a failure at minute 1 puts the next check at minute 2
    // or later.
    it->second.revalidating = false;
  }
}

}  // namespace quorv::gw
