/*
 * Compares the blobs that index rows reference with those that replicas list, then copies what is
 * missing and deletes what nothing references. loop confirms leadership and starts run_once, which
 * alternates read_window and sweep_group until the windows have covered the groups. A Sweep
 * travels through these calls and collects the findings; deletions wait in it until the last
 * window was read, so an unreadable manifest in a late window can still call off the batch. Only
 * the candidate set outlives a pass, and its mutex is not held across a co_await.
 */
#include "index/maintenance.h"

#include "base/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace quorv::gw {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "quorv_s3::maintenance";
// Rows read at a time.
constexpr std::size_t kPageRows = 512;

// Keeps what reclaim needs once the sweep has moved on: the epoch its group had in the pass's
// placement, and the replicas that listed the blob.
struct ReclaimEntry {
  Uuid blob;
  std::uint64_t epoch = 0;
  std::uint32_t pg = 0;
  std::vector<std::string> holders;
};

// Outside any coroutine body, for GCC 12.
ReclaimEntry reclaim_entry(const Uuid& blob, std::uint64_t epoch, std::uint32_t pg,
                           std::vector<std::string> holders) {
  ReclaimEntry e;
  e.blob = blob;
  e.epoch = epoch;
  e.pg = pg;
  e.holders = std::move(holders);
  return e;
}

S3DeleteManifest delete_manifest_for(const std::vector<ReclaimEntry>& entries) {
  std::vector<std::pair<std::uint32_t, Uuid>> pairs;
  pairs.reserve(entries.size());
  for (const ReclaimEntry& e : entries) pairs.emplace_back(e.pg, e.blob);
  S3DeleteManifest m;
  m.id = Uuid::random_v4().to_string();
  m.entries_json = S3DeleteManifest::entries_to_json(pairs);
  m.created_at = now_ns();
  return m;
}

// Every row of the table in primary-key order, a page at a time.
template <class Row, class Visit>
std::expected<void, std::string> for_each_row(const ruvel::Node& node, Visit visit) {
  // Owns the id where the next page starts; `start` is only a view of it, so it must not change
  // until the scan has returned.
  std::optional<std::string> after;
  for (;;) {
    std::optional<std::string_view> start;
    if (after) start = *after;
    auto page = node.scan_text_prefix<Row>("", start, kPageRows);
    if (!page) return std::unexpected(page.error().to_string());
    for (const Row& row : *page) visit(row);
    // A full page cannot tell that it was the last: 1024 rows take two full pages and a third,
    // empty scan.
    if (page->size() < kPageRows) return {};
    after = std::move(page->back().id);
  }
}

// One replica's listing of a group.
struct Listing {
  std::string address;
  std::set<Uuid> ids;
};

}  // namespace

// The referenced blobs of groups [first, end), each group's ids sorted and unique.
struct Maintenance::Window {
  std::uint32_t first = 0;
  // Exclusive. add can only lower it, and run_once starts the next window there, so groups dropped
  // here are read again rather than lost.
  std::uint32_t end = 0;
  std::map<std::uint32_t, std::vector<Uuid>> by_pg;
  std::size_t count = 0;
  bool unreadable = false;  // some manifest could not be read

  // Drops the highest groups while the window holds more than `budget`, keeping one at least.
  void add(const BlobRef& ref, std::size_t budget) {
    // The second test also refuses groups dropped earlier in the same read. Taking one back would
    // leave it without its earlier references, and those blobs would look unreferenced.
    if (ref.pg < first || ref.pg >= end) return;
    by_pg[ref.pg].push_back(ref.blob);
    ++count;
    // With a budget of 3 and references to groups 5, 5, 9, 7, the fourth makes 4: group 9 goes,
    // count falls to 3 and end becomes 9. Keeping one group keeps end above first; otherwise
    // run_once could read the same window for ever.
    while (count > budget && by_pg.size() > 1) {
      const auto last = std::prev(by_pg.end());
      count -= last->second.size();
      end = last->first;
      by_pg.erase(last);
    }
  }

