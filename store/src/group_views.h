// Summaries of a table's rows grouped by one text column, held in memory beside the store file:
// per value of the column either the primary keys of its rows or the sum of one integer column.
// A value's summary is built from the file the first time it is asked for and is then kept
// current by every applied write set; a restore forgets them all. Nothing of it is stored.
//
// Every apply and every restore holds the views' lock from before its write transaction until
// its changes are noted, so that a summary being built sees each write set exactly once: in the
// snapshot it reads (taken under the lock) or as a change noted after it.
#pragma once

#include <compare>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ruvel/bytes.h"
#include "ruvel/catalog.h"

namespace ruvel::detail {

struct GroupSpec {
  std::string table;       // the relational table
  std::string column;      // a Text column
  std::string sum_column;  // an Int column to sum; empty: keep the primary keys instead

  auto operator<=>(const GroupSpec&) const = default;
};

// One row's place in a grouping: the text of its group column, and its summand.
struct RowShare {
  std::string value;
  std::int64_t amount = 0;
};

// The share of a full row (pairs of column name and value); none when its group column is not
// text.
template <class FullRow>
std::optional<RowShare> share_of(const GroupSpec& spec, const FullRow& row) {
  const std::string* text = nullptr;
  std::int64_t amount = 0;
  for (const auto& [name, value] : row) {
    if (name == spec.column) {
      text = value.if_text();
    } else if (!spec.sum_column.empty() && name == spec.sum_column) {
      if (const std::int64_t* n = value.if_int()) amount = *n;
    }
  }
  if (text == nullptr) return std::nullopt;
  return RowShare{*text, amount};
}

struct GroupSummary {
  std::set<Bytes> keys;  // encoded primary keys, when the view sums no column
  __int128 sum = 0;
};

class GroupViews {
 public:
  struct Watch {
    const GroupSpec* spec;
    const TableDef* def;
  };

  // The writes of one apply or restore, under the views' lock.
  class Apply {
   public:
    // The groupings over the key-value table (a row table); empty for one nobody asked about.
    std::vector<Watch> watching(std::string_view kv_table) const;
    // One row's change within the write set: its share before and after (none: no row).
    void note(const GroupSpec& spec, ByteView pk, const std::optional<RowShare>& before,
              const std::optional<RowShare>& after);
    // The write transaction committed: the noted changes take effect.
    void committed();
    // The store file's tables were replaced: every summary is forgotten.
    void replaced();

   private:
    friend class GroupViews;
    struct Change {
      const GroupSpec* spec;
      std::string value;
      Bytes pk;
      bool present;  // the row is in the group after the change
      __int128 delta;
    };
    explicit Apply(GroupViews& views) : views_(views), lock_(views.mu_) {}
    GroupViews& views_;
    std::unique_lock<std::mutex> lock_;
    std::vector<Change> changes_;
  };

  Apply begin_apply() { return Apply(*this); }

  // A summary in the making: the caller reads the group's rows from a snapshot taken under the
  // lock, then hands them to finish or gives up with abandon.
  struct Build {
    std::uint64_t generation = 0;
  };
  // The summary when it is ready. Otherwise, once no other caller is building it, marks it as
  // built by this caller and runs `snapshot` under the lock. `def` is the table's definition and
  // `kv_table` its row table, kept for reading later writes.
  std::variant<GroupSummary, Build> ready_or_build(const GroupSpec& spec, const TableDef& def,
                                                   const std::string& kv_table, const std::string& value,
                                                   const std::function<void()>& snapshot);
  // Completes a build with the rows read from its snapshot; nullopt when a restore came in
  // between (the caller builds again).
  std::optional<GroupSummary> finish(const GroupSpec& spec, const std::string& value, const Build& build,
                                     GroupSummary from_snapshot);
  // A build that failed: another caller may try.
  void abandon(const GroupSpec& spec, const std::string& value, const Build& build);

 private:
  struct Group {
    bool ready = false;
    GroupSummary summary;              // while building: the changes after the snapshot only
    std::map<Bytes, bool> later_keys;  // while building: the last change of each key
  };
  struct Tracker {
    TableDef def;
    std::string kv_table;
    std::map<std::string, Group, std::less<>> groups;
  };

  Group* find(const GroupSpec& spec, std::string_view value);

  std::mutex mu_;
  std::condition_variable built_;
  std::uint64_t generation_ = 0;  // raised by every restore
  std::map<GroupSpec, Tracker> trackers_;
};

}  // namespace ruvel::detail
