/*
 * Reads the control plane's JSON feed and builds from it the catalog that answers lookups by
 * tenant bucket name and by access key. parse_feed checks only the shape of the JSON and copies it
 * into plain records; Catalog::from_feed then checks how those records refer to each other. It
 * resolves backends first, then buckets, then keys, since each bucket needs its backend and each
 * key collects bucket names. Both stages stop at the first error and return no partial result.
 */
#include "proxy/catalog.h"

#include <fmt/format.h>

#include <array>
#include <initializer_list>

namespace quorv::proxy {

namespace {

// Reads the listed members of one object; unlisted ones are ignored, a listed one twice fails.
class ObjectReader {
 public:
  // Borrows both the document and the object, which must outlive the reader.
  ObjectReader(const JsonDocument& doc, const JsonValue& object) : doc_(doc), object_(object) {}

  // The result has the order of `names`, with null for a member that is absent; the callers decide
  // whether that is an error.
  template <std::size_t N>
  std::expected<std::array<const JsonValue*, N>, JsonError> members(const std::array<std::string_view, N>& names) {
    std::array<const JsonValue*, N> out{};
    if (auto r = doc_.members(object_, names, out); !r) return std::unexpected(r.error());
    return out;
  }

  std::expected<std::string, JsonError> string(const JsonValue* v, std::string_view name) const {
    if (!v) return std::unexpected(doc_.missing(object_, name));
    auto s = doc_.get_string(*v);
    if (!s) return std::unexpected(s.error());
    return std::string(*s);
  }

  // The first `slots.size()` members, all required strings, into `slots` in order.
  template <std::size_t N>
  std::expected<void, JsonError> strings(const std::array<const JsonValue*, N>& values,
                                         const std::array<std::string_view, N>& names,
                                         std::initializer_list<std::string*> slots) const {
    // Position is the only link between a slot and its name, so the slots must follow the order of
    // `names` and may not outnumber them. A shorter list leaves the rest to the caller:
    // read_backend passes 5 slots for 7 names.
    std::size_t i = 0;
    for (std::string* slot : slots) {
      auto s = string(values[i], names[i]);
      if (!s) return std::unexpected(std::move(s.error()));
      *slot = std::move(*s);
      ++i;
    }
    return {};
  }

  // The span points into the document and is valid only while that lives.
  std::expected<std::span<const JsonValue>, JsonError> array(const JsonValue* v, std::string_view name) const {
    if (!v) return std::unexpected(doc_.missing(object_, name));
    return doc_.get_array(*v);
  }

  const JsonDocument& doc() const { return doc_; }

