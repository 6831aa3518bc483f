// The DeleteObjects document as the proxy sends it. The tenant's document is read, every key and
// version id in it checked as a name (names.h), and a document of the proxy's own is written from
// what was read: whatever spelling the tenant chose (entities, CDATA, comments, namespaces,
// blanks), the provider reads exactly the names that were checked.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/errors.h"

namespace quorv::proxy {

struct DeleteEntry {
  std::string key;
  std::optional<std::string> version_id;
  // The conditions a delete may carry; opaque to the proxy, passed on as read.
  std::optional<std::string> etag;
  std::optional<std::string> last_modified_time;
  std::optional<std::string> size;

  friend bool operator==(const DeleteEntry&, const DeleteEntry&) = default;
};

struct DeleteDocument {
  bool quiet = false;
  std::vector<DeleteEntry> objects;

  friend bool operator==(const DeleteDocument&, const DeleteDocument&) = default;
};

// The largest DeleteObjects document read. The one written is bounded by what was read: at most
// kMaxDeleteObjects objects, each byte of their texts written as at most six.
inline constexpr std::size_t kMaxDeleteDocument = std::size_t{2} << 20;
// S3's own limit on the objects of one DeleteObjects request.
inline constexpr std::size_t kMaxDeleteObjects = 1000;

// A Delete element of Object elements (each one Key, at most one of each other field) and at
// most one Quiet, in any namespace; texts decoded as an XML reader decodes them; a UTF-8
// byte-order mark may lead. Anything else (a declared encoding other than UTF-8, a document
// type, another element, text between elements, a character XML cannot hold, more than
// kMaxDeleteObjects objects) is 400 MalformedXML; a key with a dot segment, or a version id
// that names a path, is 400 InvalidRequest. Errors carry `resource`.
std::expected<DeleteDocument, S3Error> read_delete_document(std::string_view document, std::string_view resource);

// The document for the provider, every text escaped so that an XML reader gets it back exactly,
// also one that trims texts before it decodes them.
std::string write_delete_document(const DeleteDocument& document);

}  // namespace quorv::proxy
