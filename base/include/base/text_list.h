// Lists of texts in the usual bracketed form for messages and log fields: ["a", "b \"c\""].
#pragma once

#include <string>
#include <vector>

namespace quorv {

// Each text in double quotes; quotes and backslashes escaped with a backslash, control
// characters as backslash escapes.
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace quorv
