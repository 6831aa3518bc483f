#include "index/maintenance.h"

#include "base/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <map>
#include <vector>

namespace quorv::gw {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "quorv_s3::maintenance";

struct Referenced {
  std::map<std::uint32_t, std::set<Uuid>> by_pg;
  bool unreadable = false;  // some manifest could not be read
};

template <class Row>
void add_manifest(Referenced& out, const Row& row, std::string_view table) {
  auto blobs = parse_manifest(row.manifest_json);
  if (!blobs) {
    log::error(kTarget, "unreadable manifest; this pass deletes nothing",
               {{"table", table}, {"id", row.id}, {"error", blobs.error()}});
    out.unreadable = true;
    return;
  }
  for (const BlobRef& ref : *blobs) out.by_pg[ref.pg].insert(ref.blob);
}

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

}  // namespace

std::shared_ptr<Maintenance> Maintenance::create(std::shared_ptr<IndexStore> index,
                                                 PlacementHandle placement,
                                                 std::shared_ptr<InflightBlobs> inflight,
                                                 blobwire::ClientLimits limits) {
  return std::shared_ptr<Maintenance>(
      new Maintenance(std::move(index), std::move(placement), std::move(inflight), limits));
}

std::chrono::milliseconds Maintenance::leadership_timeout() const {
  const std::uint64_t max = index_->node().election_max_ms();
  const std::uint64_t ms = max > std::numeric_limits<std::uint64_t>::max() / 2
                               ? std::numeric_limits<std::uint64_t>::max()
                               : max * 2;
  const auto cap = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, cap)));
}

std::set<Maintenance::Candidate> Maintenance::candidates() const {
  std::lock_guard lock(candidates_mu_);
  return candidates_;
}

Task<std::expected<MaintenancePass, std::string>> Maintenance::run_once() {
  // Before the tables: a write that records its row and leaves the registry in between is then
  // seen by one of the two.
  const InflightBlobs::IdSet inflight = inflight_ ? inflight_->snapshot_for_pass() : InflightBlobs::IdSet{};

  Referenced referenced;
  auto objects = index_->node().list<S3Object>();
  if (!objects) co_return std::unexpected(objects.error().to_string());
  for (const S3Object& o : *objects) add_manifest(referenced, o, S3Object::TABLE);
  auto parts = index_->node().list<S3MultipartPart>();
  if (!parts) co_return std::unexpected(parts.error().to_string());
  for (const S3MultipartPart& p : *parts) add_manifest(referenced, p, S3MultipartPart::TABLE);

  const std::shared_ptr<const Placement> placement = placement_.current();
  std::set<Candidate> prev;
  {
    std::lock_guard lock(candidates_mu_);
    prev.swap(candidates_);
  }
  std::set<Candidate> next;
  MaintenancePass pass;
  std::vector<ReclaimEntry> reclaim;
  static const std::set<Uuid> kNone;

  for (std::uint32_t pg = 0; pg < placement->pg_count; ++pg) {
    if (pg >= placement->replicas.size() || placement->replicas[pg].empty()) continue;
    const std::vector<std::string>& replicas = placement->replicas[pg];
    const std::uint64_t epoch = pg < placement->epochs.size() ? placement->epochs[pg] : 0;
    const auto ref_it = referenced.by_pg.find(pg);
    const std::set<Uuid>& ref_pg = ref_it == referenced.by_pg.end() ? kNone : ref_it->second;

    std::vector<std::pair<std::string, std::set<Uuid>>> listings;
    for (const std::string& address : replicas) {
      const blobwire::BlobClient client(address, limits_);
      auto listed = co_await client.list(pg);
      if (!listed) continue;
      std::set<Uuid> ids;
      for (const auto& entry : *listed) ids.insert(entry.blob);
      listings.emplace_back(address, std::move(ids));
    }
    if (listings.empty()) continue;

    std::set<Uuid> all;
    for (const auto& [address, ids] : listings) all.insert(ids.begin(), ids.end());
    for (const Uuid& id : all) {
      if (inflight.contains(id)) continue;  // still being written: neither repaired nor reclaimed
      std::vector<std::string> have;
      std::vector<std::string> missing;
      for (const auto& [address, ids] : listings) (ids.contains(id) ? have : missing).push_back(address);

      if (ref_pg.contains(id)) {
        if (missing.empty()) continue;
        const blobwire::BlobClient source(have.front(), limits_);
        auto data = co_await source.get(pg, id);
        if (!data || !*data) continue;
        for (const std::string& address : missing) {
          const blobwire::BlobClient target(address, limits_);
          auto put = co_await target.put(pg, id, **data, epoch);
          if (put) ++pass.repaired;
        }
        continue;
      }
      next.emplace(pg, id);
      if (prev.contains(Candidate(pg, id))) reclaim.push_back(reclaim_entry(id, epoch, pg, std::move(have)));
    }
  }

  {
    std::lock_guard lock(candidates_mu_);
    candidates_ = std::move(next);
  }
  if (referenced.unreadable || reclaim.empty()) co_return pass;

  const S3DeleteManifest manifest = delete_manifest_for(reclaim);
  auto committed = co_await index_->commit_delete_manifest(manifest);
  if (!committed) co_return std::unexpected(committed.error().to_string());

  for (const ReclaimEntry& entry : reclaim) {
    for (const std::string& address : entry.holders) {
      const blobwire::BlobClient client(address, limits_);
      auto removed = co_await client.remove(entry.pg, entry.blob, entry.epoch);
      if (removed) ++pass.reclaimed;
    }
  }
  auto dropped = co_await index_->drop_delete_manifest(manifest.id);
  if (!dropped) {
    log::debug(kTarget, "delete manifest not dropped",
               {{"error", dropped.error().to_string()}, {"manifest", manifest.id}});
  }
  co_return pass;
}

Task<void> Maintenance::loop(std::chrono::milliseconds interval) {
  auto executor = co_await asio::this_coro::executor;
  const auto leadership = leadership_timeout();
  asio::steady_timer timer(executor);
  while (true) {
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
  asio::co_spawn(executor, [self = shared_from_this(), interval]() { return self->loop(interval); },
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     log::error(kTarget, "maintenance task ended", {{"error", ex.what()}});
                   }
                 });
}

}  // namespace quorv::gw
