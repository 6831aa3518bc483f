/*
 * Turns a plain body source into aws-chunked wire bytes, one chunk at a time, and computes the
 * framed length in advance. Framer pulls the data and hands out bytes, while its two subclasses
 * write the framing, either with chained signatures or with a checksum trailer. The length
 * functions count exactly what the framers write, so a change to the framing has to be made in
 * both places.
 */
#include "testing/aws_chunked.h"

#include "base/checksum.h"
#include "blobwire/wire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace quorv::testing {
namespace {

constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kSignatureExt = ";chunk-signature=";

std::string hex_size(std::uint64_t n) {
  char buf[24];
  const int len = std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(n));
  return std::string(buf, static_cast<std::size_t>(len));
}

std::uint64_t hex_digits(std::uint64_t n) { return hex_size(n).size(); }

// Sum over the chunk sizes of `per_chunk(size)`, the final empty chunk excluded.
template <class F>
std::uint64_t over_chunks(std::uint64_t decoded, std::size_t chunk_size, F per_chunk) {
  // With decoded 150000 and chunk_size 65536, full is 2 and rest is 18928, so three chunks are
  // counted. chunk_size must not be 0, as it is the divisor.
  const std::uint64_t full = decoded / chunk_size;
  const std::uint64_t rest = decoded % chunk_size;
  std::uint64_t total = full * per_chunk(chunk_size);
  if (rest != 0) total += per_chunk(rest);
  return total;
}

// Pulls one chunk at a time from `data` and hands out its framing.
class Framer {
 public:
  Framer(BodySource data, std::size_t chunk_size) : data_(std::move(data)), chunk_(chunk_size, '\0') {}
  virtual ~Framer() = default;

  std::size_t read(std::span<char> buf) {
    // Fills the whole buffer unless the framed body ends, so a short count means the end. Framing
    // that does not fit stays in out_ from at_ on for the next call.
    std::size_t filled = 0;
    while (filled < buf.size()) {
      if (at_ == out_.size()) {
        if (done_) break;
        refill();
      }
      const std::size_t n = std::min(buf.size() - filled, out_.size() - at_);
      std::memcpy(buf.data() + filled, out_.data() + at_, n);
      at_ += n;
      filled += n;
    }
    return filled;
  }

 protected:
  virtual void frame(std::string_view data, std::string& out) = 0;
  virtual void finish(std::string& out) = 0;

 private:
  void refill() {
    std::size_t n = 0;
    // A source may return less than asked. Only its end may leave a chunk short, or the chunk
    // count would differ from the one over_chunks assumes.
    while (n < chunk_.size()) {
      const std::size_t got = data_(std::span<char>(chunk_.data() + n, chunk_.size() - n));
      if (got == 0) break;
      n += got;
    }
    out_.clear();
    at_ = 0;
    // The closing chunk gets a refill of its own. After a short last chunk the source is therefore
    // called again although it has already returned 0, and must return 0 once more.
    if (n == 0) {
      finish(out_);
      done_ = true;
    } else {
      frame(std::string_view(chunk_.data(), n), out_);
    }
  }

  BodySource data_;
  std::string chunk_;
  std::string out_;
  std::size_t at_ = 0;
  bool done_ = false;
};

class SignedFramer final : public Framer {
 public:
  SignedFramer(BodySource data, ChunkSeed seed, std::size_t chunk_size)
      : Framer(std::move(data), chunk_size), signer_(std::move(seed)) {}

 protected:
  void frame(std::string_view data, std::string& out) override {
    // Each call to next() moves the signature chain on, so it runs exactly once per chunk, in
    // sending order. A chunk of 65536 bytes starts with "10000;chunk-signature=".
    out.append(hex_size(data.size())).append(kSignatureExt).append(signer_.next(data)).append("\r\n");
    out.append(data).append("\r\n");
  }
  void finish(std::string& out) override {
    // The empty closing chunk is signed too, as the last link of the chain.
    out.append("0").append(kSignatureExt).append(signer_.next({})).append("\r\n\r\n");
  }

