// aws-chunked request bodies decoded as they stream: frame headers and trailers removed, and for
// signed streams every frame's signature checked in a chain from the request's signature before
// any of its bytes go on. The decoded length must equal what the client declared, so the
// provider, which was promised that length, is never left waiting or handed surplus bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "base/memory_budget.h"
#include "proxy/body_stream.h"
#include "proxy/sigv4.h"

namespace quorv::proxy {

// The largest frame accepted; a signed frame is held whole until its signature is checked, its
// room taken from the memory budget as its bytes arrive.
inline constexpr std::uint64_t kMaxFrameBytes = 8388608;
// The longest frame header line accepted, its CR LF not counted. A real one (a size and a
// signature) is under a hundred bytes; without a bound the decoder would buffer until it saw CR LF.
inline constexpr std::size_t kMaxFrameHeaderBytes = 4096;

enum class ChunkErrorKind : std::uint8_t {
  Malformed,
  Truncated,
  SignatureMismatch,
  ChunkTooLarge,   // `size` is the frame's size
  Upstream,        // `upstream` is the input's error text
  LengthMismatch,  // `size` is the declared x-amz-decoded-content-length
  NoRoom,          // the memory budget had no room for more of a signed frame within its wait
};

struct ChunkError {
  ChunkErrorKind kind;
  std::uint64_t size = 0;
  std::string upstream;

  friend bool operator==(const ChunkError&, const ChunkError&) = default;
};

std::string to_string(const ChunkError& e);
// The debug form: the kind's name with its data in parentheses, e.g. "ChunkTooLarge(8388609)".
std::ostream& operator<<(std::ostream& os, const ChunkError& e);

class DeframeStream final : public ByteStream {
 public:
  DeframeStream(BoxedStream input, const Authenticated& auth, std::uint64_t decoded_length,
                std::shared_ptr<MemoryBudget> budget = nullptr, std::string client = {});
  ~DeframeStream() override;

  Task<StreamItem> next() override;
  // Reads and checks the first frame's header line without yielding anything, so that a body
  // whose first frame is at fault fails before anyone is sent a byte; next() goes on after it.
  Task<std::expected<void, ChunkError>> open();
  // Why the stream failed, once it has yielded its error item.
  const std::optional<ChunkError>& error() const;

 private:
  struct Decoder;
  std::unique_ptr<Decoder> d_;
};

// Chunk signatures are checked only when `auth` declared StreamingSigned. `decoded_length` is the
// request's x-amz-decoded-content-length: a frame that would pass it fails before any of its
// bytes are yielded, and a body that ends short of it fails at its zero-size frame. `budget`:
// where a signed frame held whole takes its room (none: unbounded), counted against the share of
// `client` (the sender's address key; empty: none). Frames stay out of the room kept for small
// requests: many slow bodies must not keep small requests and large reads waiting alike.
std::unique_ptr<DeframeStream> deframe(BoxedStream input, const Authenticated& auth, std::uint64_t decoded_length,
                                       std::shared_ptr<MemoryBudget> budget = nullptr, std::string client = {});

}  // namespace quorv::proxy
