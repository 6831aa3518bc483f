// Seeded checks that paging never loses or repeats an entry: a listing followed page by page
// (NextMarker or NextContinuationToken) gives exactly the entries of one unlimited listing.
#include "gateway/ops/list_objects.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace quorv::gw {
namespace {

// An ordered set served in pages. It keeps a reference, so the set must outlive the source.
class SetSource : public ObjectPageSource {
 public:
  explicit SetSource(const std::set<std::string>& keys) : keys_(keys) {}
  std::expected<std::vector<ListedObject>, ObjectPageError> page(std::string_view prefix,
                                                                 std::optional<std::string_view> start_after,
                                                                 std::size_t limit) override {
    std::vector<ListedObject> out;
    // start_after is exclusive, hence upper_bound; without it the scan begins at the first key not
    // below the prefix.
    auto it = start_after ? keys_.upper_bound(std::string(*start_after)) : keys_.lower_bound(std::string(prefix));
    // Keys below the prefix are let through when start_after lies before it: with prefix b and
    // start_after a, the key aa is returned, and the walk has to skip it. The set is sorted, so
    // the first key past the prefix range ends the scan.
    for (; it != keys_.end() && out.size() < limit && (it->starts_with(prefix) || *it < prefix); ++it) {
      out.push_back({*it, "e", 1, 0});
    }
    return out;
  }

 private:
  const std::set<std::string>& keys_;
};

// Entries as "k:" + key or "p:" + common prefix, in listing order (contents before prefixes
// within one answer, so compare as a set plus a count).
std::multiset<std::string> reference(const std::set<std::string>& keys, const std::string& prefix,
                                     const std::string& delimiter) {
  std::multiset<std::string> out;
  std::set<std::string> seen;
  for (const auto& k : keys) {
    if (!k.starts_with(prefix)) continue;
    // The search begins after the prefix, so a delimiter inside the prefix forms no group: prefix
    // a/ and key a/b/c give a/b/.
    const std::size_t at = delimiter.empty() ? std::string::npos : k.find(delimiter, prefix.size());
    if (at == std::string::npos) {
      out.insert("k:" + k);
    } else if (seen.insert(k.substr(0, at + delimiter.size())).second) {
      out.insert("p:" + k.substr(0, at + delimiter.size()));
    }
  }
  return out;
}

TEST(ListObjectsPaging, FollowingPagesListsEverythingOnce) {
  std::mt19937 rng(20261212);
  // With so few characters, two of them used in delimiters, shared prefixes and groups come up
  // often.
  const std::string alphabet = "ab/-";
  const auto random_text = [&](std::size_t max_len) {
    std::string s(std::uniform_int_distribution<std::size_t>(0, max_len)(rng), 'a');
    for (char& c : s) c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    return s;
  };
  for (int round = 0; round < 400; ++round) {
    std::set<std::string> keys;
    const int n = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int i = 0; i < n; ++i) {
      std::string k = random_text(6);
      if (!k.empty()) keys.insert(k);
    }
    const std::string prefix = random_text(2);
    const std::string delimiter = std::vector<std::string>{"", "/", "-", "a/"}[round % 4];
    const std::string max_keys = std::to_string(std::uniform_int_distribution<int>(1, 5)(rng));
    // Odd rounds use version 2 with the delimiters / and a/, even rounds version 1 with none or -.
    const bool v2 = round % 2 == 1;

    SetSource source(keys);
    // A multiset, so that an entry repeated on a later page fails the comparison; a set would hide
    // it.
    std::multiset<std::string> got;
    std::optional<std::string> next;
    int answers = 0;
    while (true) {
      QueryMap query = {{"prefix", prefix}, {"delimiter", delimiter}, {"max-keys", max_keys}};
      if (v2) query["list-type"] = "2";
      if (next) query[v2 ? "continuation-token" : "marker"] = *next;
      auto listing = walk_objects(list_objects_params(query), source);
      ASSERT_TRUE(listing);
      for (const auto& o : listing->contents) got.insert("k:" + o.key);
      for (const auto& p : listing->common_prefixes) got.insert("p:" + p);
      // Contents and common prefixes share the one max-keys budget.
      ASSERT_LE(listing->contents.size() + listing->common_prefixes.size(), std::stoul(max_keys));
      if (!listing->truncated) break;
      next = v2 ? encode_continuation_token(listing->last_marker) : listing->last_marker;
      // At most 40 keys with at least one entry per page need no more than 40 pages, so reaching
      // 100 means that the marker has stopped moving.
      ASSERT_LT(++answers, 100) << "paging does not end";
    }
    EXPECT_EQ(got, reference(keys, prefix, delimiter))
        << "round " << round << " prefix '" << prefix << "' delimiter '" << delimiter << "' max-keys " << max_keys;
  }
}

}  // namespace
}  // namespace quorv::gw