 private:
  ChunkSigner signer_;
};

class TrailerFramer final : public Framer {
 public:
  using Framer::Framer;

 protected:
  void frame(std::string_view data, std::string& out) override {
    // The checksum carries over from chunk to chunk and covers the data only, not the framing.
    crc_ = crc32c(as_bytes(data), crc_);
    out.append(hex_size(data.size())).append("\r\n").append(data).append("\r\n");
  }
  void finish(std::string& out) override {
    std::uint8_t be[4];
    blobwire::put_u32_be(be, crc_);
    out.append("0\r\n").append(kTrailerChecksumName).append(":").append(base64_encode(be)).append("\r\n\r\n");
  }

 private:
  std::uint32_t crc_ = 0;
};

template <class F>
BodySource as_source(std::shared_ptr<F> framer) {
  // Copies of the returned source share one framer, and with it one read position.
  return [framer](std::span<char> buf) { return framer->read(buf); };
}

}  // namespace

// previous_ is read from seed_ because the parameter has been moved from by then. The first chunk
// is thus chained to the seed signature.
ChunkSigner::ChunkSigner(ChunkSeed seed) : seed_(std::move(seed)), previous_(seed_.seed_signature) {
  to_sign_.append("AWS4-HMAC-SHA256-PAYLOAD\n").append(seed_.amz_date).append("\n").append(seed_.scope).append("\n");
  head_len_ = to_sign_.size();
}

std::string ChunkSigner::next(std::string_view data) {
  // Cuts back to the lines that are the same for every chunk; the previous signature and the
  // hashes are then appended anew.
  to_sign_.resize(head_len_);
  to_sign_.append(previous_).append("\n").append(kEmptySha256).append("\n").append(hex_lower(sha256(data)));
  previous_ = hex_lower(hmac_sha256(seed_.signing_key, to_sign_));
  return previous_;
}

std::uint64_t signed_chunked_length(std::uint64_t decoded, std::size_t chunk_size) {
  // size line: hex size, extension, 64-digit signature, CR LF; then data and CR LF
  const auto per_chunk = [](std::uint64_t n) { return hex_digits(n) + kSignatureExt.size() + 64 + 2 + n + 2; };
  // The extension is 17 characters, so 5 data bytes in one chunk take 1 + 17 + 64 + 2 + 5 + 2 =
  // 91, and the closing chunk 1 + 17 + 64 + 4 = 86, 177 in all. An empty body is the 86 alone.
  return over_chunks(decoded, chunk_size, per_chunk) + 1 + kSignatureExt.size() + 64 + 4;
}

std::uint64_t trailer_chunked_length(std::uint64_t decoded, std::size_t chunk_size) {
  // Five data bytes in one chunk take 1 + 2 + 5 + 2 = 10.
  const auto per_chunk = [](std::uint64_t n) { return hex_digits(n) + 2 + n + 2; };
  // "0" CR LF, the checksum line (8 base64 digits of 4 bytes) and the empty line ending the trailer
  return over_chunks(decoded, chunk_size, per_chunk) + 3 + kTrailerChecksumName.size() + 1 + 8 + 4;
}

BodySource signed_chunked_source(BodySource data, ChunkSeed seed, std::size_t chunk_size) {
  return as_source(std::make_shared<SignedFramer>(std::move(data), std::move(seed), chunk_size));
}

BodySource trailer_chunked_source(BodySource data, std::size_t chunk_size) {
  return as_source(std::make_shared<TrailerFramer>(std::move(data), chunk_size));
}

// Drains the source until it returns 0, holding the whole result in memory.
std::string read_all(const BodySource& source) {
  std::string out;
  std::string buf(64 * 1024, '\0');
  while (const std::size_t n = source(buf)) out.append(buf.data(), n);
  return out;
}

}  // namespace quorv::testing
