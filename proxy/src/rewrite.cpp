/*
 * Rewrites what a provider sends back so that it speaks of the tenant's bucket and the public
 * host. rewrite_xml walks a document event by event, copies markup as it stands and passes decoded
 * text through the renaming rules for its enclosing element. xml_texts uses the same reader to
 * pull out the texts of one element, and scrub_response_headers reduces headers to an allow-list.
 * The code keeps no state between calls.
 */
#include "proxy/rewrite.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/encoding.h"
#include "proxy/xml_pull.h"

namespace quorv::proxy {

namespace {

using Kind = XmlEvent::Kind;

// Every occurrence, left to right; an empty needle matches nothing rather than everywhere.
void replace_all(std::string& text, std::string_view needle, std::string_view with) {
  if (needle.empty() || text.size() < needle.size()) return;
  std::string out;
  std::size_t from = 0;
  // The search runs over the original text, so inserted text is never scanned again in the same
  // pass, even when it contains the needle.
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
    out.append(text, from, at - from);
    out.append(with);
    from = at + needle.size();
  }
  // The needle is not empty, so a match always moves from past 0; 0 here means nothing matched and
  // text can stay untouched.
  if (from == 0) return;
  out.append(text, from);
  text = std::move(out);
}

}  // namespace

// Tab and bytes from 0x80 up pass; other control bytes, including CR and LF, do not, since they
// could end the header line early.
bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

void rename_in_text(std::string& text, const RewriteNames& n) {
  const std::string_view phys = n.physical_name;
  // The combined bucket and host form goes first, because it can match only while both parts still
  // carry the provider's names.
  if (!phys.empty() && !n.endpoint_host.empty())
    replace_all(text, fmt::format("{}.{}", phys, n.endpoint_host), fmt::format("{}.{}", n.tenant_name, n.public_host));
  replace_all(text, n.endpoint_host, n.public_host);
  replace_all(text, phys, n.tenant_name);
}

namespace {

void rename_text(std::string& text, std::string_view element, const RewriteNames& n) {
  const std::string_view phys = n.physical_name;
  // These elements hold a bare bucket name, so only a full match is renamed; Message, Resource and
  // Location are free text and are searched throughout.
  if (element == "Bucket" || element == "Name" || element == "BucketName") {
    if (!phys.empty() && text == phys) text = n.tenant_name;
  } else if (element == "Message" || element == "Resource" || element == "Location") {
    rename_in_text(text, n);
  } else if (element == "Key" && !phys.empty()) {
    const std::string_view t = text;
    if (t.size() > phys.size() + 1 && t[0] == '/' && t.substr(1, phys.size()) == phys && t[phys.size() + 1] == '/')
      text.erase(0, phys.size() + 2);
    else if (t.size() > phys.size() && t.starts_with(phys) && t[phys.size()] == '/')
      text.erase(0, phys.size() + 1);
  }
}

RewriteError malformed(std::string message) { return RewriteError{RewriteError::Kind::Malformed, 0, std::move(message)}; }


constexpr std::array<std::string_view, 17> kKeptHeaders = {
    "etag",           "date",           "expires",          "content-type",     "content-range",
    "cache-control",  "last-modified",  "accept-ranges",    "x-amz-restore",    "content-length",
    "content-encoding", "content-language", "x-amz-version-id", "content-disposition", "x-amz-delete-marker",
    "x-amz-storage-class", "x-amz-mp-parts-count",
};

// Expects a lower-case name. Headers that match neither a prefix nor the list are dropped, so a
// new provider header stays hidden until it is added.
bool kept(std::string_view lower_name) {
  return lower_name.starts_with("x-amz-meta-") || lower_name.starts_with("x-amz-checksum-") ||
         std::find(kKeptHeaders.begin(), kKeptHeaders.end(), lower_name) != kKeptHeaders.end();
}

// Keeps names unique: when a provider repeats a header, the last value wins at the first one's
// position.
void put_header(HeaderPairs& headers, std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace

std::string to_string(const RewriteError& e) {
  switch (e.kind) {
    case RewriteError::Kind::TooLarge:
      return fmt::format("provider response of {} bytes exceeds the {}-byte rewrite limit", e.size, kRewriteLimit);
    case RewriteError::Kind::Malformed: return fmt::format("malformed XML from the provider: {}", e.message);
  }
  return "rewriting the provider response failed";
}

std::expected<std::string, RewriteError> rewrite_xml(std::string_view doc, const RewriteNames& names) {
  if (doc.size() > kRewriteLimit) return std::unexpected(RewriteError{RewriteError::Kind::TooLarge, doc.size(), {}});
  std::string out;
  out.reserve(doc.size());
  XmlReader reader(doc);
  for (;;) {
    auto ev = reader.next();
    if (!ev) return std::unexpected(malformed(fmt::format("{} at byte {}", ev.error().message, ev.error().offset)));
    if (ev->kind == Kind::Eof) return out;
    if (ev->kind != Kind::Text) {
      out.append(ev->raw);
      continue;
    }
    // Decoding comes first so that names written with entities still match; escaping afterwards
    // keeps the output well formed.
    auto text = decode_text(ev->raw);
    if (!text) return std::unexpected(malformed(std::move(text.error())));
    // Text outside any element, such as a line break after the prolog, has no innermost name and
    // is not renamed.
    if (const std::string_view open = reader.innermost(); !open.empty()) rename_text(*text, local_name(open), names);
    out.append(xml_escape(*text));
  }
}

std::vector<std::string> xml_texts(std::string_view doc, std::string_view name) {
  std::vector<std::string> found;
  XmlReader reader(doc);
  bool capture = false;
  for (;;) {
    auto ev = reader.next();
    // Malformed input ends the search but keeps the texts found so far, so a truncated error body
    // can still yield its code.
    if (!ev || ev->kind == Kind::Eof) return found;
    switch (ev->kind) {
      // Any further start or end tag resets capture, so only text directly after the wanted start
      // tag is taken.
      case Kind::Start: capture = local_name(ev->name) == name; break;
      case Kind::End: capture = false; break;
      case Kind::Text:
        if (capture) {
          if (auto text = decode_text(ev->raw)) found.push_back(std::move(*text));
        }
        break;
      default: break;
    }
  }
}

HeaderPairs scrub_response_headers(const HeaderPairs& provider, std::string_view request_id) {
  HeaderPairs out;
  for (const auto& [name, value] : provider) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
    if (kept(lower)) put_header(out, std::move(lower), value);
  }
  // An id that is not a valid header value is left out instead of failing the response.
  if (valid_header_value(request_id)) put_header(out, "x-amz-request-id", std::string(request_id));
  put_header(out, "server", "quorv-s3");
  return out;
}

}  // namespace quorv::proxy
