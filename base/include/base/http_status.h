// Status lines as people read them.
#pragma once

#include <string>

namespace quorv {

// "503 Service Unavailable"; a code without a standard reason phrase gets "<unknown status code>".
std::string status_text(unsigned status);

}  // namespace quorv
