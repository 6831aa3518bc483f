/*
 * Reduces host, path, header and pattern text to the answers serve_website acts on, with no state
 * kept between calls. A request passes through in order: the host gives the site label, the path
 * gives the key to look up, and only a missed key is tested for being a page route. Once an object
 * is chosen, its key is matched against the site's patterns to pick the cache policy, and its
 * validators are compared with the request's. Pattern matching first turns the pattern into
 * tokens, then fills a table from the last token back.
 */
#include "website/rules.h"

#include "base/encoding.h"
#include "s3/text.h"

#include <vector>

namespace quorv::gw {
namespace {

enum class Glob : std::uint8_t { Byte, One, Segment, Any };

// `byte` is meaningful only for Glob::Byte; the matcher ignores it for the other kinds.
struct GlobToken {
  Glob kind;
  char byte = 0;
};

// Tokens are read left to right, so "***" is "**" then "*", as a recursive matcher sees it.
std::vector<GlobToken> glob_tokens(std::string_view pattern) {
  std::vector<GlobToken> out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      out.push_back({Glob::Any});
      ++i;
    } else if (c == '*') {
      out.push_back({Glob::Segment});
    } else if (c == '?') {
      out.push_back({Glob::One});
    } else {
      out.push_back({Glob::Byte, c});
    }
  }
  return out;
}

std::string_view strip_quotes(std::string_view v) {
  while (v.starts_with('"')) v.remove_prefix(1);
  while (v.ends_with('"')) v.remove_suffix(1);
  return v;
}

}  // namespace

std::optional<std::string> app_id_from_host(std::string_view host, std::string_view website_domain) {
  host = trim(host.substr(0, host.find(':')));
  std::string lower(host);
  for (char& c : lower) c = ascii_lower(c);
  while (website_domain.starts_with('.')) website_domain.remove_prefix(1);
  const std::string suffix = ".web." + std::string(website_domain);
  // The suffix starts with a dot, so "xweb.example.com" fails. With the domain "example.com",
  // "Shop.web.example.com:8080" yields "shop", while "a.b.web.example.com" leaves "a.b" and is
  // refused below.
  if (!std::string_view(lower).ends_with(suffix)) return std::nullopt;
  lower.resize(lower.size() - suffix.size());
  if (lower.empty() || lower.find('.') != std::string::npos) return std::nullopt;
  return lower;
}

std::string object_key_for(std::string_view path) {
  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // "/docs/" gives "docs/index.html", "/docs" gives "docs", and "/" or "//" gives "index.html".
  if (rest.empty() || path.ends_with('/')) return std::string(rest) + "index.html";
  return std::string(rest);
}

bool is_route_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.find('.') == std::string_view::npos;
}

bool is_route_shaped(std::string_view path, std::optional<std::string_view> accept) {
  std::string lower(accept.value_or(""));
  for (char& c : lower) c = ascii_lower(c);
  if (lower.find("text/html") == std::string::npos) return false;
  return is_route_path(path);
}

bool is_not_modified(const HeaderList& headers, std::string_view etag, std::string_view last_modified) {
  if (const auto inm = first_usable_header(headers, "if-none-match")) {
    const std::string_view value = trim(*inm);
    if (value == "*") return true;
    const std::string_view want = strip_quotes(etag);
    bool matched = false;
    detail::split_each(value, ',', [&](std::string_view piece) {
      piece = trim(piece);
      while (piece.starts_with("W/")) piece.remove_prefix(2);
      if (strip_quotes(piece) == want) matched = true;
    });
    return matched;
  }
  if (const auto ims = first_usable_header(headers, "if-modified-since")) return trim(*ims) == last_modified;
  return false;
}

bool glob_here(std::string_view pattern, std::string_view text) {
  // matches[k]: the tokens from j on match text[k..]; computed from the last token back, one row
  // per token, so the work is tokens x text bytes whatever the pattern.
  const std::vector<GlobToken> tokens = glob_tokens(pattern);
  const std::size_t n = text.size();
  std::vector<char> next(n + 1, 0);
  std::vector<char> row(n + 1, 0);
  // Past the last token, only the end of the text matches.
  next[n] = 1;
  for (std::size_t j = tokens.size(); j-- > 0;) {
    const GlobToken& t = tokens[j];
    // k must run downwards: the two star cases read row[k + 1] of this same row, which would
    // otherwise still hold values from an earlier token.
    for (std::size_t k = n + 1; k-- > 0;) {
      const bool more = k < n;
      switch (t.kind) {
        case Glob::Byte: row[k] = more && text[k] == t.byte && next[k + 1]; break;
        case Glob::One: row[k] = more && text[k] != '/' && next[k + 1]; break;
        // The star either stops here (next[k]) or takes one more byte (row[k + 1]). For "*.js",
        // "a.js" matches, but in "a/b.js" the slash breaks the run before it reaches the start.
        case Glob::Segment: row[k] = next[k] || (more && text[k] != '/' && row[k + 1]); break;
        case Glob::Any: row[k] = next[k] || (more && row[k + 1]); break;
      }
    }
    std::swap(row, next);
  }
  return next[0] != 0;
}

bool matches_any_glob(std::string_view key, std::span<const std::string> patterns) {
  for (const std::string& pattern : patterns) {
    if (pattern.size() > 2 && pattern.ends_with("/**")) {
      const std::string dir = pattern.substr(0, pattern.size() - 3) + "/";
      if (key.starts_with(dir)) return true;
    }
    if (glob_here(pattern, key)) return true;
  }
  return false;
}

Response text_response(std::uint16_t status, std::string_view cache_control, std::string_view body) {
  Response res;
  res.status = status;
  res.headers.emplace_back("content-type", kPlainText);
  res.headers.emplace_back("cache-control", cache_control);
  res.headers.emplace_back("access-control-allow-origin", "*");
  res.body = std::string(body);
  return res;
}

}  // namespace quorv::gw
