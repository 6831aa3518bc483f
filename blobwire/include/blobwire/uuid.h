// Blob identifiers: 16-byte UUIDs, written as lower-case hyphenated text.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorv::blobwire {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};  // in the order the text form writes them

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
  std::string to_string() const;

  // Hyphenated, simple (32 hex digits), braced ("{...}") and "urn:uuid:" forms, either case.
  static std::optional<Uuid> parse(std::string_view text);
  // A fresh random version-4 UUID.
  static Uuid random_v4();

  auto operator<=>(const Uuid&) const = default;
};

}  // namespace quorv::blobwire
