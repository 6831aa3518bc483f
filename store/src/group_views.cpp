/*
 * Keeps group summaries in step with writes through two paths that meet under mu_. A reader calls
 * ready_or_build and gets either a copy of a ready summary or a Build, which it must end with
 * finish or abandon, since other callers for that value wait until then. A writer holds an Apply,
 * collects changes with note and puts them into effect with committed; destroying it earlier
 * discards them. generation_ ties a build to the tables it read.
 */
#include "group_views.h"

namespace ruvel::detail {

// Call with mu_ held; the pointer is good only until the group is erased or the trackers are
// cleared.
GroupViews::Group* GroupViews::find(const GroupSpec& spec, std::string_view value) {
  const auto tracker = trackers_.find(spec);
  if (tracker == trackers_.end()) return nullptr;
  const auto group = tracker->second.groups.find(value);
  return group == tracker->second.groups.end() ? nullptr : &group->second;
}

std::vector<GroupViews::Watch> GroupViews::Apply::watching(std::string_view kv_table) const {
  std::vector<Watch> out;
  for (const auto& [spec, tracker] : views_.trackers_) {
    if (tracker.kv_table == kv_table && !tracker.groups.empty()) out.push_back({&spec, &tracker.def});
  }
  return out;
}

void GroupViews::Apply::note(const GroupSpec& spec, ByteView pk, const std::optional<RowShare>& before,
                             const std::optional<RowShare>& after) {
  // Builds begin under the lock this apply holds: a value without a group now has none at commit.
  const auto add = [&](const RowShare& share, bool present) {
    if (views_.find(spec, share.value) == nullptr) return;
    // Widened before it is negated, because the lowest 64-bit value has no positive counterpart in
    // 64 bits.
    const __int128 amount = share.amount;
    // Keeps the address of spec, which must therefore outlive committed.
    changes_.push_back({&spec, share.value, Bytes(pk.begin(), pk.end()), present, present ? amount : -amount});
  };
  // Removal goes first, so a row staying in its group ends as present; an amount going from 5 to 8
  // adds -5 and +8, net +3.
  if (before) add(*before, false);
  if (after) add(*after, true);
}

void GroupViews::Apply::committed() {
  for (Change& change : changes_) {
    Group* group = views_.find(*change.spec, change.value);
    if (group == nullptr) continue;
    group->summary.sum += change.delta;
    if (!change.spec->sum_column.empty()) continue;
    // The snapshot's keys are not here yet, so a removal has to be remembered rather than erased.
    if (!group->ready) {
      group->later_keys[std::move(change.pk)] = change.present;
    } else if (change.present) {
      group->summary.keys.insert(std::move(change.pk));
    } else {
      group->summary.keys.erase(change.pk);
    }
  }
  changes_.clear();
}

void GroupViews::Apply::replaced() {
  changes_.clear();
  views_.trackers_.clear();
  ++views_.generation_;
  // Waiters wake, find no group and start builds of their own.
  views_.built_.notify_all();
}

std::variant<GroupSummary, GroupViews::Build> GroupViews::ready_or_build(const GroupSpec& spec,
                                                                         const TableDef& def,
                                                                         const std::string& kv_table,
                                                                         const std::string& value,
                                                                         const std::function<void()>& snapshot) {
  std::unique_lock lock(mu_);
  for (;;) {
    Group* group = find(spec, value);
    if (group == nullptr) break;
    if (group->ready) return group->summary;
    built_.wait(lock);
  }
  auto [tracker, created] = trackers_.try_emplace(spec);
  if (created) {
    tracker->second.def = def;
    tracker->second.kv_table = kv_table;
  }
  // The group must exist before the lock is released, or note would drop changes made after the
  // snapshot.
  tracker->second.groups.try_emplace(value);
  snapshot();
  return Build{generation_};
}

std::optional<GroupSummary> GroupViews::finish(const GroupSpec& spec, const std::string& value,
                                               const Build& build, GroupSummary from_snapshot) {
  std::lock_guard lock(mu_);
  if (build.generation != generation_) return std::nullopt;
  Group* group = find(spec, value);
  if (group == nullptr) return std::nullopt;
  // The stored sum holds only later deltas: a snapshot sum of 10 and a delta of +3 give 13.
  from_snapshot.sum += group->summary.sum;
  for (auto& [pk, present] : group->later_keys) {
    if (present) {
      from_snapshot.keys.insert(pk);
    } else {
      from_snapshot.keys.erase(pk);
    }
  }
  group->later_keys.clear();
  group->summary = std::move(from_snapshot);
  group->ready = true;
  built_.notify_all();
  return group->summary;
}

void GroupViews::abandon(const GroupSpec& spec, const std::string& value, const Build& build) {
  std::lock_guard lock(mu_);
  // A stale build must not erase a group that another caller began after the replacement.
  if (build.generation == generation_) {
    if (const auto tracker = trackers_.find(spec); tracker != trackers_.end()) tracker->second.groups.erase(value);
  }
  built_.notify_all();
}

}  // namespace ruvel::detail
