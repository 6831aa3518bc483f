// A complete HTTP answer built by the request frame, independent of the HTTP library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorv::gw {

struct Response {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The first value of a header (name compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

}  // namespace quorv::gw
