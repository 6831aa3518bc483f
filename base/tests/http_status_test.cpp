/*
 * Checks that a status code is written with its standard phrase, and that codes without one, such
 * as 0 and 499, get a placeholder instead of an empty phrase.
 */
#include "base/http_status.h"

#include <gtest/gtest.h>

namespace quorv {
namespace {

TEST(StatusText, StandardPhrasesOnly) {
  const std::vector<std::pair<unsigned, std::string>> cases = {
      {200, "200 OK"},          {302, "302 Found"},
      {404, "404 Not Found"},   {503, "503 Service Unavailable"},
      {103, "103 Early Hints"}, {418, "418 I'm a teapot"},
      {299, "299 <unknown status code>"}, {499, "499 <unknown status code>"},
      {599, "599 <unknown status code>"}, {0, "0 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text);
}

}  // namespace
}  // namespace quorv
