#include "ops/store_body.h"

#include "gateway/frame/chunked.h"

namespace quorv::gw {

Task<std::expected<StripedData, StripeWriteError>> store_body(std::shared_ptr<const Blobs> blobs,
                                                              InflightBlobs& inflight, BodyReader& body,
                                                              const BodyDecoding& decoding,
                                                              std::uint64_t limit, std::string* raw_sha256,
                                                              std::size_t stripe_size) {
  StripeWriter writer(std::move(blobs), inflight, stripe_size, raw_sha256 != nullptr && !decoding.chunked_auth);
  if (decoding.chunked_auth) {
    // Chunk signatures chain over the whole framed body, so it is checked before anything is
    // stored; the decoded data is then hashed as it is striped.
    auto framed = co_await body.read_all(limit);
    if (!framed) {
      writer.abandon();
      const auto kind = framed.error() == BodyError::TooLarge ? StripeWriteError::Kind::TooLarge
                                                              : StripeWriteError::Kind::Unreadable;
      co_return std::unexpected(StripeWriteError{kind, std::string(to_string(framed.error()))});
    }
    auto decoded = chunked::decode(*framed, *decoding.chunked_auth, decoding.content_sha256, decoding.trailer);
    if (!decoded) {
      writer.abandon();
      co_return std::unexpected(StripeWriteError{StripeWriteError::Kind::Decode, decoded.error().to_string()});
    }
    std::string{}.swap(*framed);
    if (auto r = co_await writer.append(*decoded); !r) co_return std::unexpected(std::move(r.error()));
    co_return co_await writer.finish();
  }
  if (auto r = co_await writer.append_body(body, limit); !r) co_return std::unexpected(std::move(r.error()));
  auto done = co_await writer.finish();
  if (done && raw_sha256) *raw_sha256 = done->sha256;
  co_return done;
}

}  // namespace quorv::gw
