// Helpers shared by the Raft storage tests.
#pragma once

#include <expected>
#include <filesystem>
#include <type_traits>

#include <gtest/gtest.h>
#include <string>

#include "ruvel/raft/records.h"
#include "ruvel/raft/types.h"
#include "ruvel/writeset.h"
#include "testing/temp_dir.h"

namespace ruvel::raft::test {

using ScratchDir = quorv::testing::TempDir;

inline LogId lid(std::uint64_t term, NodeId node, std::uint64_t index) {
  return {{term, node}, index};
}

inline Entry blank(std::uint64_t index, std::uint64_t term = 1) {
  return {lid(term, 1, index), BlankPayload{}};
}

inline Membership one_voter(NodeId id, std::string address = "127.0.0.1:7001") {
  Membership m;
  m.configs.push_back({id});
  m.nodes[id] = AddressRecord{std::move(address)};
  return m;
}

inline Entry normal(const LogId& id, const WriteSet& ws) {
  return normal_entry(id, encode_write_set(ws));
}

}  // namespace ruvel::raft::test

namespace ruvel::raft::test {

// The value of a result that must have succeeded (a default value after recording the failure).
template <class T, class E>
T must(std::expected<T, E> r) {
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error().to_string();
    if constexpr (std::is_default_constructible_v<T>) return T{};
  }
  return std::move(*r);
}

}  // namespace ruvel::raft::test
