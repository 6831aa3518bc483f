// A body as the proxy streams it: pieces of bytes, then the end, or an error. The tenant's
// incoming body, the aws-chunked deframer, the digest verifier and the outbound request writer
// all speak it, so adapters stack without knowing what lies beneath them.
#pragma once

#include "base/async/task.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quorv::proxy {

// Why a body stopped early. The text is what gets logged or carried up.
struct StreamError {
  std::string text;
  // The provider's answer broke the client's limits (head, trailer, chunk framing): a broken
  // provider, not a cut connection.
  bool broke_limits = false;
};

// One step of a stream: a piece of bytes (never empty), std::nullopt at the end, or the error
// that cut the body short. After the end or an error the stream yields nothing more.
using StreamItem = std::expected<std::optional<std::string>, StreamError>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Task<StreamItem> next() = 0;
  // Hands back a piece this stream yielded, once its bytes are spent, so that a later piece can
  // reuse its storage rather than fault in fresh pages. Optional on both sides.
  virtual void give_back(std::string /*spent*/) {}

  // Whether send_to may move bytes itself: a body relayed unchanged from a plain TCP connection.
  virtual bool sends_to_socket() const { return false; }
  // Moves up to `max` bytes of the body straight into `to` (splice(2)), past user space; 0 when it
  // cannot now, and next() goes on. An error ends the stream as next()'s would.
  virtual Task<std::expected<std::uint64_t, StreamError>> send_to(boost::asio::ip::tcp::socket& /*to*/,
                                                                  std::uint64_t /*max*/,
                                                                  std::chrono::steady_clock::duration /*write_timeout*/) {
    co_return 0;
  }
};

using BoxedStream = std::unique_ptr<ByteStream>;

// A body that ends before its first piece.
class EmptyStream final : public ByteStream {
 public:
  Task<StreamItem> next() override { co_return std::nullopt; }
};

// A body held in memory, handed out as one piece.
class TextStream final : public ByteStream {
 public:
  explicit TextStream(std::string text) : text_(std::move(text)) {}
  Task<StreamItem> next() override {
    if (done_ || text_.empty()) {
      done_ = true;
      co_return std::nullopt;
    }
    done_ = true;
    co_return std::move(text_);
  }

 private:
  std::string text_;
  bool done_ = false;
};

}  // namespace quorv::proxy
