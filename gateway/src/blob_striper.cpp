/*
 * Cuts an incoming byte stream into stripes and puts each one as a blob under a fresh random id.
 * write stores stripes as they fill; finish stores the remainder and hands over the manifest, etag
 * and size. Each put is awaited before the next, so the manifest stays in stream order.
 */
#include "gateway/blob_striper.h"

namespace quorv::gw {

BlobStriper::BlobStriper(const Blobs& blobs, InflightBlobs::Write& registration, std::size_t stripe_size)
    : blobs_(blobs), registration_(registration), cutter_(stripe_size) {}

Task<std::expected<BlobRef, BlobsError>> store_blob(const Blobs& blobs, InflightBlobs::Write& registration,
                                                    std::vector<std::uint8_t> data, std::uint64_t len) {
  const Uuid id = Uuid::random_v4();
  // Registered before the put starts, so the id already counts as in flight while its bytes are
  // written.
  registration.add(id);
  auto pg = co_await blobs.put(id, std::move(data));
  if (!pg) co_return std::unexpected(std::move(pg.error()));
  BlobRef ref;
  ref.pg = *pg;
  ref.blob = id;
  ref.len = len;
  co_return ref;
}

Task<std::expected<void, BlobsError>> BlobStriper::store(std::string stripe) {
  const std::uint64_t len = stripe.size();
  std::vector<std::uint8_t> data(stripe.begin(), stripe.end());
  // Frees the first copy before the await; otherwise the stripe would be held twice during the
  // put.
  stripe = std::string();
  auto ref = co_await store_blob(blobs_, registration_, std::move(data), len);
  if (!ref) co_return std::unexpected(std::move(ref.error()));
  manifest_.push_back(*ref);
  co_return std::expected<void, BlobsError>{};
}

Task<std::expected<void, BlobsError>> BlobStriper::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // push has to advance bytes, since the loop ends only when the view is empty.
    auto full = cutter_.push(bytes);
    if (!full) continue;
    auto stored = co_await store(std::move(*full));
    if (!stored) co_return stored;
  }
  co_return std::expected<void, BlobsError>{};
}

Task<std::expected<BlobStriper::Stored, BlobsError>> BlobStriper::finish() {
  auto tail = cutter_.finish();
  if (tail.stripe) {
    auto stored = co_await store(std::move(*tail.stripe));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
  }
  Stored out;
  // Moves the manifest out, so finish is the last call on a striper.
  out.manifest = std::move(manifest_);
  out.etag = std::move(tail.etag);
  out.size = tail.size;
  co_return out;
}

}  // namespace quorv::gw
