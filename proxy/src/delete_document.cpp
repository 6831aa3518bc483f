#include "proxy/delete_document.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>

#include "base/encoding.h"
#include "proxy/names.h"
#include "proxy/xml_pull.h"

namespace quorv::proxy {

namespace {

constexpr std::string_view kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

S3Error malformed(std::string_view resource) {
  S3Error e(400, "MalformedXML",
            "The XML you provided was not well-formed or did not validate against our published schema");
  e.resource = std::string(resource);
  return e;
}

// An XML reader turns "\r\n" and a lone "\r" into "\n" before it reads anything else.
std::string normalised_line_ends(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\r') {
      out.push_back(raw[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
  }
  return out;
}

// Whether every character of a decoded, valid UTF-8 text is one an XML document may hold: no C0
// control but tab, line feed and carriage return, and neither U+FFFE nor U+FFFF.
bool xml_chars(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    if (c == 0xEF && i + 2 < text.size() && static_cast<std::uint8_t>(text[i + 1]) == 0xBF &&
        (static_cast<std::uint8_t>(text[i + 2]) & 0xFE) == 0xBE)
      return false;
  }
  return true;
}

bool xml_blank(std::string_view raw) {
  return raw.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The text of an element whose start tag was just read, up to its end tag: character data and
// CDATA, comments skipped. An element inside it, or a processing instruction, is malformed.
std::expected<std::string, S3Error> element_text(XmlReader& reader, std::string_view resource) {
  std::string text;
  while (true) {
    auto event = reader.next();
    if (!event) return std::unexpected(malformed(resource));
    switch (event->kind) {
      case XmlEvent::Kind::Text: {
        auto decoded = decode_text(normalised_line_ends(event->raw));
        if (!decoded) return std::unexpected(malformed(resource));
        text += *decoded;
        break;
      }
      case XmlEvent::Kind::CData:
        text += normalised_line_ends(event->raw.substr(9, event->raw.size() - 12));
        break;
      case XmlEvent::Kind::Comment:
        break;
      case XmlEvent::Kind::End:
        if (!xml_chars(text)) return std::unexpected(malformed(resource));
        return text;
      default:
        return std::unexpected(malformed(resource));
    }
  }
}

constexpr std::array<std::string_view, 5> kFieldNames = {"Key", "VersionId", "ETag", "LastModifiedTime", "Size"};

// Where the text of the field named kFieldNames[index] goes.
std::string& field_of(DeleteEntry& entry, std::size_t index) {
  switch (index) {
    case 0:
      return entry.key;
    case 1:
      return entry.version_id.emplace();
    case 2:
      return entry.etag.emplace();
    case 3:
      return entry.last_modified_time.emplace();
    default:
      return entry.size.emplace();
  }
}

std::optional<bool> xml_boolean(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\n\r") - first + 1);
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return std::nullopt;
}

// Element text for the provider: the escapes of markup; a carriage return as a reference, which
// a reader keeps where it would turn a raw one into a line feed; and the blanks at either end as
// references, which a provider that trims a text before it decodes references keeps.
void append_text(std::string& out, std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t lead = 0;
  while (lead < text.size() && blank(text[lead])) ++lead;
  std::size_t tail = text.size();
  while (tail > lead && blank(text[tail - 1])) --tail;
  for (std::size_t i = 0; i < text.size();) {
    if (i < lead || i >= tail || text[i] == '\r') {
      fmt::format_to(std::back_inserter(out), "&#{};", static_cast<int>(text[i]));
      ++i;
      continue;
    }
    const std::size_t end = std::min(text.find('\r', i), tail);
    out += xml_escape(text.substr(i, end - i), false);
    i = end;
  }
}

// The encoding named by an XML declaration's raw bytes; nothing when it names none.
std::optional<std::string_view> declared_encoding(std::string_view decl) {
  const std::size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = decl.substr(at + 8);
  const auto skip_blanks = [&] {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' ||
                             rest.front() == '\r'))
      rest.remove_prefix(1);
  };
  skip_blanks();
  if (!rest.starts_with('=')) return std::nullopt;
  rest.remove_prefix(1);
  skip_blanks();
  if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return std::nullopt;
  const char quote = rest.front();
  rest.remove_prefix(1);
  return rest.substr(0, rest.find(quote));
}

void append_element(std::string& out, std::string_view name, std::string_view text) {
  fmt::format_to(std::back_inserter(out), "<{}>", name);
  append_text(out, text);
  fmt::format_to(std::back_inserter(out), "</{}>", name);
}

}  // namespace

