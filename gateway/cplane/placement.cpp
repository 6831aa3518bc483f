/*
 * Fetches the placement document, checks it and publishes it as a snapshot. The whole document is
 * read and validated before a Placement is built, so a malformed one yields an error and not a
 * partial table. Start-up polls until a group has a replica; afterwards the refresh loop fetches
 * again and swaps the shared pointer in the slot. Readers keep the snapshot they took, and the
 * slot's lock covers just the pointer, not the fetching or parsing.
 */
#include "gateway/cplane/placement.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>

#include <array>

#include "base/json_strict.h"
#include "base/log.h"

namespace quorv::gw {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kStartupTarget = "quorv_s3";
constexpr std::string_view kTarget = "quorv_s3::placement";

// Fills out[i] with the member called names[i], so callers rely on position. After success no
// pointer in out is null, which is why read_placement dereferences them unchecked. names and out
// must have the same length.
std::expected<void, JsonError> shaped_members(const JsonDocument& doc, const JsonValue& v, std::string_view shape,
                                              std::span<const std::string_view> names, std::span<const JsonValue*> out) {
  if (!v.if_object())
    return std::unexpected(doc.error_at(v, fmt::format("invalid type: {}, expected {}", json_kind_name(v.kind()), shape)));
  if (auto ok = doc.members(v, names, out); !ok) return ok;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (!out[i]) return std::unexpected(doc.missing(v, names[i]));
  return {};
}

std::expected<Placement, JsonError> read_placement(std::string_view body) {
  auto doc = JsonDocument::parse(body);
  if (!doc) return std::unexpected(doc.error());

  static constexpr std::array<std::string_view, 4> top_names{"pgCount", "replicationFactor", "blobPort", "pgs"};
  std::array<const JsonValue*, 4> top{};
  if (auto ok = shaped_members(*doc, doc->root(), "struct PlacementDto", top_names, top); !ok)
    return std::unexpected(ok.error());
  auto pg_count = doc->get_i64(*top[0]);
  if (!pg_count) return std::unexpected(pg_count.error());
  // replicationFactor and blobPort must be integers for the document to be accepted, but their
  // values are not kept.
  for (int i : {1, 2})
    if (auto v = doc->get_i64(*top[i]); !v) return std::unexpected(v.error());
  auto pgs = doc->get_array(*top[3]);
  if (!pgs) return std::unexpected(pgs.error());

  struct Pg {
    std::int64_t index;
    std::int64_t epoch;
    std::vector<std::string> replicas;
  };
  std::vector<Pg> groups;
  groups.reserve(pgs->size());
  // Every element is checked in full before its index is compared with the group count, so a
  // malformed group fails the document even if its index would have been dropped.
  for (const JsonValue& element : *pgs) {
    static constexpr std::array<std::string_view, 3> names{"index", "epoch", "replicas"};
    std::array<const JsonValue*, 3> f{};
    if (auto ok = shaped_members(*doc, element, "struct PgDto", names, f); !ok) return std::unexpected(ok.error());
    auto index = doc->get_i64(*f[0]);
    if (!index) return std::unexpected(index.error());
    auto epoch = doc->get_i64(*f[1]);
    if (!epoch) return std::unexpected(epoch.error());
    auto list = doc->get_array(*f[2]);
    if (!list) return std::unexpected(list.error());
    Pg pg{*index, *epoch, {}};
    for (const JsonValue& r : *list) {
      auto s = doc->get_string(r);
      if (!s) return std::unexpected(s.error());
      pg.replicas.emplace_back(*s);
    }
    groups.push_back(std::move(pg));
  }

  // A count this large would allocate millions of group lists for nothing.
  if (*pg_count > kMaxPgCount)
    return std::unexpected(doc->error_at(*top[0], fmt::format("pgCount {} above the limit of {}", *pg_count, kMaxPgCount)));

  // Counts of 1, 0 or below all give one group, so the table is never empty. The cast cannot
  // overflow, because larger counts were refused above.
  const std::uint32_t n = *pg_count >= 2 ? static_cast<std::uint32_t>(*pg_count) : 1;
  Placement p;
  p.pg_count = n;
  p.replicas.resize(n);
  p.epochs.assign(n, 0);
  for (auto& g : groups) {
    const auto index = static_cast<std::uint64_t>(g.index);  // negative indexes become huge: dropped
    if (index >= n) continue;
    // With pgCount 4 and groups 1, 4 and -1, only group 1 is stored; groups 0, 2 and 3 keep no
    // replicas and epoch 0. If an index comes twice, the later element replaces both the replicas
    // and the epoch of the earlier one.
    p.replicas[index] = std::move(g.replicas);
    p.epochs[index] = g.epoch >= 1 ? static_cast<std::uint64_t>(g.epoch) : 0;
  }
  return p;
}

}  // namespace