 private:
  const JsonDocument& doc_;
  const JsonValue& object_;
};

std::expected<FeedBackend, JsonError> read_backend(const JsonDocument& doc, const JsonValue& v) {
  ObjectReader r(doc, v);
  // The first five are required strings, matched by position to the slots below. Indexes 5 and 6
  // are the optional members, so reordering this list means changing those too.
  static constexpr std::array<std::string_view, 7> names = {"id",        "endpoint",   "region",
                                                            "accessKey", "secretKey",  "addressing",
                                                            "verifiesPayloadHash"};
  auto m = r.members(names);
  if (!m) return std::unexpected(m.error());
  FeedBackend b;
  if (auto s = r.strings(*m, names, {&b.id, &b.endpoint, &b.region, &b.access_key, &b.secret_key}); !s)
    return std::unexpected(s.error());
  // When absent, the default of FeedBackend stands. A present value must match exactly, case
  // included: "Path-Style" is refused, with the error placed at that value.
  if (const JsonValue* a = (*m)[5]) {
    auto s = doc.get_string(*a);
    if (!s) return std::unexpected(s.error());
    if (*s == "path-style")
      b.addressing = Addressing::PathStyle;
    else if (*s == "virtual-host")
      b.addressing = Addressing::VirtualHost;
    else
      return std::unexpected(doc.error_at(*a, fmt::format("unknown variant `{}`, expected `path-style` or `virtual-host`", *s)));
  }
  if (const JsonValue* h = (*m)[6]) {
    auto flag = doc.get_bool(*h);
    if (!flag) return std::unexpected(flag.error());
    b.verifies_payload_hash = *flag;
  }
  return b;
}

// The project and backend are taken as plain text here; whether the backend exists is settled in
// from_feed.
std::expected<FeedBucket, JsonError> read_bucket(const JsonDocument& doc, const JsonValue& v) {
  ObjectReader r(doc, v);
  static constexpr std::array<std::string_view, 4> names = {"name", "project", "backend", "physicalName"};
  auto m = r.members(names);
  if (!m) return std::unexpected(m.error());
  FeedBucket b;
  if (auto s = r.strings(*m, names, {&b.name, &b.project, &b.backend, &b.physical_name}); !s)
    return std::unexpected(s.error());
  return b;
}

std::expected<FeedKey, JsonError> read_key(const JsonDocument& doc, const JsonValue& v) {
  ObjectReader r(doc, v);
  static constexpr std::array<std::string_view, 3> names = {"accessKey", "secret", "project"};
  auto m = r.members(names);
  if (!m) return std::unexpected(m.error());
  FeedKey k;
  if (auto s = r.strings(*m, names, {&k.access_key, &k.secret, &k.project}); !s) return std::unexpected(s.error());
  return k;
}

template <class T, class Read>
std::expected<void, JsonError> read_list(const ObjectReader& top, const JsonValue* v, std::string_view name,
                                         std::vector<T>& out, Read read) {
  // A list that is absent is an error, so a feed cut down to two of its three lists is refused and
  // not read as having none of the third.
  auto items = top.array(v, name);
  if (!items) return std::unexpected(items.error());
  out.reserve(items->size());
  for (const JsonValue& item : *items) {
    auto one = read(top.doc(), item);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return {};
}

// Leaves the bucket and backend fields empty; to_string reads those only for UnknownBackend.
CatalogError feed_error(std::string message) {
  return CatalogError{CatalogError::Kind::Feed, {}, {}, std::move(message)};
}

}  // namespace

// The records own copies of their strings, so the feed stays valid after the document is destroyed
// on return.
std::expected<CatalogFeed, JsonError> parse_feed(std::string_view text) {
  JsonParseOptions options;
  options.reject_duplicate_keys = false;  // only the listed members may not repeat
  auto doc = JsonDocument::parse(text, options);
  if (!doc) return std::unexpected(doc.error());
  ObjectReader top(*doc, doc->root());
  static constexpr std::array<std::string_view, 3> names = {"backends", "buckets", "keys"};
  auto m = top.members(names);
  if (!m) return std::unexpected(m.error());
  CatalogFeed feed;
  if (auto r = read_list(top, (*m)[0], names[0], feed.backends, read_backend); !r) return std::unexpected(r.error());
  if (auto r = read_list(top, (*m)[1], names[1], feed.buckets, read_bucket); !r) return std::unexpected(r.error());
  if (auto r = read_list(top, (*m)[2], names[2], feed.keys, read_key); !r) return std::unexpected(r.error());
  return feed;
}

std::string to_string(const CatalogError& e) {
  if (e.kind == CatalogError::Kind::UnknownBackend)
    return fmt::format("bucket '{}' references unknown backend '{}'", e.bucket, e.backend);
  return fmt::format("a malformed cplane catalog feed: {}", e.message);
}

// Names are checked as well as references: a physical name is accepted only when physical_name_for
// returns it unchanged, so that function decides what is valid.
std::expected<Catalog, CatalogError> Catalog::from_feed(const CatalogFeed& feed) {
  // Needed only while building. Buckets that name the same backend are given the same shared
  // object, not one copy each.
  TextMap<std::shared_ptr<const Backend>> backends;
  for (const FeedBackend& f : feed.backends) {
    auto backend = std::make_shared<const Backend>(Backend{f.id, f.endpoint, f.region,
                                                           Credential{f.access_key, f.secret_key}, f.addressing,
                                                           f.verifies_payload_hash});
    // emplace keeps the first entry and reports false for a repeated id, which refuses the whole
    // feed.
    if (!backends.emplace(f.id, std::move(backend)).second)
      return std::unexpected(feed_error(fmt::format("backend '{}' appears twice", f.id)));
  }

  Catalog catalog;
  for (const FeedBucket& f : feed.buckets) {
    const auto backend = backends.find(f.backend);
    if (backend == backends.end())
      return std::unexpected(CatalogError{CatalogError::Kind::UnknownBackend, f.name, f.backend, {}});
    // An empty name would address the provider's own bucket list, every project's names in it.
    if (f.physical_name.empty() || physical_name_for(f.physical_name) != f.physical_name)
      return std::unexpected(feed_error(fmt::format(
          "bucket '{}' carries a physical name '{}' that is not a valid S3 bucket name", f.name, f.physical_name)));
    // The credential comes from the backend, as the feed gives buckets none of their own.
    BucketRef ref{f.name, f.physical_name, backend->second, backend->second->credential};
    if (!catalog.buckets.emplace(f.name, std::move(ref)).second)
      return std::unexpected(feed_error(fmt::format(
          "bucket '{}' appears twice \u2014 a tenant must never be shown two physical buckets", f.name)));
  }

  for (const FeedKey& f : feed.keys) {
    // An empty project would match every bucket whose own project is empty, and that is not
    // checked for buckets.
    if (f.project.empty()) return std::unexpected(feed_error(fmt::format("key '{}' names no project", f.access_key)));
    TenantKey key{f.access_key, f.secret, {}};
    // Collects names in feed order. With buckets a and c in project p1 and b in p2, a key of p1
    // gets a, c. A project without buckets gives an empty list, not an error. Every name collected
    // here is already in catalog.buckets, so bucket() finds it.
    for (const FeedBucket& b : feed.buckets)
      if (b.project == f.project) key.buckets.push_back(b.name);
    // The later entry replaces the secret and the bucket list as a whole; the two lists are not
    // merged.
    catalog.keys.insert_or_assign(f.access_key, std::move(key));  // a later entry wins
  }
  return catalog;
}

// Null for an unknown name. The pointer leads into the map, so it is valid only while the catalog
// lives and that entry stays in it.
const BucketRef* Catalog::bucket(std::string_view tenant_name) const {
  const auto it = buckets.find(tenant_name);
  return it == buckets.end() ? nullptr : &it->second;
}

// Null for an unknown key, with the same lifetime as a result of bucket().
const TenantKey* Catalog::key(std::string_view access_key) const {
  const auto it = keys.find(access_key);
  return it == keys.end() ? nullptr : &it->second;
}

}  // namespace quorv::proxy
