// aws-chunked request bodies: framing removed, chunk signatures and trailing checksums verified,
// as the bytes arrive.
#pragma once

#include "gateway/s3/sigv4.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::gw {

// `content_sha256` is the x-amz-content-sha256 value; the signed variants
// ("STREAMING-AWS4-HMAC-SHA256-PAYLOAD...") verify every chunk's signature in a chain seeded by
// the request's signature. Other streaming variants read the same framing without signatures;
// for them a checksum named in `trailer` (the x-amz-trailer value) must follow the last chunk
// and match the decoded data. Errors: MalformedChunked or SignatureMismatch.
//
// The body may come in pieces of any size; only a size or trailer line is held across pieces
// (one longer than kMaxLineBytes is refused as malformed).
class Decoder {
 public:
  static constexpr std::size_t kMaxLineBytes = 4096;

  Decoder(const Authenticated& auth, std::string_view content_sha256, std::string_view trailer = {});
  ~Decoder();
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;

  // Consumes bytes from the front of `input` and returns the object data among them: a view into
  // `input`, possibly empty. Call again while `input` holds bytes and done() is false. A chunk's
  // data is handed out before its signature, which is checked once the chunk's last byte is in.
  std::expected<std::string_view, AuthError> next(std::string_view& input);
  // The body has ended: an error unless its last chunk (and a checked trailer) was complete.
  std::expected<void, AuthError> finish();
  // The zero-size chunk (and a checked trailer) has been read; whatever follows is ignored.
  bool done() const { return stage_ == Stage::Done; }
  // Data bytes that the size line of the chunk under way announced and that have not come yet.
  std::uint64_t announced() const { return stage_ == Stage::Data ? remaining_ : 0; }

 private:
  enum class Stage { SizeLine, Data, AfterData, Trailer, Done };
  enum class Line { Partial, Whole, TooLong };
  struct Wanted;

  Line gather_line(std::string_view& input);
  std::expected<void, AuthError> start_chunk();
  std::expected<void, AuthError> verify_chunk();
  std::expected<void, AuthError> trailer_line(std::string_view line);
  std::expected<void, AuthError> check_trailer();

  Stage stage_ = Stage::SizeLine;
  std::optional<quorv::sigv4::ChunkChain> chain_;  // signed variants
  std::string signature_;  // the signature the current chunk carries
  std::optional<Sha256> chunk_hash_;
  std::vector<Wanted> wanted_;  // unsigned variants: the trailing checksums to check
  std::string line_;            // a size or trailer line gathered so far
  std::uint64_t remaining_ = 0;  // data bytes of the current chunk still to come
  bool after_cr_ = false;        // a CR right after a chunk's data
};

// A whole body at once.
std::expected<std::string, AuthError> decode(std::string_view body, const Authenticated& auth,
                                             std::string_view content_sha256, std::string_view trailer = {});

}  // namespace quorv::gw
