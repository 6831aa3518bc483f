// Blob and upload ids: UUIDs, their text forms and fresh version-4 ids.
#pragma once

#include <boost/uuid/uuid.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quorv::gw {

using Uuid = boost::uuids::uuid;

// Lower-case 8-4-4-4-12 hyphenated text (36 characters).
std::string uuid_text(const Uuid& id);

// Any standard text form, either case: hyphenated, 32 bare hex digits, braced ("{...}") or URN
// ("urn:uuid:..."). None for anything else.
std::optional<Uuid> parse_uuid(std::string_view text);

// A fresh random version-4 UUID (thread-safe).
Uuid random_uuid_v4();

}  // namespace quorv::gw
