/*
 * Reads an XML document as a series of events, one for each call of next, without building a tree.
 * next looks at the first characters at pos_ and picks a branch, which finds where the markup ends
 * and passes that to emit, where pos_ moves on. open_ holds the names of the unclosed elements, so
 * that end tags can be matched and depth limited. Events carry raw slices of the document;
 * references in text are resolved only when decode_text is called. A failed call changes neither
 * pos_ nor open_, so calling again gives the same error.
 */
#include "proxy/xml_pull.h"

#include <fmt/format.h>

#include "base/encoding.h"

namespace quorv::proxy {

namespace {

using Kind = XmlEvent::Kind;

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// "/" is included so that "<a/>" has the name "a".
bool ends_name(char c) { return is_xml_space(c) || c == '/' || c == '>'; }

bool bad_in_name(char c) { return c == '<' || c == '&' || c == '"' || c == '\'' || c == '=' || c == '?'; }

// Error texts quote at most this much of the document.
std::string excerpt(std::string_view s) {
  constexpr std::size_t kMax = 40;
  // Byte 40 can fall inside a multi-byte character, so the conversion comes after the cut.
  return s.size() <= kMax ? utf8_lossy(s) : utf8_lossy(s.substr(0, kMax)) + "...";
}

// Relies on char_ref having ruled out surrogates and values above 0x10FFFF. For example, 0x20AC
// takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// "#65" or "#x41" without "&" and ";".
std::expected<std::uint32_t, std::string> char_ref(std::string_view ref) {
  // The caller has checked that ref starts with "#". Only a lower-case "x" means hexadecimal; in
  // "#X41" the "X" fails as a decimal digit.
  const bool hex = ref.size() > 1 && ref[1] == 'x';
  const std::string_view digits = ref.substr(hex ? 2 : 1);
  std::uint32_t cp = 0;
  for (char c : digits) {
    const int v = hex ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (v < 0) return std::unexpected(fmt::format("invalid character reference `&{};`", excerpt(ref)));
    cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
    // Checking after each digit keeps cp small enough that the next step, at most 0x10FFFF * 16 +
    // 15, fits in 32 bits however long the reference is.
    if (cp > 0x10FFFF) return std::unexpected(fmt::format("character reference `&{};` is out of range", excerpt(ref)));
  }
  // "#" and "#x" skip the loop and would otherwise count as 0.
  if (digits.empty()) return std::unexpected(fmt::format("invalid character reference `&{};`", excerpt(ref)));
  // Zero is not allowed in XML, and surrogates have no valid UTF-8 form.
  if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF))
    return std::unexpected(fmt::format("character reference `&{};` names no character", excerpt(ref)));
  return cp;
}

}  // namespace

// Cuts at the first colon: "s3:Key" gives "Key".
std::string_view local_name(std::string_view qname) {
  const std::size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// Knows the five predefined entities and character references, nothing declared by the document.
// Each reference is replaced once and its result is not read again, so "&amp;lt;" gives "&lt;" and
// not "<".
std::expected<std::string, std::string> decode_text(std::string_view raw) {
  if (!is_utf8(raw)) return std::unexpected(std::string("text is not valid UTF-8"));
  std::string out;
  // Enough for the whole result, since no reference is shorter than the character it stands for.
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    const std::size_t semi = raw.find(';', amp + 1);
    if (semi == std::string_view::npos)
      return std::unexpected(fmt::format("unterminated reference `{}`", excerpt(raw.substr(amp))));
    const std::string_view ref = raw.substr(amp + 1, semi - amp - 1);
    if (ref == "amp") out.push_back('&');
    else if (ref == "lt") out.push_back('<');
    else if (ref == "gt") out.push_back('>');
    else if (ref == "quot") out.push_back('"');
    else if (ref == "apos") out.push_back('\'');
    else if (!ref.empty() && ref[0] == '#') {
      auto cp = char_ref(ref);
      if (!cp) return std::unexpected(std::move(cp.error()));
      append_utf8(out, *cp);
    } else {
      return std::unexpected(fmt::format("unrecognised entity `&{};`", excerpt(ref)));
    }
    i = semi + 1;
  }
  return out;
}

std::expected<XmlEvent, XmlSyntaxError> XmlReader::emit(Kind kind, std::size_t end, std::string_view name) {
  const std::string_view raw = doc_.substr(pos_, end - pos_);
  // Text is exempt because decode_text makes this check itself. The return comes before pos_
  // moves.
  if (kind != Kind::Text && !is_utf8(raw)) return std::unexpected(XmlSyntaxError{pos_, "markup is not valid UTF-8"});
  pos_ = end;
  return XmlEvent{kind, raw, name};
}

