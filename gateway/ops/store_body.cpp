#include "ops/store_body.h"

#include "base/buffer.h"
#include "gateway/s3/chunked.h"

#include <algorithm>

namespace quorv::gw {
namespace {

// Framed bytes read at a time from an aws-chunked body.
constexpr std::size_t kFramedPiece = std::size_t{1} << 20;

// A small body gets a buffer of its own size: a 1 MiB one is a fresh mapping per request, whose
// unmapping stops every core for a TLB flush.
std::size_t framed_piece(std::optional<std::uint64_t> declared) {
  if (!declared) return kFramedPiece;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*declared, 1, kFramedPiece));
}

StripeWriteError too_large() { return body_read_error(BodyError::TooLarge); }

// Decodes an aws-chunked body as it arrives and appends its data. A chunk's data is appended
// before its signature (or the trailing checksum) is checked: a failure afterwards abandons the
// writer, so nothing stored is ever named by a row.
Task<std::expected<void, StripeWriteError>> append_chunked(StripeWriter& writer, BodyReader& body,
                                                           const BodyDecoding& decoding, std::uint64_t limit) {
  const auto declared = body.declared_length();
  if (declared && *declared > limit) {
    writer.abandon();
    co_return std::unexpected(too_large());
  }
  Decoder decoder(*decoding.chunked_auth, decoding.content_sha256, decoding.trailer);
  ByteBuffer buffer = ByteBuffer::take(framed_piece(declared));
  co_await writer.follow_client(body);
  std::uint64_t taken = 0;
  // Read to the end even after the last chunk, so that a body over the limit is still refused.
  while (!body.finished()) {
    auto got = co_await body.read(std::span<char>(reinterpret_cast<char*>(buffer.data()), buffer.size()));
    if (!got) {
      writer.abandon();
      co_return std::unexpected(body_read_error(got.error()));
    }
    if (*got == 0) break;
    writer.client_sent(*got);
    taken += *got;
    if (taken > limit) {
      writer.abandon();
      co_return std::unexpected(too_large());
    }
    std::string_view input(reinterpret_cast<const char*>(buffer.data()), *got);
    while (!input.empty() && !decoder.done()) {
      auto data = decoder.next(input);
      if (!data) {
        writer.abandon();
        co_return std::unexpected(StripeWriteError{StripeWriteError::Kind::Decode, data.error().to_string()});
      }
      if (data->empty()) continue;
      // The framed bytes still to come bound the data still to come.
      std::optional<std::uint64_t> to_come;
      if (declared) to_come = (*declared > taken ? *declared - taken : 0) + input.size() + data->size();
      if (auto r = co_await writer.append(*data, to_come); !r) co_return r;
    }
    // A chunk announced past the limit is refused before its data is awaited; so is one announced
    // past what the declared body has left, whose data could never come. That one is a framing
    // fault, not a failed signature: the client is told its body is short.
    if (decoder.announced() > limit - taken) {
      writer.abandon();
      co_return std::unexpected(too_large());
    }
    if (declared && decoder.announced() > (*declared > taken ? *declared - taken : 0)) {
      writer.abandon();
      co_return std::unexpected(StripeWriteError{StripeWriteError::Kind::Incomplete,
                                                 "an aws-chunked size line announces more data than the body has left"});
    }
  }
  if (auto ended = decoder.finish(); !ended) {
    writer.abandon();
    co_return std::unexpected(StripeWriteError{StripeWriteError::Kind::Decode, ended.error().to_string()});
  }
  co_return std::expected<void, StripeWriteError>{};
}

}  // namespace

Task<std::expected<StripedData, StripeWriteError>> store_body(std::shared_ptr<const Blobs> blobs,
                                                              InflightBlobs& inflight, BodyReader& body,
                                                              const BodyDecoding& decoding,
                                                              std::uint64_t limit, std::string* raw_sha256,
                                                              std::size_t stripe_size,
                                                              std::shared_ptr<MemoryBudget> budget,
                                                              std::string client) {
  StripeWriter writer(std::move(blobs), inflight, stripe_size, raw_sha256 != nullptr && !decoding.chunked_auth,
                      std::move(budget), std::move(client));
  if (decoding.chunked_auth) {
    if (auto r = co_await append_chunked(writer, body, decoding, limit); !r) {
      co_return std::unexpected(std::move(r.error()));
    }
    co_return co_await writer.finish();
  }
  if (auto r = co_await writer.append_body(body, limit); !r) co_return std::unexpected(std::move(r.error()));
  auto done = co_await writer.finish();
  if (done && raw_sha256) *raw_sha256 = done->sha256;
  co_return done;
}

}  // namespace quorv::gw
