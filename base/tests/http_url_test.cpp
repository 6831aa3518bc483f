/*
 * Tests the splitting of an absolute http or https URL into the parts a client needs to connect
 * and send a request. One table holds accepted and refused URLs, and a refusal must name the right
 * kind of error, not merely fail. A second table takes the error back to describe_url_error
 * together with the URL and checks the text shown to a user, in which anything before an @ is
 * masked.
 */
#include "base/net/http_url.h"

#include <gtest/gtest.h>

#include <variant>

namespace quorv {
namespace {

// What an accepted URL should yield. The host drops the port and the IPv6 brackets, while
// host_port keeps both as written, so "h:00080" stays beside port 80.
struct Parsed {
  bool https;
  std::string_view host;
  std::string_view host_port;
  std::uint16_t port;
  std::string_view request_target;
};

TEST(HttpUrl, ParseGoodAndBad) {
  struct Case {
    std::string_view url;
    std::variant<Parsed, UrlError> want;
  };
  // A query without a path gets a slash in front, giving "/?q". The port 18446744073709551697 is
  // 2^64 + 81 and would pass as 81 if the arithmetic wrapped. "cplane.example:80" fails on its
  // scheme because dots are legal there, so the host is read as one.
  const Case cases[] = {
      {"http://127.0.0.1:18090", Parsed{false, "127.0.0.1", "127.0.0.1:18090", 18090, "/"}},
      {"https://cplane.example/v1/keys?id=a%2Fb", Parsed{true, "cplane.example", "cplane.example", 443, "/v1/keys?id=a%2Fb"}},
      {"http://cplane.example/", Parsed{false, "cplane.example", "cplane.example", 80, "/"}},
      {"HTTPS://Cplane.Example:8443/x", Parsed{true, "Cplane.Example", "Cplane.Example:8443", 8443, "/x"}},
      {"http://[::1]:9000/a", Parsed{false, "::1", "[::1]:9000", 9000, "/a"}},
      {"http://h:65535?q", Parsed{false, "h", "h:65535", 65535, "/?q"}},
      {"http://h:00080/", Parsed{false, "h", "h:00080", 80, "/"}},
      {"http://h/a%20b/", Parsed{false, "h", "h", 80, "/a%20b/"}},

      {"http://h:/", UrlError::Port},
      {"http://h:", UrlError::Port},
      {"http://h:0/", UrlError::Port},
      {"http://h:65536/", UrlError::Port},
      {"http://h:99999/", UrlError::Port},
      {"http://h:000080/", UrlError::Port},
      {"http://h:18446744073709551697/", UrlError::Port},
      {"http:///path", UrlError::Host},
      {"http:/path", UrlError::Host},
      {"http://:80/", UrlError::Host},
      {"http://ex%61mple.com/", UrlError::Host},
      {"http://[v7.future]/", UrlError::Host},
      {"ftp://h/", UrlError::Scheme},
      {"grpc://h:80", UrlError::Scheme},
      {"http://user:secret@h/", UrlError::UserInfo},
      {"http://@h/", UrlError::UserInfo},
      {"", UrlError::Syntax},
      {"127.0.0.1:18090", UrlError::Syntax},  // a scheme starts with a letter
      {"//h/path", UrlError::Syntax},
      {"cplane.example:80", UrlError::Scheme},
      {"http://h/#frag", UrlError::Syntax},
      {"http://h/a b", UrlError::Syntax},
      {"http://h/\r\nx: y", UrlError::Syntax},
      {"http://h:8x/", UrlError::Syntax},
      {"http://[::1/", UrlError::Syntax},
  };
  for (const Case& c : cases) {
    const auto got = parse_http_url(c.url);
    if (const auto* want = std::get_if<UrlError>(&c.want)) {
      // Stops the test here, because reading error() from a result that holds a value is
      // undefined.
      ASSERT_FALSE(got.has_value()) << c.url;
      EXPECT_EQ(got.error(), *want) << c.url;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.url << ": " << describe_url_error(c.url, got.error());
    const Parsed& want = std::get<Parsed>(c.want);
    EXPECT_EQ(got->https, want.https) << c.url;
    EXPECT_EQ(got->host, want.host) << c.url;
    EXPECT_EQ(got->host_port, want.host_port) << c.url;
    EXPECT_EQ(got->port, want.port) << c.url;
    EXPECT_EQ(got->request_target, want.request_target) << c.url;
  }
}

TEST(HttpUrl, ErrorTextsNameTheUrlButNoPassword) {
  // Masking does not depend on the error being about user information: it also applies when a
  // space or a bad scheme is what fails. In "u:pw@h:80/" the u reads as a scheme, yet it is hidden
  // with the rest.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://h:99999/", "invalid URL http://h:99999/: the port is not a number from 1 to 65535"},
      {"ftp://h/", "invalid URL ftp://h/: unsupported scheme"},
      {"http:///x", "invalid URL http:///x: no usable host"},
      {"http://u:pw@h/", "invalid URL http://***@h/: user information before the host is not accepted"},
      {"http://u:pw@h/ x", "invalid URL http://***@h/ x: not an absolute URL"},
      {"u:pw@h:80/", "invalid URL ***@h:80/: unsupported scheme"},
  };
  for (const auto& [url, text] : cases) {
    const auto got = parse_http_url(url);
    ASSERT_FALSE(got.has_value()) << url;
    EXPECT_EQ(describe_url_error(url, got.error()), text);
  }
}

}  // namespace
}  // namespace quorv
