// Header fields in sending order, repeated names kept: the form in which the proxy signs, sends
// and receives headers.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quorv::proxy {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

}  // namespace quorv::proxy
