/*
 * Covers address text in two stages: split_host_port only cuts the text in two, while
 * parse_socket_addr decides whether the parts are a numeric address and port. Text such as
 * localhost:http or ::1:80 therefore passes the first and is refused by the second.
 */
#include "base/net/socket_addr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorv {
namespace {

TEST(SocketAddr, SplitAtTheLastColon) {
  struct Case {
    std::string_view text;
    std::optional<std::pair<std::string_view, std::string_view>> parts;
    // Whether the host stood in a full pair of brackets, which are then stripped from it; "[:80"
    // lacks the closing one and keeps its bracket.
    bool bracketed;
  };
  const Case cases[] = {
      {"127.0.0.1:0", {{"127.0.0.1", "0"}}, false},
      {"[::1]:7000", {{"::1", "7000"}}, true},
      {"localhost:http", {{"localhost", "http"}}, false},
      {"::1:80", {{"::1", "80"}}, false},
      {"[]:80", {{"", "80"}}, true},
      {"[:80", {{"[", "80"}}, false},
      {":", {{"", ""}}, false},
      {"1.2.3.4", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto got = split_host_port(c.text);
    // Ends the test on a mismatch, since the lines below read both optionals.
    ASSERT_EQ(got.has_value(), c.parts.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->host, c.parts->first) << c.text;
    EXPECT_EQ(got->port, c.parts->second) << c.text;
    EXPECT_EQ(got->bracketed, c.bracketed) << c.text;
  }
}

// Each row: the text, then to_string() and canonical() of what it parses to, or empty when refused.
TEST(SocketAddr, ParseAndWrite) {
  struct Case {
    std::string_view text;
    std::string written;
    std::string canonical;
  };
  // The edges lie next to each other: port 00080 is read as 80 but 65536 is out of range; scope
  // 4294967295 fits 32 bits and one more does not, while eleven digits are refused even for the
  // value 1. Scope 0 is dropped when written. In c000:201 the bytes 192, 0, 2, 1 appear as c0 00
  // 02 01.
  const Case cases[] = {
      {"0.0.0.0:9000", "0.0.0.0:9000", "0.0.0.0:9000"},
      {"1.2.3.4:00080", "1.2.3.4:80", "1.2.3.4:80"},
      {"[::]:9000", "[::]:9000", "[::]:9000"},
      {"[::1]:7", "[::1]:7", "[::1]:7"},
      {"[fe80::1%2]:80", "[fe80::1%2]:80", "[fe80::1%2]:80"},
      {"[fe80::1%0]:80", "[fe80::1]:80", "[fe80::1]:80"},
      {"[fe80::1%4294967295]:80", "[fe80::1%4294967295]:80", "[fe80::1%4294967295]:80"},
      {"[2001:0DB8:0:0:0:0:0:0001]:80", "[2001:db8::1]:80", "[2001:db8::1]:80"},
      {"[2001:db8:0:1:0:0:0:1]:80", "[2001:db8:0:1::1]:80", "[2001:db8:0:1::1]:80"},
      {"[::ffff:192.0.2.1]:80", "[::ffff:192.0.2.1]:80", "[::ffff:192.0.2.1]:80"},
      // IPv4-compatible: inet_ntop keeps the dotted quad, RFC 5952 writes hex.
      {"[::192.0.2.1]:80", "[::192.0.2.1]:80", "[::c000:201]:80"},
      {"localhost:9000", "", ""},
      {"1.2.3.4", "", ""},
      {"1.2.3.4:", "", ""},
      {"1.2.3.4:65536", "", ""},
      {"1.2.3.4:+80", "", ""},
      {" 1.2.3.4:80", "", ""},
      {"01.2.3.4:80", "", ""},
      {"::1:80", "", ""},
      {"[1.2.3.4]:80", "", ""},
      {"[::1]x:80", "", ""},
      {"[::1]:8:0", "", ""},
      {"[fe80::1%]:80", "", ""},
      {"[fe80::1%eth0]:80", "", ""},
      {"[fe80::1%4294967296]:80", "", ""},
      {"[fe80::1%00000000001]:80", "", ""},
  };
  for (const Case& c : cases) {
    const auto got = parse_socket_addr(c.text);
    // A refused text becomes an empty string here, which is how the table marks refusal.
    EXPECT_EQ(got ? got->to_string() : std::string(), c.written) << c.text;
    EXPECT_EQ(got ? got->canonical() : std::string(), c.canonical) << c.text;
  }
  EXPECT_EQ(parse_socket_addr("[fe80::1%2]:80")->scope_id, 2u);
  // Equality is that of the parsed address, not of its spelling.
  EXPECT_EQ(parse_socket_addr("[::1]:80"), parse_socket_addr("[0:0::1]:00080"));
}

}  // namespace
}  // namespace quorv
