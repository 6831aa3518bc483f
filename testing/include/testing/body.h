// Request and response bodies as pull sources and push sinks, so that a body of any size can be
// sent or received without holding it whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorv::testing {

// Header fields in sending order; names compared without regard to case where looked up.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Fills the buffer with the next bytes of a body and returns how many; 0 only at the end.
using BodySource = std::function<std::size_t(std::span<char> buf)>;
// Receives a body piece by piece, in order.
using BodySink = std::function<void(std::string_view piece)>;

// The bytes of `data`, which must outlive the source.
BodySource view_source(std::string_view data);
// `block` repeated until `total` bytes were produced (`block` must outlive the source and be
// non-empty unless total is 0).
BodySource cyclic_source(std::string_view block, std::uint64_t total);

// Deterministic incompressible bytes.
std::string pattern(std::size_t n, std::uint64_t seed = 1);

}  // namespace quorv::testing
