/*
 * Turns questions about buckets into control-plane requests and reads the JSON answers. The four
 * per-project questions go through fetch_list, where one caller leads and runs ask_list while
 * overlapping callers wait for its result; public_project does the same around ask_public, keyed
 * by bucket. Each request first takes a place from calls_, and a refusal there is kept apart from
 * other failures as busy. Parsed lists are shared read-only, and pointers found in them hold only
 * while the document does. Two caches, each under its own mutex, outlive single calls.
 */
#include "gateway/cplane/buckets.h"

#include <fmt/format.h>

#include "base/async/stoppable.h"
#include "base/json_strict.h"
#include "base/log.h"

namespace quorv::gw {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "quorv_s3::buckets";

// Bucket lists are read leniently: a repeated key takes its last value, elements and fields of
// another shape read as absent.
const JsonParseOptions kLenient{.reject_duplicate_keys = false};

// Accepts null, so lookups chain without checks in between: a missing or non-object step comes out
// as absent. The scan does not stop at a match, which is what lets a later duplicate win.
const JsonValue* member(const JsonValue* v, std::string_view key) {
  if (!v) return nullptr;
  const JsonObject* o = v->if_object();
  if (!o) return nullptr;
  const JsonValue* found = nullptr;
  for (const JsonMember& m : *o)
    if (m.key == key) found = &m.value;
  return found;
}

const JsonValue* spec_field(const JsonValue& element, std::string_view key) {
  return member(member(&element, "spec"), key);
}

std::optional<std::int64_t> as_i64(const JsonValue* v) {
  if (!v) return std::nullopt;
  if (const auto* i = v->if_int64()) return *i;
  // Unsigned values above INT64_MAX are treated as absent, since the cast would turn them
  // negative.
  if (const auto* u = v->if_uint64(); u && *u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
  return std::nullopt;
}

const std::string* name_of(const JsonValue& element) {
  const JsonValue* n = spec_field(element, "name");
  return n ? n->if_string() : nullptr;
}

// The first element naming `bucket`.
const JsonValue* element_for(const JsonArray& list, std::string_view bucket) {
  for (const JsonValue& e : list)
    if (const std::string* n = name_of(e); n && *n == bucket) return &e;
  return nullptr;
}

using Failure = BucketResolver::Failure;
using ListFailure = BucketResolver::ListFailure;

// exists and list put a failure in context; quota_bytes and is_managed report the client's own text.
BucketError contextual(const ListFailure& f, std::string_view project) {
  switch (f.kind) {
    case Failure::Transport: return {fmt::format("listing buckets in {}", project), f.detail};
    case Failure::Busy: return {fmt::format("listing buckets in {}", project), f.detail, true};
    case Failure::Status: return {fmt::format("cplane bucket list: HTTP {}", f.detail), std::nullopt};
    case Failure::Body: return {"parsing bucket list", f.detail};
  }
  return {};
}

// Without context the same text serves as message and cause; a status failure has no cause, its
// text being all in the message.
BucketError plain(const ListFailure& f) {
  if (f.kind == Failure::Status) return {fmt::format("cplane bucket list: HTTP {}", f.detail), std::nullopt};
  return {f.detail, f.detail, f.kind == Failure::Busy};
}

}  // namespace

BucketResolver::BucketResolver(std::string url, std::string token, HttpClient client,
                               std::shared_ptr<CplaneCalls> calls)
    : cplane_url_(std::move(url)),
      cplane_token_(std::move(token)),
      http_(std::move(client)),
      calls_(calls ? std::move(calls) : CplaneCalls::create()) {}

std::expected<std::shared_ptr<BucketResolver>, std::string> BucketResolver::create(std::string cplane_url,
                                                                                   std::string cplane_token,
                                                                                   HttpLimits limits,
                                                                                   std::shared_ptr<CplaneCalls> calls) {
  auto client = HttpClient::create(limits);
  if (!client) return std::unexpected(client.error());
  return std::shared_ptr<BucketResolver>(
      new BucketResolver(std::move(cplane_url), std::move(cplane_token), std::move(*client), std::move(calls)));
}

// One request for a project's bucket list.
Task<BucketResolver::ListLookup> BucketResolver::ask_list(const std::string& project) const {
  const auto segment = encode_path_segment(project);
  // A null document is a success that means no buckets, so callers test *doc before reading the
  // root.
  if (!segment) co_return nullptr;
  // Asked for callers already authenticated, and joined per project: no client share.
  CplaneAsker asker{CplaneLane::Bucket, {}};  // named: GCC 12
  // The slot is a named local so that the place stays counted through the request and the parse;
  // its destructor gives it back on whichever co_return ends the coroutine.
  const auto slot = co_await calls_->take(std::move(asker));
  if (!slot) co_return std::unexpected(ListFailure{Failure::Busy, std::string(kCplaneBusy)});
  auto r = co_await http_.get(fmt::format("{}/v1/projects/{}/buckets", cplane_url_, *segment), cplane_token_);
  if (!r) co_return std::unexpected(ListFailure{Failure::Transport, r.error().message});
  // Checked before body_error, so a bad status is reported as such even if its body also failed to
  // read.
  if (r->status < 200 || r->status > 299) co_return std::unexpected(ListFailure{Failure::Status, status_text(r->status)});
  if (r->body_error) co_return std::unexpected(ListFailure{Failure::Body, *r->body_error});
  auto doc = JsonDocument::parse(r->body, kLenient);
  if (!doc)
    co_return std::unexpected(ListFailure{Failure::Body, fmt::format("error decoding response body: {}", doc.error().display())});
  // Callers dereference if_array() unchecked, which holds because no other root gets past here.
  if (!doc->root().if_array())
    co_return std::unexpected(ListFailure{
        Failure::Body, fmt::format("error decoding response body: invalid type: {}, expected a sequence",
                                   json_kind_name(doc->root().kind()))});
  co_return std::make_shared<const JsonDocument>(std::move(*doc));
}

// The list, asked once for all questions about the project that overlap.
Task<BucketResolver::ListLookup> BucketResolver::fetch_list(const std::string& project) {
  // Named, not a temporary in the co_await: GCC 12.
  ListLookup abandoned = std::unexpected(ListFailure{Failure::Transport, "the lookup was abandoned"});
  auto turn = co_await lists_.join(project, std::move(abandoned));
  // Joined callers get the leader's result, failures included, without a request of their own.
  if (turn.joined) co_return std::move(*turn.joined);
  auto list = co_await ask_list(project);
  turn.leader->publish(list);
  co_return list;
}

Task<std::expected<bool, BucketError>> BucketResolver::exists(std::string project, std::string bucket) {
  {
    // The block ends the lock before the co_await: a std::mutex must be unlocked by the thread
    // that locked it, and a coroutine may resume on another.
    std::lock_guard lock(exists_mu_);
    if (exists_cache_.contains(std::pair{project, bucket})) co_return true;
  }
  auto doc = co_await fetch_list(project);
  if (!doc) co_return std::unexpected(contextual(doc.error(), project));
  // Absence is not cached, so a bucket created later can be found by the next call; only a hit is
  // remembered.
  if (!*doc || !element_for(*(*doc)->root().if_array(), bucket)) co_return false;
  std::lock_guard lock(exists_mu_);
  exists_cache_.emplace(std::move(project), std::move(bucket));
  co_return true;
}

Task<std::expected<std::vector<BucketEntry>, BucketError>> BucketResolver::list(std::string project) {
  auto doc = co_await fetch_list(project);
  if (!doc) {
    BucketError err = contextual(doc.error(), project);
    std::lock_guard lock(list_mu_);
    // Any failure, busy included, falls back to the last list stored for this project; the error
    // goes out only when there is none.
    if (auto it = list_cache_.find(project); it != list_cache_.end()) {
      // A refusal at the cap is logged once per spell by the cap.
      if (!err.busy)
        log::warn(kTarget, "bucket list from cplane failed; serving last-good", {{"error", err.message}, {"project", project}});
      co_return it->second;
    }
    co_return std::unexpected(std::move(err));
  }
  std::vector<BucketEntry> entries;
  if (*doc) {
    for (const JsonValue& e : *(*doc)->root().if_array()) {
      const std::string* name = name_of(e);
      // An element without a string name is left out rather than failing the list.
      if (!name) continue;
      entries.push_back({*name, as_i64(spec_field(e, "createdAt")).value_or(0)});
    }
  }
  std::lock_guard lock(list_mu_);
  // An empty answer replaces the stored list too, so a later failure does not bring back buckets
  // that are gone.
  list_cache_.insert_or_assign(project, entries);
  co_return entries;
}

Task<std::expected<std::optional<std::int64_t>, BucketError>> BucketResolver::quota_bytes(std::string project,
                                                                                                    std::string bucket) {
  auto doc = co_await fetch_list(project);
  if (!doc) co_return std::unexpected(plain(doc.error()));
  const JsonValue* e = *doc ? element_for(*(*doc)->root().if_array(), bucket) : nullptr;
  if (!e) co_return std::optional<std::int64_t>{};
  const auto quota = as_i64(spec_field(*e, "quotaBytes"));
  // Zero and negative values mean no quota: 0 gives none, 1 gives 1. A missing bucket gives none
  // as well, not an error.
  if (quota && *quota >= 1) co_return quota;
  co_return std::optional<std::int64_t>{};
}

Task<std::expected<bool, BucketError>> BucketResolver::is_managed(std::string project, std::string bucket) {
  auto doc = co_await fetch_list(project);
  if (!doc) co_return std::unexpected(plain(doc.error()));
  const JsonValue* e = *doc ? element_for(*(*doc)->root().if_array(), bucket) : nullptr;
  if (!e) co_return false;
  // A boolean here decides alone, so false wins even when managedBy is set; a value of another
  // type falls through to managedBy.
  if (const JsonValue* p = spec_field(*e, "platformWriteOnly"); p && p->if_bool()) co_return *p->if_bool();
  const JsonValue* m = spec_field(*e, "managedBy");
  // Tests the pointer, not the text: an empty string counts as managed, null or a number does not.
  co_return m && m->if_string();
}

Task<BucketResolver::PublicLookup> BucketResolver::ask_public(const std::string& bucket,
                                                              const CplaneAsker& asker) const {
  const auto segment = encode_path_segment(bucket);
  if (!segment) co_return std::nullopt;
  CplaneAsker turn = asker;  // named: GCC 12
  const auto slot = co_await calls_->take(std::move(turn));
  // Busy stays distinct from the empty result that the failures below give, so a caller can tell a
  // refused lookup from a bucket with no known public owner.
  if (!slot) co_return std::unexpected(CplaneBusy{});
  auto r = co_await http_.get(fmt::format("{}/v1/object-storage/public-buckets/{}", cplane_url_, *segment), cplane_token_);
  if (!r || r->status < 200 || r->status > 299 || r->body_error) co_return std::nullopt;
  auto doc = JsonDocument::parse(r->body, kLenient);
  if (!doc) co_return std::nullopt;
  const JsonValue* project = member(&doc->root(), "project");
  if (!project || !project->if_string()) co_return std::nullopt;
  co_return *project->if_string();
}

Task<BucketResolver::PublicLookup> BucketResolver::public_project(std::string bucket, std::string client) {
  // A leader whose caller went away learnt nothing: those who joined it are told to retry.
  PublicLookup abandoned = std::unexpected(CplaneBusy{});
  auto turn = co_await publics_.join(bucket, std::move(abandoned));
  if (turn.joined) co_return std::move(*turn.joined);
  // Only the leader's client is charged for the call; those who join spend none of their own
  // share.
  const CplaneAsker asker{CplaneLane::Anonymous, std::move(client)};
  auto owner = co_await ask_public(bucket, asker);
  // A call cut short because the leader's caller went away failed for no fault of the bucket.
  if (co_await async::stop_requested()) owner = std::unexpected(CplaneBusy{});
  turn.leader->publish(owner);
  co_return owner;
}

}  // namespace quorv::gw
