// The provider's buckets, objects and multipart uploads, in memory. Objects share their bytes:
// copies and completed uploads hold the same segments. An object kept without its data reads
// back as `pattern(1 MiB)` repeated. Every call is atomic and hands out copies, never references.
#pragma once

#include "s3_provider/common.h"

#include "base/crypto.h"
#include "testing/body.h"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorv::testing::provider {

// Bytes held as shared segments, or for data not kept, only a size.
struct Data {
  std::vector<std::shared_ptr<const std::string>> segments;
  std::uint64_t size = 0;
  bool generated = false;

  // Hands [offset, offset + length) to `out` piece by piece, until `out` returns false.
  template <class F>
  void read(std::uint64_t offset, std::uint64_t length, F&& out) const {
    if (generated) {
      const std::string& block = generated_block();
      while (length > 0) {
        const auto at = static_cast<std::size_t>(offset % block.size());
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, block.size() - at));
        if (!out(std::string_view(block).substr(at, n))) return;
        offset += n;
        length -= n;
      }
      return;
    }
    for (const auto& seg : segments) {
      if (length == 0) return;
      if (offset >= seg->size()) {
        offset -= seg->size();
        continue;
      }
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, seg->size() - offset));
      if (!out(std::string_view(*seg).substr(static_cast<std::size_t>(offset), n))) return;
      offset = 0;
      length -= n;
    }
  }

  std::string slice(std::uint64_t offset, std::uint64_t length) const;

  static const std::string& generated_block();
};

// Collects a body into segments and its MD5; without `keep`, only the size and MD5.
class Collector {
 public:
  explicit Collector(bool keep) : keep_(keep) {}
  void add(std::string_view piece);
  std::pair<Data, Md5Digest> finish();

 private:
  void flush();
  bool keep_;
  Data data_;
  Md5 md5_;
  std::shared_ptr<std::string> current_;
};

struct Object {
  Data data;
  std::string etag;  // quoted
  std::string content_type;
  HeaderList meta;  // x-amz-meta-* as received
  std::uint64_t modified = 0;
};

struct Part {
  Data data;
  std::string etag;
  Md5Digest md5{};
  std::uint64_t modified = 0;
};

struct Upload {
  std::string bucket;
  std::string key;
  std::string content_type;
  HeaderList meta;
  std::uint64_t initiated = 0;
  std::map<int, Part> parts;
};

struct ListParams {
  std::string prefix;
  std::string delimiter;
  std::string after;  // list keys past this one
  std::uint64_t max_keys = 1000;
};

// One page of a bucket listing.
struct Listing {
  struct Entry {
    std::string key;
    std::string etag;
    std::uint64_t size = 0;
    std::uint64_t modified = 0;
  };
  std::vector<Entry> contents;
  std::vector<std::string> prefixes;  // common prefixes, in key order
  bool truncated = false;
  std::string last;        // the last key or common prefix on the page
  std::string next_after;  // where the next page starts: past every key a common prefix covers
};

class Store {
 public:
  // Parts smaller than `min_part_size` (all but the last) make a completion fail.
  explicit Store(std::uint64_t min_part_size) : min_part_size_(min_part_size) {}

  // Creates the bucket unless it exists.
  void create_bucket(const std::string& name);
  bool has_bucket(const std::string& name) const;
  // False, keeping it, when it still holds objects.
  bool delete_bucket(const std::string& name);
  // Names and creation times, in name order.
  std::vector<std::pair<std::string, std::uint64_t>> buckets() const;

  // NoSuchBucket or NoSuchKey.
  std::expected<Object, Failure> object(const std::string& bucket, const std::string& key) const;
  // False when the bucket does not exist.
  bool put(const std::string& bucket, const std::string& key, Object o);
  // Creates the bucket if needed.
  void put_creating(const std::string& bucket, const std::string& key, Object o);
  void erase(const std::string& bucket, std::span<const std::string> keys);
  Listing list(const std::string& bucket, const ListParams& params) const;

  // The new upload's id.
  std::string create_upload(Upload u);
  // Whether the upload exists and is for that object.
  bool upload_of(const std::string& id, const std::string& bucket, const std::string& key) const;
  std::optional<Upload> upload(const std::string& id) const;
  // Uploads into `bucket` whose keys start with `prefix`, by id.
  std::vector<std::pair<std::string, Upload>> uploads(const std::string& bucket, const std::string& prefix) const;
  // False when the upload does not exist.
  bool put_part(const std::string& id, int number, Part p);
  // Joins the parts asked for, in order, into the object; returns its ETag.
  std::expected<std::string, Failure> complete(const std::string& id, const std::string& bucket,
                                               const std::string& key,
                                               const std::vector<std::pair<int, std::string>>& asked);
  bool abort(const std::string& id);

 private:
  struct Bucket {
    std::map<std::string, Object> objects;
    std::uint64_t created = 0;
  };

  const std::uint64_t min_part_size_;
  mutable std::mutex mu_;
  std::map<std::string, Bucket> buckets_;
  std::map<std::string, Upload> uploads_;
  std::uint64_t next_upload_ = 1;
};

}  // namespace quorv::testing::provider