std::expected<DeleteDocument, S3Error> read_delete_document(std::string_view document, std::string_view resource) {
  using Err = std::unexpected<S3Error>;
  enum class At : std::uint8_t { Prolog, Delete, Object, Epilog };
  // A byte-order mark says UTF-8, which the document is read as.
  if (document.starts_with("\xEF\xBB\xBF")) document.remove_prefix(3);
  XmlReader reader(document);
  DeleteDocument out;
  At at = At::Prolog;
  bool quiet_read = false;
  DeleteEntry entry;
  std::array<bool, kFieldNames.size()> read{};
  while (true) {
    auto event = reader.next();
    if (!event) return Err(malformed(resource));
    switch (event->kind) {
      case XmlEvent::Kind::Decl:
        // Read as UTF-8 whatever it declares, a document in another encoding names other objects.
        if (const auto encoding = declared_encoding(event->raw); encoding && !iequals_ascii(*encoding, "UTF-8"))
          return Err(malformed(resource));
        continue;
      case XmlEvent::Kind::Comment:
      case XmlEvent::Kind::PI:
        continue;
      case XmlEvent::Kind::Text:
        if (!xml_blank(event->raw)) return Err(malformed(resource));
        continue;
      case XmlEvent::Kind::Eof:
        if (at != At::Epilog) return Err(malformed(resource));
        return out;
      case XmlEvent::Kind::Start:
      case XmlEvent::Kind::Empty:
        break;
      case XmlEvent::Kind::End:
        if (at == At::Delete) {
          at = At::Epilog;
          continue;
        }
        if (at != At::Object || !read[0]) return Err(malformed(resource));
        if (names_dot_segment(entry.key)) return Err(dot_segment_refusal(std::string(resource)));
        if (entry.version_id && names_path_as_id(*entry.version_id))
          return Err(path_name_refusal("versionId", std::string(resource)));
        out.objects.push_back(std::move(entry));
        at = At::Delete;
        continue;
      default:  // a document type, CDATA outside every text
        return Err(malformed(resource));
    }
    const std::string_view name = local_name(event->name);
    const bool empty = event->kind == XmlEvent::Kind::Empty;
    const auto text = [&]() -> std::expected<std::string, S3Error> {
      if (empty) return std::string();
      return element_text(reader, resource);
    };
    if (at == At::Prolog && name == "Delete") {
      at = empty ? At::Epilog : At::Delete;
    } else if (at == At::Delete && name == "Object" && !empty) {
      if (out.objects.size() == kMaxDeleteObjects) return Err(malformed(resource));
      entry = DeleteEntry{};
      read = {};
      at = At::Object;
    } else if (at == At::Delete && name == "Quiet" && !quiet_read) {
      quiet_read = true;
      auto value = text();
      if (!value) return Err(std::move(value.error()));
      const auto quiet = xml_boolean(*value);
      if (!quiet) return Err(malformed(resource));
      out.quiet = *quiet;
    } else if (at == At::Object) {
      const auto* known = std::find(kFieldNames.begin(), kFieldNames.end(), name);
      const auto index = static_cast<std::size_t>(known - kFieldNames.begin());
      if (known == kFieldNames.end() || read[index]) return Err(malformed(resource));
      read[index] = true;
      auto value = text();
      if (!value) return Err(std::move(value.error()));
      field_of(entry, index) = std::move(*value);
    } else {
      return Err(malformed(resource));
    }
  }
}

std::string write_delete_document(const DeleteDocument& document) {
  std::string out = fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Delete xmlns=\"{}\">", kS3Namespace);
  if (document.quiet) out += "<Quiet>true</Quiet>";
  for (const DeleteEntry& entry : document.objects) {
    out += "<Object>";
    append_element(out, "Key", entry.key);
    if (entry.version_id) append_element(out, "VersionId", *entry.version_id);
    if (entry.etag) append_element(out, "ETag", *entry.etag);
    if (entry.last_modified_time) append_element(out, "LastModifiedTime", *entry.last_modified_time);
    if (entry.size) append_element(out, "Size", *entry.size);
    out += "</Object>";
  }
  out += "</Delete>";
  return out;
}

}  // namespace quorv::proxy