std::expected<XmlEvent, XmlSyntaxError> XmlReader::next() {
  if (pos_ >= doc_.size()) {
    if (!open_.empty())
      return std::unexpected(
          XmlSyntaxError{pos_, fmt::format("document ends inside element `{}`", excerpt(open_.back()))});
    // Further calls at the end of the document return Eof again.
    return XmlEvent{Kind::Eof, {}, {}};
  }
  if (doc_[pos_] != '<') {
    const std::size_t lt = doc_.find('<', pos_);
    // Text runs to the next "<" or the end of the document, and may be only whitespace.
    return emit(Kind::Text, lt == std::string_view::npos ? doc_.size() : lt);
  }
  const std::string_view rest = doc_.substr(pos_);
  if (rest.starts_with("<?")) {
    std::size_t t = 2;
    while (t < rest.size() && !is_xml_space(rest[t]) && rest[t] != '?') ++t;
    const std::string_view target = rest.substr(2, t - 2);
    if (target.empty()) return std::unexpected(XmlSyntaxError{pos_, "processing instruction without a target"});
    // The target must be exactly "xml" to be a declaration; "xml-stylesheet" is an ordinary
    // instruction.
    return until("?>", pos_ + 2, target == "xml" ? Kind::Decl : Kind::PI, "processing instruction");
  }
  // The search starts after the opening dashes, so "<!-->" is not taken as a closed comment. These
  // longer prefixes must be tested before the plain "<!" below.
  if (rest.starts_with("<!--")) return until("-->", pos_ + 4, Kind::Comment, "comment");
  if (rest.starts_with("<![CDATA[")) return until("]]>", pos_ + 9, Kind::CData, "CDATA section");
  if (rest.starts_with("<!")) {
    if (rest.size() >= 9 && iequals_ascii(rest.substr(2, 7), "DOCTYPE")) return doctype();
    return std::unexpected(XmlSyntaxError{pos_, "unknown markup after `<!`"});
  }
  if (rest.starts_with("</")) return end_tag();
  return start_tag();
}

std::expected<XmlEvent, XmlSyntaxError> XmlReader::until(std::string_view close, std::size_t from, Kind kind,
                                                         std::string_view what) {
  const std::size_t at = doc_.find(close, from);
  if (at == std::string_view::npos) return std::unexpected(XmlSyntaxError{pos_, fmt::format("unclosed {}", what)});
  return emit(kind, at + close.size());
}

// Finds the closing ">" while skipping those in quotes or brackets: in `<!DOCTYPE a [<!ENTITY b
// "c">]>` only the last one ends it. The contents are passed over, not interpreted.
std::expected<XmlEvent, XmlSyntaxError> XmlReader::doctype() {
  int depth = 0;
  char quote = 0;
  for (std::size_t i = pos_ + 9; i < doc_.size(); ++i) {
    const char c = doc_[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == '>' && depth <= 0) {
      return emit(Kind::DocType, i + 1);
    }
  }
  return std::unexpected(XmlSyntaxError{pos_, "unclosed document type declaration"});
}

// Attributes are not parsed; only their quotes are followed, so a ">" inside a quoted value does
// not end the tag.
std::expected<XmlEvent, XmlSyntaxError> XmlReader::start_tag() {
  std::size_t i = pos_ + 1;
  while (i < doc_.size() && !ends_name(doc_[i])) {
    if (bad_in_name(doc_[i])) return std::unexpected(XmlSyntaxError{i, "invalid character in a tag name"});
    ++i;
  }
  const std::string_view name = doc_.substr(pos_ + 1, i - pos_ - 1);
  if (name.empty()) return std::unexpected(XmlSyntaxError{pos_, "tag without a name"});
  char quote = 0;
  for (; i < doc_.size(); ++i) {
    const char c = doc_[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '<') {
      return std::unexpected(XmlSyntaxError{i, "`<` inside a tag"});
    } else if (c == '/' && (i + 1 >= doc_.size() || doc_[i + 1] != '>')) {
      return std::unexpected(XmlSyntaxError{i, "`/` inside a tag"});
    } else if (c == '>') {
      // A quoted value ending in "/" is not mistaken for this, because its closing quote stands in
      // between.
      if (doc_[i - 1] == '/') return emit(Kind::Empty, i + 1, name);
      // Bounds the size of open_. Empty elements returned above and never go on the stack, so they
      // do not count.
      if (open_.size() >= kMaxXmlDepth)
        return std::unexpected(XmlSyntaxError{pos_, fmt::format("elements nested deeper than {}", kMaxXmlDepth)});
      auto ev = emit(Kind::Start, i + 1, name);
      // Pushed only if emit succeeded, which keeps the stack in step with pos_.
      if (ev) open_.push_back(name);
      return ev;
    }
  }
  return std::unexpected(XmlSyntaxError{pos_, "unclosed tag"});
}

// Space is allowed after the name but not before it: "</a >" is accepted, "</ a>" has an empty
// name and is malformed.
std::expected<XmlEvent, XmlSyntaxError> XmlReader::end_tag() {
  std::size_t i = pos_ + 2;
  while (i < doc_.size() && !is_xml_space(doc_[i]) && doc_[i] != '>') ++i;
  const std::string_view name = doc_.substr(pos_ + 2, i - pos_ - 2);
  while (i < doc_.size() && is_xml_space(doc_[i])) ++i;
  if (name.empty() || i >= doc_.size() || doc_[i] != '>')
    return std::unexpected(XmlSyntaxError{pos_, "malformed end tag"});
  if (open_.empty())
    return std::unexpected(XmlSyntaxError{pos_, fmt::format("end tag `</{}>` without a start tag", excerpt(name))});
  // Compares full names, prefix included, so "<x:a>" cannot be closed by "</a>".
  if (open_.back() != name)
    return std::unexpected(XmlSyntaxError{
        pos_, fmt::format("expected `</{}>`, found `</{}>`", excerpt(open_.back()), excerpt(name))});
  auto ev = emit(Kind::End, i + 1, name);
  if (ev) open_.pop_back();
  return ev;
}

}  // namespace quorv::proxy