  // Must run after the last add and before referenced, whose binary search needs sorted ids.
  void seal() {
    for (auto& [pg, ids] : by_pg) {
      std::ranges::sort(ids);
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
  }

  bool referenced(std::uint32_t pg, const Uuid& id) const {
    const auto it = by_pg.find(pg);
    return it != by_pg.end() && std::ranges::binary_search(it->second, id);
  }
};

// What a pass has found so far.
struct Maintenance::Sweep {
  InflightBlobs::IdSet inflight;
  std::set<Candidate> prev;
  // Unreferenced blobs of this pass, including those put up for deletion, so that a copy whose
  // removal failed can be tried again in the next pass.
  std::set<Candidate> next;
  std::vector<ReclaimEntry> reclaim;
  MaintenancePass pass;
};

std::shared_ptr<Maintenance> Maintenance::create(std::shared_ptr<IndexStore> index,
                                                 PlacementHandle placement,
                                                 std::shared_ptr<InflightBlobs> inflight,
                                                 blobwire::ClientLimits limits,
                                                 std::size_t piece_references) {
  return std::shared_ptr<Maintenance>(new Maintenance(std::move(index), std::move(placement), std::move(inflight),
                                                      limits, std::max<std::size_t>(piece_references, 1)));
}

std::chrono::milliseconds Maintenance::leadership_timeout() const {
  const std::uint64_t max = index_->node().election_max_ms();
  // Doubles without wrapping: 300 gives 600, while a value above half the 64-bit range gives the
  // maximum, which the cap below brings into the signed range of milliseconds.
  const std::uint64_t ms = max > std::numeric_limits<std::uint64_t>::max() / 2
                               ? std::numeric_limits<std::uint64_t>::max()
                               : max * 2;
  const auto cap = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, cap)));
}

std::set<Maintenance::Candidate> Maintenance::candidates() const {
  // Returns a copy. While a pass runs the set is empty, because run_once has swapped it out.
  std::lock_guard lock(candidates_mu_);
  return candidates_;
}

std::expected<Maintenance::Window, std::string> Maintenance::read_window(std::uint32_t first,
                                                                          std::uint32_t end,
                                                                          bool log_unreadable) const {
  Window window;
  window.first = first;
  window.end = end;
  const auto add_manifest = [&](const auto& row, std::string_view table) {
    auto blobs = parse_manifest(row.manifest_json);
    if (!blobs) {
      if (log_unreadable) {
        log::error(kTarget, "unreadable manifest; this pass deletes nothing",
                   {{"table", table}, {"id", row.id}, {"error", blobs.error()}});
      }
      // The row adds no references, so its blobs look unreferenced in this window; the flag keeps
      // run_once from deleting on that basis.
      window.unreadable = true;
      return;
    }
    for (const BlobRef& ref : *blobs) window.add(ref, piece_references_);
  };
  auto objects = for_each_row<S3Object>(index_->node(), [&](const S3Object& o) { add_manifest(o, S3Object::TABLE); });
  if (!objects) return std::unexpected(std::move(objects.error()));
  // Parts of uploads not yet completed hold blobs too; without this scan those would count as
  // unreferenced.
  auto parts = for_each_row<S3MultipartPart>(
      index_->node(), [&](const S3MultipartPart& p) { add_manifest(p, S3MultipartPart::TABLE); });
  if (!parts) return std::unexpected(std::move(parts.error()));
  window.seal();
  return window;
}

Task<void> Maintenance::repair(std::uint32_t pg, Uuid blob, std::uint64_t epoch, std::string source,
                               std::vector<std::string> targets, Sweep& sweep) const {
  const blobwire::BlobClient from(source, limits_);
  auto data = co_await from.get(pg, blob);
  // Neither a failed read nor an absent blob is reported; the gap remains for a later pass to
  // find.
  if (!data || !*data) co_return;
  for (const std::string& address : targets) {
    const blobwire::BlobClient target(address, limits_);
    auto put = co_await target.put(pg, blob, **data, epoch);
    if (put) ++sweep.pass.repaired;
  }
}

Task<void> Maintenance::sweep_group(const Placement& placement, std::uint32_t pg, const Window& window,
                                    Sweep& sweep) const {
  if (pg >= placement.replicas.size() || placement.replicas[pg].empty()) co_return;
  const std::uint64_t epoch = pg < placement.epochs.size() ? placement.epochs[pg] : 0;

  std::vector<Listing> listings;
  for (const std::string& address : placement.replicas[pg]) {
    const blobwire::BlobClient client(address, limits_);
    auto listed = co_await client.list(pg);
    // A replica that does not answer is left out entirely, neither copied to nor counted as
    // lacking a blob. If A lists x, B lists nothing and C fails, have is {A} and missing is {B}.
    if (!listed) continue;
    Listing listing;
    listing.address = address;
    for (const auto& entry : *listed) listing.ids.insert(entry.blob);
    listings.push_back(std::move(listing));
  }
  if (listings.empty()) co_return;

  std::set<Uuid> all;
  for (const Listing& listing : listings) all.insert(listing.ids.begin(), listing.ids.end());
  for (const Uuid& id : all) {
    // The skip also keeps the blob out of next, so its two-pass count starts afresh once the write
    // has ended.
    if (sweep.inflight.contains(id)) continue;  // still being written: neither repaired nor reclaimed
    std::vector<std::string> have;
    std::vector<std::string> missing;
    for (const Listing& listing : listings) {
      (listing.ids.contains(id) ? have : missing).push_back(listing.address);
    }
    if (window.referenced(pg, id)) {
      if (missing.empty()) continue;
      std::string source = std::move(have.front());
      co_await repair(pg, id, epoch, std::move(source), std::move(missing), sweep);
      continue;
    }
    // Pass 1 puts the blob into next, which becomes prev of pass 2; found again there, it goes to
    // reclaim. A pass that sees it referenced or in flight breaks the chain.
    sweep.next.emplace(pg, id);
    if (sweep.prev.contains(Candidate(pg, id))) {
      sweep.reclaim.push_back(reclaim_entry(id, epoch, pg, std::move(have)));
    }
  }
}

