// The website endpoint's pure rules: hosts, keys, route shapes, conditional requests and globs.
#include "website/rules.h"

#include <gtest/gtest.h>

#include <random>

namespace quorv::gw {
namespace {

// A match takes exactly one label in front of ".web." and the domain. "blog.web.sites.test:8080"
// gives "blog" once port, outer blanks and case are out of the way, while "a.b.web.sites.test" has
// two labels and ".web.sites.test" an empty one, so both give nullopt.
TEST(WebsiteRules, AppIdFromHost) {
  struct Case {
    std::string_view host;
    std::string_view domain;
    std::optional<std::string> app;
  } cases[] = {
      {"blog.web.sites.test", "sites.test", "blog"},
      {"blog.web.sites.test:8080", "sites.test", "blog"},
      {"  Blog.WEB.Sites.Test \t", "sites.test", "blog"},
      {"blog.web.sites.test", "..sites.test", "blog"},  // leading dots of the domain dropped
      {"a%2Fb.web.sites.test", "sites.test", "a%2fb"},  // odd bytes stay; the fetch encodes them
      {".web.sites.test", "sites.test", std::nullopt},
      {"a.b.web.sites.test", "sites.test", std::nullopt},
      {"web.sites.test", "sites.test", std::nullopt},
      {"blog.sites.test", "sites.test", std::nullopt},
      {"blog.web.sites.test.evil", "sites.test", std::nullopt},
      {"127.0.0.1", "sites.test", std::nullopt},
      {"127.0.0.1:80", "sites.test", std::nullopt},
      {"[::1]:80", "sites.test", std::nullopt},
      {"", "sites.test", std::nullopt},
      {"blog.web.Sites.Test", "Sites.Test", std::nullopt},  // the domain arrives lower-cased
  };
  // Both inputs go into the message because the host alone does not identify a row:
  // "blog.web.sites.test" appears with two spellings of the domain.
  for (const auto& c : cases) EXPECT_EQ(app_id_from_host(c.host, c.domain), c.app) << c.host << " / " << c.domain;
}

// Leading slashes go and inner ones stay, so "/a//b" becomes "a//b". A path that is empty or ends
// in a slash gets "index.html". Escapes and dot segments pass through as written: the key is
// matched literally, not resolved like a file path.
TEST(WebsiteRules, ObjectKeyForPath) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "index.html"},           {"", "index.html"},          {"///", "index.html"},
      {"/docs/", "docs/index.html"}, {"/docs", "docs"},           {"//a", "a"},
      {"/a//b", "a//b"},             {"/a%20b.html", "a%20b.html"}, {"/./x/../y", "./x/../y"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(object_key_for(path), key) << path;
}

TEST(WebsiteRules, RouteShapedPaths) {
  const std::string_view browser = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  struct Case {
    std::string_view path;
    // nullopt stands for a request without an Accept header, which is expected not to count as a
    // page visit.
    std::optional<std::string_view> accept;
    bool route;
  } cases[] = {
      {"/settings/profile", "text/html", true},
      {"/settings/profile", browser, true},
      {"/settings", "TEXT/HTML", true},
      {"/docs/", "text/html", true},
      {"/", "text/html", true},
      {"/v1.2/page", "text/html", true},  // only the last segment counts
      {"/logo.png", "text/html", false},
      {"/page.", "text/html", false},
      {"/settings", "application/json", false},
      {"/settings", std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_route_shaped(c.path, c.accept), c.route) << c.path;
}

// Every row is compared with the same etag and date. Weak prefixes, even repeated, and missing
// quotes do not prevent a match, but the tag itself must be equal: "abcd" does not match "abc".
TEST(WebsiteRules, NotModified) {
  const std::string_view etag = "\"abc\"";
  const std::string_view date = "Tue, 05 Mar 2024 07:08:09 GMT";
  struct Case {
    HeaderList headers;
    bool not_modified;
  } cases[] = {
      {{{"If-None-Match", "*"}}, true},
      {{{"if-none-match", "\"abc\""}}, true},
      {{{"if-none-match", "W/\"abc\""}}, true},
      {{{"if-none-match", "W/W/\"abc\""}}, true},
      {{{"if-none-match", "abc"}}, true},
      {{{"if-none-match", "\"x\", \"abc\""}}, true},
      {{{"if-none-match", " \"x\" ,, W/\"abc\" "}}, true},
      {{{"if-none-match", "\"abcd\""}}, false},
      {{{"if-none-match", ""}}, false},
      // if-none-match decides alone, even when if-modified-since would match
      {{{"if-none-match", "\"x\""}, {"if-modified-since", std::string(date)}}, false},
      // only the first occurrence is read
      {{{"if-none-match", "\"x\""}, {"if-none-match", "\"abc\""}}, false},
      // an unusable if-none-match counts as absent
      {{{"if-none-match", "\"abc\"\x01"}, {"if-modified-since", std::string(date)}}, true},
      {{{"if-modified-since", std::string(date)}}, true},
      {{{"if-modified-since", " " + std::string(date) + " "}}, true},
      {{{"if-modified-since", "Wed, 06 Mar 2024 07:08:09 GMT"}}, false},  // text, not date, comparison
      {{{"if-modified-since", "Tuesday, 05-Mar-24 07:08:09 GMT"}}, false},
      {{}, false},
  };
  // The message shows the first header's value. The last row has no headers, so it needs the empty
  // check before index 0 is read.
  for (const auto& c : cases) {
    EXPECT_EQ(is_not_modified(c.headers, etag, date), c.not_modified)
        << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

TEST(WebsiteRules, ImmutableGlobs) {
  struct Case {
    std::vector<std::string> patterns;
    std::string_view key;
    bool matches;
  } cases[] = {
      {{"assets/**"}, "assets/app.js", true},
      {{"assets/**"}, "assets/x/y/z.css", true},
      {{"assets/**"}, "assets", false},
      {{"assets/**"}, "assetsx/a.js", false},
      {{"*.js"}, "app.js", true},
      {{"*.js"}, ".js", true},
      {{"*.js"}, "js/app.js", false},
      {{"*.js"}, "app.css", false},
      {{"**/*.js"}, "a/app.js", true},
      {{"**/*.js"}, "a/b/app.js", true},
      {{"**/*.js"}, "app.js", false},
      {{"?.js"}, "a.js", true},
      {{"?.js"}, "ab.js", false},
      {{"?.js"}, "/.js", false},
      {{"?.js"}, "\xc3\xa9.js", false},  // "?" is one byte of a two-byte character
      {{"??.js"}, "\xc3\xa9.js", true},
      {{"*.JS"}, "app.js", false},
      {{"**"}, "any/thing", true},
      {{""}, "", true},
      {{"", "*.css", "img/**"}, "img/a.png", true},
      {{}, "app.js", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_any_glob(c.key, c.patterns), c.matches)
        << (c.patterns.empty() ? "(none)" : c.patterns[0]) << " vs " << c.key;
  }
}

// The rules as written, tried the way they read: exponential, so only for short inputs.
bool reference_glob(std::string_view p, std::string_view t) {
  // A used-up pattern matches only used-up text, which anchors the match at the end.
  if (p.empty()) return t.empty();
  // Tested before the single star: taken as two single stars, "**" could not cross a slash.
  if (p.starts_with("**")) {
    // The bound is inclusive so that "**" can also swallow all the remaining text; substr at
    // size() is valid and empty.
    for (std::size_t skip = 0; skip <= t.size(); ++skip)
      if (reference_glob(p.substr(2), t.substr(skip))) return true;
    return false;
  }
  if (p[0] == '*') {
    // The rest is tried before the next byte is inspected, so the star may end just before a
    // slash. For "*.js" against "js/app.js", skips 0, 1 and 2 fail, then the slash at index 2 ends
    // the search. The size test comes first and guards t[skip].
    for (std::size_t skip = 0;; ++skip) {
      if (reference_glob(p.substr(1), t.substr(skip))) return true;
      if (skip == t.size() || t[skip] == '/') return false;
    }
  }
  // What remains needs one byte of text, so this check also makes t[0] below valid.
  if (t.empty()) return false;
  if (p[0] == '?') return t[0] != '/' && reference_glob(p.substr(1), t.substr(1));
  return p[0] == t[0] && reference_glob(p.substr(1), t.substr(1));
}

TEST(WebsiteRules, GlobAgreesWithTheRulesOnRandomInputs) {
  // The fixed seed repeats the same inputs on every run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(20261213);
  const auto draw = [&rng](std::string_view alphabet, std::size_t max_len) {
    // Both ends of the range are included, so empty patterns and empty texts are drawn too.
    std::string s(std::uniform_int_distribution<std::size_t>(0, max_len)(rng), ' ');
    for (char& c : s) c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    return s;
  };
  for (int i = 0; i < 50000; ++i) {
    // Few letters make matches and adjacent stars frequent, and the short lengths keep the
    // exponential reference affordable.
    const std::string pattern = draw("ab/*?", 8);
    const std::string text = draw("ab/", 9);
    // ASSERT stops at the first disagreement instead of reporting up to 50000 of them.
    ASSERT_EQ(glob_here(pattern, text), reference_glob(pattern, text)) << pattern << " vs " << text;
  }
}

TEST(WebsiteRules, GlobWorkIsBoundedOnHostilePatterns) {
  // A backtracking matcher takes exponential time here; the test would not finish.
  const std::string text(4000, 'a');
  // The text has no 'b', so the final literal fails wherever the stars are placed, and naive
  // retrying would go through all the placements before answering false.
  EXPECT_FALSE(glob_here("*a*a*a*a*a*a*a*a*a*a*a*a*b", text));
  EXPECT_FALSE(glob_here("**a**a**a**a**a**a**a**a**b", text));
  // The same shape with an ending that can match, so a matcher that merely gives up on long inputs
  // fails here.
  EXPECT_TRUE(glob_here("*a*a*a*a*a*a*a*a*a*a*a*a*a", text));
}

}  // namespace
}  // namespace quorv::gw
