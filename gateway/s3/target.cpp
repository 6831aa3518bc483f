/*
 * Works out which bucket and key a request addresses and decodes its query parameters. A target
 * loses any scheme and authority first, then splits at the first "?" into path and query. The Host
 * header is tried for a bucket before the path is, and the result is gathered in one view together
 * with the domain list it was read against. Raw and decoded forms of the key are kept side by
 * side, as signatures and lookups need different ones.
 */
#include "gateway/s3/target.h"

#include "base/encoding.h"
#include "s3/errors.h"
#include "s3/text.h"
#include "gateway/http/request.h"

namespace quorv::gw {
namespace {

// A target in absolute form ("http://host/path") carries its path after the authority.
std::string_view strip_authority(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && iequals_ascii(target.substr(0, scheme.size()), scheme)) {
      const std::string_view rest = target.substr(scheme.size());
      const std::size_t slash = rest.find_first_of("/?");
      return slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
  }
  return target;
}

}  // namespace

std::string_view target_path(std::string_view target) {
  target = strip_authority(target);
  const std::string_view path = target.substr(0, target.find('?'));
  return path.empty() ? std::string_view("/") : path;
}

bool target_has_query(std::string_view target) { return strip_authority(target).find('?') != std::string_view::npos; }

std::string_view target_query(std::string_view target) {
  target = strip_authority(target);
  const std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

std::string decode_component(std::string_view text) { return utf8_lossy(percent_decode(text)); }

std::optional<std::string_view> host_bucket(std::optional<std::string_view> host,
                                            std::span<const std::string> domains) {
  if (domains.empty() || !host || !usable_header_value(*host)) return std::nullopt;
  const std::string_view host_name = host->substr(0, host->find(':'));
  for (const std::string& domain : domains) {
    if (host_name == domain) continue;
    // The 2 stands for the dot and at least one label character, so an empty label never matches
    // and the subtraction below cannot wrap.
    if (host_name.size() < domain.size() + 2 || !host_name.ends_with(domain)) continue;
    // For "pics.objs:9000" and domain "objs", the name has 9 characters, the dot is at 9 - 4 - 1 =
    // 4 and the label is "pics".
    const std::size_t dot = host_name.size() - domain.size() - 1;
    if (host_name[dot] != '.') continue;
    const std::string_view label = host_name.substr(0, dot);
    // Goes on instead of giving up, since a longer domain may still fit: "pics.eu.objs" fails for
    // "objs" but gives "pics" for "eu.objs".
    if (label.find('.') != std::string_view::npos) continue;
    return label;
  }
  return std::nullopt;
}

RequestView view_request(std::optional<std::string_view> host, std::string_view target, DomainSnapshot domains) {
  static const DomainSnapshot kNone = std::make_shared<const DomainList>();
  RequestView view;
  // A shared empty list replaces null, so `domains` can be dereferenced without a check.
  view.domains = domains ? std::move(domains) : kNone;
  view.raw_query = std::string(target_query(target));
  view.query = query_params(target);

  view.path = std::string(target_path(target));
  // `rest` points into view.path, which must not change while `rest` is in use.
  std::string_view rest = view.path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (const auto label = host_bucket(host, *view.domains)) {
    view.target = BucketKey{std::string(*label), decode_component(rest)};
    view.host_named_bucket = true;
    view.raw_key = std::string(rest);
    return view;
  }
  const std::size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    // Path style: "/b/k/x" gives bucket "b" and key "k/x", and "/b/" gives an empty key. The key
    // is decoded but the bucket is taken as sent.
    view.target = BucketKey{std::string(rest.substr(0, slash)), decode_component(rest.substr(slash + 1))};
    view.raw_key = std::string(rest.substr(slash + 1));
  } else if (!rest.empty()) {
    view.target = BucketKey{std::string(rest), {}};
  }
  return view;
}

RequestView view_request(const Request& req, DomainSnapshot domains) {
  return view_request(req.header("host"), req.target, std::move(domains));
}

std::expected<BucketKey, Response> RequestView::object() const {
  if (!target || target->key.empty())
    return std::unexpected(s3_error(400, "InvalidRequest", "could not determine bucket and key"));
  // The check needs the decoded key, because a NUL arrives in the target as "%00".
  if (!indexable_text(target->key)) return std::unexpected(nul_refused("object key"));
  return *target;
}

bool indexable_text(std::string_view text) { return text.find('\0') == std::string_view::npos; }

Response nul_refused(std::string_view what) {
  return s3_error(400, "InvalidArgument", std::string(what) + " must not contain a NUL byte");
}

QueryMap query_params(std::string_view target) {
  QueryMap out;
  if (!target_has_query(target)) return out;
  const auto decode = [](std::string_view s) {
    std::string plus(s);
    // "+" is replaced before percent-decoding, so an encoded plus survives: "a+b%2Bc" becomes "a
    // b+c".
    for (char& c : plus)
      if (c == '+') c = ' ';
    return decode_component(plus);
  };
  detail::split_each(target_query(target), '&', [&](std::string_view piece) {
    if (piece.empty()) return;
    const std::size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    // Names are decoded before they are stored, so "a" and "%61" are the same entry and the later
    // one wins.
    out.insert_or_assign(decode(name), decode(value));
  });
  return out;
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  std::optional<std::string> found;
  detail::split_each(query, '&', [&](std::string_view piece) {
    if (found) return;
    const std::size_t eq = piece.find('=');
    // A parameter without "=" is passed over, so "n&n=1" yields "1" for "n".
    if (eq == std::string_view::npos || piece.substr(0, eq) != name) return;
    found = decode_component(piece.substr(eq + 1));
  });
  return found;
}

}  // namespace quorv::gw
