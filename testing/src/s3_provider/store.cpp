/*
 * Keeps buckets and pending uploads in sorted maps behind one mutex, with object bytes in
 * immutable shared segments. A Collector turns incoming pieces into such segments plus an MD5; the
 * resulting data goes into an object or an upload's part. Completing an upload checks the
 * requested parts, then builds an object that points at their segments, so no body bytes are
 * copied. Because segments are shared, a copy handed out under the lock stays readable after its
 * object is replaced or erased. Listings rely on the maps' key order for grouping, paging and
 * stopping early.
 */
#include "s3_provider/store.h"

#include "base/encoding.h"
#include "testing/s3_signer.h"

#include <cstdio>

namespace quorv::testing::provider {

namespace {

// A full segment holds 4 MiB; a body's last one may be shorter.
constexpr std::size_t kSegment = 4u << 20;

}  // namespace

// ---- data ---------------------------------------------------------------------------------------

const std::string& Data::generated_block() {
  static const std::string block = pattern(1u << 20, 1);
  return block;
}

// The caller keeps the range within `size`: stored segments simply run out, but a generated block
// repeats for as long as `length` asks.
std::string Data::slice(std::uint64_t offset, std::uint64_t length) const {
  std::string out;
  read(offset, length, [&](std::string_view p) {
    out.append(p);
    return true;
  });
  return out;
}

void Collector::add(std::string_view piece) {
  // Size and MD5 cover each piece even when the bytes are dropped, so an ETag can still be made
  // from them.
  data_.size += piece.size();
  md5_.update(piece);
  if (!keep_) return;
  while (!piece.empty()) {
    if (!current_) {
      current_ = std::make_shared<std::string>();
      current_->reserve(kSegment);
    }
    // Fills the current segment before starting another. With 3 MiB already in it, a 2 MiB piece
    // puts 1 MiB here and 1 MiB in a new segment.
    const std::size_t n = std::min(piece.size(), kSegment - current_->size());
    current_->append(piece.substr(0, n));
    piece.remove_prefix(n);
    if (current_->size() == kSegment) flush();
  }
}

// Ends the collector's use: the data is moved out and the digest is finished.
std::pair<Data, Md5Digest> Collector::finish() {
  flush();
  data_.generated = !keep_;
  return {std::move(data_), md5_.finish()};
}

void Collector::flush() {
  // From here on the segment is held as const, which is what lets objects share it without
  // locking.
  if (current_ && !current_->empty()) data_.segments.push_back(std::move(current_));
  current_.reset();
}

// ---- buckets and objects ----------------------------------------------------------------------

void Store::create_bucket(const std::string& name) {
  std::lock_guard lock(mu_);
  if (!buckets_.contains(name)) buckets_[name].created = unix_now();
}

bool Store::has_bucket(const std::string& name) const {
  std::lock_guard lock(mu_);
  return buckets_.contains(name);
}

bool Store::delete_bucket(const std::string& name) {
  std::lock_guard lock(mu_);
  const auto it = buckets_.find(name);
  // A bucket that does not exist counts as deleted.
  if (it == buckets_.end()) return true;
  if (!it->second.objects.empty()) return false;
  buckets_.erase(it);
  return true;
}

std::vector<std::pair<std::string, std::uint64_t>> Store::buckets() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& [name, b] : buckets_) out.emplace_back(name, b.created);
  return out;
}

// Returns a copy, but its data only adds references to the segments, so even a large object is
// held under the lock briefly.
std::expected<Object, Failure> Store::object(const std::string& bucket, const std::string& key) const {
  std::lock_guard lock(mu_);
  const auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return std::unexpected(no_such_bucket());
  const auto o = b->second.objects.find(key);
  if (o == b->second.objects.end()) return std::unexpected(no_such_key());
  return o->second;
}

bool Store::put(const std::string& bucket, const std::string& key, Object o) {
  std::lock_guard lock(mu_);
  const auto it = buckets_.find(bucket);
  if (it == buckets_.end()) return false;
  it->second.objects[key] = std::move(o);
  return true;
}

void Store::put_creating(const std::string& bucket, const std::string& key, Object o) {
  std::lock_guard lock(mu_);
  auto& b = buckets_[bucket];
  // A zero creation time marks a bucket just made by the lookup above; an existing one keeps its
  // time.
  if (b.created == 0) b.created = unix_now();
  b.objects[key] = std::move(o);
}

// The keys go under one lock, so no other call sees half the batch erased. Missing keys and a
// missing bucket are ignored.
void Store::erase(const std::string& bucket, std::span<const std::string> keys) {
  std::lock_guard lock(mu_);
  const auto it = buckets_.find(bucket);
  if (it == buckets_.end()) return;
  for (const auto& key : keys) it->second.objects.erase(key);
}