bool Placement::placed() const {
  for (const auto& r : replicas)
    if (!r.empty()) return true;
  return false;
}

std::expected<Placement, std::string> parse_placement(std::string_view body) {
  auto p = read_placement(body);
  if (!p) return std::unexpected(p.error().display());
  return std::move(*p);
}

Task<std::expected<Placement, std::string>> fetch_placement(const HttpClient& client, std::string base_url,
                                                                       std::string token) {
  const std::string url = fmt::format("{}/v1/object-storage/placement", base_url);
  auto r = co_await client.get(url, std::move(token));
  if (!r) co_return std::unexpected(r.error().message);
  // Only 400 to 599 fail by status; an answer with another status is judged by its body, which
  // must parse as a placement.
  if (r->status >= 400 && r->status <= 599)
    co_return std::unexpected(fmt::format("HTTP status {} for url ({})", status_text(r->status), url));
  if (r->body_error) co_return std::unexpected(*r->body_error);
  co_return parse_placement(r->body);
}

Task<std::expected<Placement, std::string>> wait_for_placement(const HttpClient& client, std::string base_url,
                                                                          std::string token, PlacementWait wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The URL and token are copied into each fetch, since later attempts need them again. With the
  // defaults, 40 pauses of 2 s make at least 80 s before this gives up, the fetches themselves not
  // counted.
  for (std::int32_t attempt = 1; attempt <= wait.attempts; ++attempt) {
    auto p = co_await fetch_placement(client, base_url, token);
    if (p && p->placed()) co_return std::move(*p);
    if (!p)
      log::warn(kStartupTarget, "fetching placement from cplane", {{"attempt", attempt}, {"error", p.error()}});
    else
      log::info(kStartupTarget, "cplane has not placed object PGs yet; retrying", {{"attempt", attempt}});
    timer.expires_after(wait.pause);
    // The timer's error is taken as a value and ignored, so a wait that is cut short leads to the
    // next attempt instead of an exception.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return std::unexpected(std::string("no object-storage placement available from the cplane"));
}

PlacementHandle::PlacementHandle(Placement initial) : slot_(std::make_shared<Slot>()) {
  slot_->current = std::make_shared<const Placement>(std::move(initial));
}

std::shared_ptr<const Placement> PlacementHandle::current() const {
  std::shared_lock lock(slot_->mu);
  return slot_->current;
}

// The new snapshot is allocated before the lock is taken, so readers are held up only for the
// pointer swap. After it, next holds the old snapshot, which lives on while a reader still has it.
void PlacementHandle::store(Placement placement) {
  auto next = std::make_shared<const Placement>(std::move(placement));
  std::unique_lock lock(slot_->mu);
  slot_->current.swap(next);
  lock.unlock();  // the old snapshot is released outside the lock
}

void PlacementHandle::spawn_refresh(asio::any_io_executor executor, std::string base_url, std::string token,
                                    std::chrono::milliseconds interval, HttpClient client) const {
  // The copied handle shares the slot, so what the loop stores is seen through every copy of the
  // handle, and the slot stays alive even if they are all destroyed. URL, token and client are
  // owned by the lambda for the same reason: the task outlasts this call.
  asio::co_spawn(
      executor,
      [handle = *this, base_url = std::move(base_url), token = std::move(token), interval,
       client = std::move(client)]() mutable -> Task<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
          // The wait comes first, so the snapshot given at construction serves for one interval
          // before the first fetch. Arming the timer anew each round also means that fetches never
          // overlap, however slow one is.
          timer.expires_after(interval);
          auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          // A failed wait, such as a cancelled timer, is the loop's own way out; fetch errors are
          // logged and the loop goes on.
          if (ec) co_return;
          auto p = co_await fetch_placement(client, base_url, token);
          if (!p)
            log::warn(kTarget, "placement refresh failed; keeping last-good", {{"error", p.error()}});
          else if (!p->placed())
            log::debug(kTarget, "placement refresh returned no placed PGs; keeping last-good");
          else
            handle.store(std::move(*p));
        }
      },
      asio::detached);
}

}  // namespace quorv::gw
