// The stripes of an object's or part's data, and the JSON form the index stores them in.
#pragma once

#include "blobwire/uuid.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::gw {

using blobwire::Uuid;

// One stripe of an object's or part's data. `pg` is the group it was written to; readers use
// it as stored and never derive it again from the id.
struct BlobRef {
  std::uint32_t pg = 0;
  Uuid blob{};
  std::uint64_t len = 0;

  bool operator==(const BlobRef&) const = default;
};

// [{"pg":N,"blob":"<uuid>","len":N},...] with no whitespace.
std::string manifest_json(const std::vector<BlobRef>& blobs);

// Reads a manifest: objects with the three keys in any order (others ignored) or [pg, blob,
// len] arrays; whitespace allowed; the blob id in any standard UUID text form. Anything else
// (a missing or repeated key, a wrong type or range, trailing text) makes the whole text
// unreadable: the error names why.
std::expected<std::vector<BlobRef>, std::string> parse_manifest(std::string_view json);

}  // namespace quorv::gw
