#include "base/http_status.h"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace quorv {

std::string status_text(unsigned status) {
  namespace http = boost::beast::http;
  switch (status) {
    // Registered codes the HTTP library lacks, and its codes that are no standard's.
    case 103: return "103 Early Hints";
    case 418: return "418 I'm a teapot";
    case 425: return "425 Too Early";
    case 444:
    case 499:
    case 599: return fmt::format("{} <unknown status code>", status);
    default: break;
  }
  if (http::int_to_status(status) == http::status::unknown) return fmt::format("{} <unknown status code>", status);
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

}  // namespace quorv