Task<std::expected<void, std::string>> Maintenance::reclaim(Sweep& sweep) const {
  const S3DeleteManifest manifest = delete_manifest_for(sweep.reclaim);
  auto committed = co_await index_->commit_delete_manifest(manifest);
  // No replica is asked to delete before the manifest is committed; on failure the candidates are
  // already stored for the next pass.
  if (!committed) co_return std::unexpected(committed.error().to_string());

  for (const ReclaimEntry& entry : sweep.reclaim) {
    for (const std::string& address : entry.holders) {
      const blobwire::BlobClient client(address, limits_);
      auto removed = co_await client.remove(entry.pg, entry.blob, entry.epoch);
      // Counts copies, not blobs: one blob removed from three replicas adds 3. A failed removal
      // does not end the batch.
      if (removed) ++sweep.pass.reclaimed;
    }
  }
  auto dropped = co_await index_->drop_delete_manifest(manifest.id);
  if (!dropped) {
    log::debug(kTarget, "delete manifest not dropped",
               {{"error", dropped.error().to_string()}, {"manifest", manifest.id}});
  }
  co_return std::expected<void, std::string>{};
}

Task<std::expected<MaintenancePass, std::string>> Maintenance::run_once() {
  Sweep sweep;
  // Before the tables: a write that records its row and leaves the registry in between is then
  // seen by one of the two.
  if (inflight_) sweep.inflight = inflight_->snapshot_for_pass();
  const std::shared_ptr<const Placement> placement = placement_.current();
  {
    std::lock_guard lock(candidates_mu_);
    sweep.prev.swap(candidates_);
  }

  // Unreadable manifests are logged once per pass, by the first window's read.
  bool unreadable = false;
  std::uint32_t first = 0;
  do {
    // With 100 groups and a first window cut at 40, the second call asks for [40, 100).
    auto window = read_window(first, placement->pg_count, first == 0);
    if (!window) {
      // A pass that could not read the index leaves the candidates as they were.
      std::lock_guard lock(candidates_mu_);
      candidates_ = std::move(sweep.prev);
      co_return std::unexpected(std::move(window.error()));
    }
    unreadable = unreadable || window->unreadable;
    for (std::uint32_t pg = window->first; pg < window->end; ++pg) {
      co_await sweep_group(*placement, pg, *window, sweep);
    }
    first = window->end;
  } while (first < placement->pg_count);

  {
    std::lock_guard lock(candidates_mu_);
    // Stored before any deletion and even if deletions are held back, so a pass with an unreadable
    // manifest still counts as a sighting.
    candidates_ = std::move(sweep.next);
  }
  if (unreadable || sweep.reclaim.empty()) co_return sweep.pass;
  auto reclaimed = co_await reclaim(sweep);
  if (!reclaimed) co_return std::unexpected(std::move(reclaimed.error()));
  co_return sweep.pass;
}

Task<void> Maintenance::loop(std::chrono::milliseconds interval) {
  auto executor = co_await asio::this_coro::executor;
  const auto leadership = leadership_timeout();
  asio::steady_timer timer(executor);
  while (true) {
    // Set anew after each pass, so a long pass delays the next one instead of overlapping it.
    timer.expires_after(interval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto leader = co_await index_->node().confirm_leadership(leadership);
    if (!leader) {
      log::debug(kTarget, "object maintenance skipped — not the quorum-fresh index leader",
                 {{"error", leader.error().to_string()}});
      continue;
    }
    auto pass = co_await run_once();
    if (!pass) {
      log::warn(kTarget, "object maintenance pass failed", {{"error", pass.error()}});
    } else if (pass->repaired > 0 || pass->reclaimed > 0) {
      log::info(kTarget, "object maintenance",
                {{"repaired", pass->repaired}, {"reclaimed", pass->reclaimed}});
    }
  }
}

void Maintenance::spawn(asio::any_io_executor executor, std::chrono::milliseconds interval) {
  // The lambda's copy of self keeps the object alive while the coroutine runs; loop itself holds
  // only a plain this.
  asio::co_spawn(executor, [self = shared_from_this(), interval]() { return self->loop(interval); },
                 [](std::exception_ptr e) {
                   // The loop has no normal end, so it is an exception that brings control here;
                   // it is logged and the task is not started again.
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     log::error(kTarget, "maintenance task ended", {{"error", ex.what()}});
                   }
                 });
}

}  // namespace quorv::gw
