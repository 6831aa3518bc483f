/*
 * Keeps the list of object domains current. fetch_domains requests the platform settings,
 * parse_settings reads and normalizes them, and DomainHandle holds the result behind a shared
 * slot. Copies of a handle share that slot, so a list stored by the refresh loop is seen through
 * the others. A handle built from a non-empty list is pinned: startup loading then only logs, and
 * the loop is not started. A failed fetch leaves the stored list as it was.
 */
#include "gateway/cplane/domains.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/encoding.h"
#include "base/json_strict.h"
#include "base/log.h"
#include "base/text_list.h"

namespace quorv::gw {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kStartupTarget = "quorv_s3";
constexpr std::string_view kTarget = "quorv_s3::domains";
constexpr std::chrono::seconds kFetchLimit{10};

std::expected<DomainList, JsonError> read_settings(std::string_view body) {
  auto doc = JsonDocument::parse(body);
  if (!doc) return std::unexpected(doc.error());
  const JsonValue& root = doc->root();
  if (!root.if_object())
    return std::unexpected(doc->error_at(root, fmt::format("invalid type: {}, expected struct Envelope",
                                                           json_kind_name(root.kind()))));
  static constexpr std::array<std::string_view, 1> top_names{"spec"};
  std::array<const JsonValue*, 1> top{};
  if (auto ok = doc->members(root, top_names, top); !ok) return std::unexpected(ok.error());
  if (!top[0]) return std::unexpected(doc->missing(root, "spec"));
  const JsonValue& spec = *top[0];
  if (!spec.if_object())
    return std::unexpected(
        doc->error_at(spec, fmt::format("invalid type: {}, expected struct Spec", json_kind_name(spec.kind()))));
  static constexpr std::array<std::string_view, 1> spec_names{"objectDomains"};
  std::array<const JsonValue*, 1> f{};
  if (auto ok = doc->members(spec, spec_names, f); !ok) return std::unexpected(ok.error());
  DomainList out;
  // An absent objectDomains is a valid empty list, whereas an absent spec above is an error.
  if (!f[0]) return out;
  auto items = doc->get_array(*f[0]);
  if (!items) return std::unexpected(items.error());
  for (const JsonValue& item : *items) {
    auto s = doc->get_string(item);
    // One bad entry rejects the whole body, so a partly read list never replaces a good one.
    if (!s) return std::unexpected(s.error());
    out.emplace_back(*s);
  }
  return out;
}

}  // namespace

// Order is kept and the first of several equal names stays: "Foo.Bar." and "foo.bar" give one
// "foo.bar". Blank entries and ones made only of dots are dropped.
DomainList normalize(DomainList domains) {
  DomainList out;
  for (const auto& entry : domains) {
    std::string_view d = trim(entry);
    while (d.ends_with('.')) d.remove_suffix(1);
    if (d.empty()) continue;
    std::string lower(d);
    for (char& c : lower) c = ascii_lower(c);
    if (std::find(out.begin(), out.end(), lower) == out.end()) out.push_back(std::move(lower));
  }
  return out;
}

std::expected<DomainList, std::string> parse_settings(std::string_view body) {
  auto list = read_settings(body);
  if (!list) return std::unexpected(fmt::format("error decoding response body: {}", list.error().display()));
  return normalize(std::move(*list));
}

Task<std::expected<DomainList, std::string>> fetch_domains(const HttpClient& client, std::string base_url,
                                                                      std::string token) {
  // Views base_url, which the coroutine frame owns, so it stays valid across the co_await. client
  // is held by reference and must outlive the task.
  std::string_view base = base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string url = fmt::format("{}/v1/object-storage-settings", base);
  auto r = co_await client.get(url, std::move(token), std::chrono::milliseconds(kFetchLimit));
  if (!r) co_return std::unexpected(r.error().message);
  if (r->status < 200 || r->status > 299) co_return std::unexpected(fmt::format("{} returned {}", url, status_text(r->status)));
  if (r->body_error) co_return std::unexpected(*r->body_error);
  co_return parse_settings(r->body);
}

DomainHandle::DomainHandle(DomainList configured) : slot_(std::make_shared<Slot>()), pinned_(!configured.empty()) {
  slot_->current = std::make_shared<const DomainList>(std::move(configured));
}

// The caller gets a snapshot: a later store swaps the pointer and leaves the list already handed
// out unchanged.
std::shared_ptr<const DomainList> DomainHandle::current() const {
  std::shared_lock lock(slot_->mu);
  return slot_->current;
}

void DomainHandle::store(DomainList domains) {
  auto next = std::make_shared<const DomainList>(std::move(domains));
  std::unique_lock lock(slot_->mu);
  // After the swap next holds the old list; declared before lock, it is destroyed after the
  // unlock, so freeing the old list does not hold up readers.
  slot_->current.swap(next);
}

Task<void> DomainHandle::load_at_startup(const HttpClient& client, std::string base_url, std::string token) {
  // Fetched even when pinned, so that the log can show both lists.
  auto fetched = co_await fetch_domains(client, std::move(base_url), std::move(token));
  if (!fetched) {
    log::warn(kStartupTarget, "could not read the object domains from the cplane at startup; starting path-style only",
              {{"error", fetched.error()}});
  } else if (!pinned_) {
    store(std::move(*fetched));
  } else {
    log::info(kStartupTarget, "QUORV_S3_DOMAIN pins the object domains; ignoring the platform setting",
              {{"pinned", quoted_list(*current())}, {"from_cplane", quoted_list(*fetched)}});
  }
}

void DomainHandle::spawn_refresh(asio::any_io_executor executor, HttpClient client, std::string base_url,
                                 std::string token, std::chrono::milliseconds interval) const {
  if (pinned_) {
    log::info(kTarget, "object domains pinned by QUORV_S3_DOMAIN; not polling the control plane");
    return;
  }
  // The lambda owns what it uses, and co_spawn keeps it alive while its coroutine runs, so this
  // handle object need not outlive the loop.
  asio::co_spawn(
      executor,
      [handle = *this, client = std::move(client), base_url = std::move(base_url), token = std::move(token),
       interval]() mutable -> Task<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
          // The first fetch runs at once and the wait starts after each fetch ends: with a 30 s
          // interval and a 2 s fetch, requests begin 32 s apart.
          auto fetched = co_await fetch_domains(client, base_url, token);
          if (!fetched) {
            log::warn(kTarget, "object-domain refresh failed; keeping last-good", {{"error", fetched.error()}});
          } else if (*handle.current() != *fetched) {
            // Logged before the move below empties fetched.
            log::info(kTarget, "object domains updated from the control plane", {{"domains", quoted_list(*fetched)}});
            handle.store(std::move(*fetched));
          }
          timer.expires_after(interval);
          auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          // as_tuple returns the error instead of throwing, so a cancelled wait ends the loop
          // quietly.
          if (ec) co_return;
        }
      },
      asio::detached);
}

}  // namespace quorv::gw