Listing Store::list(const std::string& bucket, const ListParams& params) const {
  Listing out;
  std::lock_guard lock(mu_);
  const auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return out;
  const auto& objects = b->second.objects;
  const std::string& prefix = params.prefix;
  const std::string& after = params.after;
  for (auto it = objects.upper_bound(after); it != objects.end(); ++it) {
    const std::string& k = it->first;
    if (!k.starts_with(prefix)) {
      // Keys are sorted, so a non-matching key greater than the prefix means no later key matches.
      // With prefix "b/", "a" is passed over and "c" ends the scan.
      if (k > prefix) break;
      continue;
    }
    std::optional<std::string> common;
    if (!params.delimiter.empty()) {
      // The search starts behind the prefix, so delimiters inside it do not count. Prefix "a/" and
      // delimiter "/" turn "a/b/c" into the common prefix "a/b/".
      const auto d = k.find(params.delimiter, prefix.size());
      if (d != std::string::npos) common = k.substr(0, d + params.delimiter.size());
    }
    // Keys under one common prefix are adjacent in the map, so comparing with the last one found
    // is enough.
    if (common && !out.prefixes.empty() && out.prefixes.back() == *common) continue;
    // Skips a group that starts at or before the marker: with `after` "a/b/c", the key "a/b/d"
    // does not bring "a/b/" up again.
    if (common && *common <= after) continue;
    // Tested only once a further entry is known to exist, so a page that is exactly full with
    // nothing behind it is not truncated. Keys and common prefixes count alike.
    if (out.contents.size() + out.prefixes.size() == params.max_keys) {
      out.truncated = true;
      break;
    }
    if (common) {
      out.prefixes.push_back(*common);
      out.last = *common;
    } else {
      out.contents.push_back({k, it->second.etag, it->second.data.size, it->second.modified});
      out.last = k;
    }
  }
  out.next_after = out.last;
  // After a common prefix the next page must start behind its whole group. UTF-8 text has no 0xff
  // byte, so "a/b/" plus 0xff sorts after every UTF-8 key beginning with "a/b/".
  if (!out.prefixes.empty() && out.last == out.prefixes.back()) out.next_after = out.last + "\xff";
  return out;
}

// ---- multipart uploads ------------------------------------------------------------------------

std::string Store::create_upload(Upload u) {
  std::lock_guard lock(mu_);
  char buf[40];
  // The first id is "upload-00000001". Zero padding makes the map's text order match creation
  // order while the counter fits in eight hex digits.
  std::snprintf(buf, sizeof buf, "upload-%08llx", static_cast<unsigned long long>(next_upload_++));
  uploads_[buf] = std::move(u);
  return buf;
}

bool Store::upload_of(const std::string& id, const std::string& bucket, const std::string& key) const {
  std::lock_guard lock(mu_);
  const auto it = uploads_.find(id);
  return it != uploads_.end() && it->second.bucket == bucket && it->second.key == key;
}

std::optional<Upload> Store::upload(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto it = uploads_.find(id);
  if (it == uploads_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, Upload>> Store::uploads(const std::string& bucket, const std::string& prefix) const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, Upload>> out;
  for (const auto& [id, u] : uploads_)
    if (u.bucket == bucket && u.key.starts_with(prefix)) out.emplace_back(id, u);
  return out;
}

bool Store::put_part(const std::string& id, int number, Part p) {
  std::lock_guard lock(mu_);
  const auto it = uploads_.find(id);
  if (it == uploads_.end()) return false;
  // Uploading a part number again replaces the earlier part.
  it->second.parts[number] = std::move(p);
  return true;
}

std::expected<std::string, Failure> Store::complete(const std::string& id, const std::string& bucket,
                                                    const std::string& key,
                                                    const std::vector<std::pair<int, std::string>>& asked) {
  const Failure invalid_part{400, "InvalidPart",
                             "One or more of the specified parts could not be found.  The part may not have been "
                             "uploaded, or the specified entity tag may not match the part's entity tag."};
  // The lock is held from the first check to the last change, and nothing is stored until all
  // parts pass, so a failed completion leaves the upload open for another try.
  std::lock_guard lock(mu_);
  const auto it = uploads_.find(id);
  if (it == uploads_.end() || it->second.bucket != bucket || it->second.key != key)
    return std::unexpected(no_such_upload());
  const Upload& u = it->second;
  Object o;
  Md5 all;
  int previous = 0;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const auto& [n, tag] = asked[i];
    // Starting from 0, this turns away repeated and descending numbers as well as any below 1.
    if (n <= previous)
      return std::unexpected(Failure{400, "InvalidPartOrder",
                                     "The list of parts was not in ascending order. Parts must be ordered by part "
                                     "number."});
    previous = n;
    const auto p = u.parts.find(n);
    std::string want = tag;
    // Clients may send the tag with or without quotes; stored tags have them, so both forms are
    // compared quoted.
    if (!want.starts_with('"')) want = "\"" + want + "\"";
    if (p == u.parts.end() || p->second.etag != want) return std::unexpected(invalid_part);
    if (i + 1 < asked.size() && p->second.data.size < min_part_size_)
      return std::unexpected(
          Failure{400, "EntityTooSmall", "Your proposed upload is smaller than the minimum allowed object size."});
    // The multipart ETag is an MD5 over the parts' raw 16-byte digests, not over the object's
    // bytes. Two parts give 32 hex digits followed by "-2".
    all.update(std::string_view(reinterpret_cast<const char*>(p->second.md5.data()), p->second.md5.size()));
    for (const auto& seg : p->second.data.segments) o.data.segments.push_back(seg);
    o.data.size += p->second.data.size;
    // One part without kept bytes makes the whole object read back as the pattern, because read()
    // tests this flag before it looks at segments.
    o.data.generated = o.data.generated || p->second.data.generated;
  }
  o.etag = "\"" + hex_lower(all.finish()) + "-" + std::to_string(asked.size()) + "\"";
  o.content_type = u.content_type;
  o.meta = u.meta;
  o.modified = unix_now();
  // Copied first, as the next line moves the object away.
  std::string etag = o.etag;
  buckets_[bucket].objects[key] = std::move(o);
  // Comes last because `u` refers into this entry. Parts that were uploaded but not asked for go
  // with it.
  uploads_.erase(it);
  return etag;
}

// False when no such upload exists. Segments that an object or a handed-out copy still shares stay
// alive.
bool Store::abort(const std::string& id) {
  std::lock_guard lock(mu_);
  return uploads_.erase(id) > 0;
}

}  // namespace quorv::testing::provider
