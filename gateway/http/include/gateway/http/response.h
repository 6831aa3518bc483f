// A complete HTTP answer built by the request frame, independent of the HTTP library.
#pragma once

#include "base/memory_budget.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorv::gw {

class BodySource;  // gateway/http/request.h

struct Response {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // When set, the body is produced piece by piece instead of `body` (a large object streamed
  // from the blob servers). A `content-length` header, when given, is sent as is; otherwise the
  // body goes out chunked.
  std::shared_ptr<BodySource> stream;
  // The head of a streamed body goes out before its first piece is asked for, not with it: for a
  // source that may stall between the two (a relayed answer), so the client is not kept waiting.
  bool head_before_body = false;
  // The room `body` took in the memory budget before it was built, kept until it has been written
  // (none: the server takes room for a large body itself).
  std::shared_ptr<MemoryBudget::Hold> room;

  // The first value of a header (name compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

}  // namespace quorv::gw
