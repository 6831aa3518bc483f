/*
 * Passes a request body through while hashing it, and keeps back the last bytes until the whole
 * digest has been compared. Each call of next() pulls upstream items into the hash, then releases
 * what exceeds the hold-back; at the end of input the tail follows on a match, or an error takes
 * its place. A reader therefore never gets the complete body when the digest is wrong, though it
 * has already seen the earlier part.
 */
#include "proxy/bodyhash.h"

#include <fmt/format.h>

#include <ostream>

#include "base/crypto.h"
#include "base/encoding.h"

namespace quorv::proxy {

std::string to_string(const BodyHashError& e) {
  switch (e.kind) {
    case BodyHashErrorKind::Upstream: return fmt::format("reading the request body failed: {}", e.upstream);
    case BodyHashErrorKind::Mismatch: return "the request body does not match the signed x-amz-content-sha256";
  }
  return "verifying the request body failed";
}

std::ostream& operator<<(std::ostream& os, const BodyHashError& e) {
  switch (e.kind) {
    case BodyHashErrorKind::Upstream: return os << "Upstream(\"" << e.upstream << "\")";
    case BodyHashErrorKind::Mismatch: return os << "Mismatch";
  }
  return os << "BodyHashError(" << static_cast<int>(e.kind) << ")";
}

struct VerifyingStream::Verifier {
  std::string expected;
  BoxedStream upstream;
  std::string held;  // at most kHoldBackBytes between items
  Sha256 hasher;
  bool done = false;
  std::optional<BodyHashError> error;

  // Later calls of next() report a plain end, so the failure is yielded once and afterwards stays
  // readable through error(). The held tail is dropped, not delivered.
  StreamItem failed(BodyHashError e) {
    done = true;
    error = std::move(e);
    held.clear();
    return std::unexpected(StreamError{to_string(*error)});
  }

  // All but the last kHoldBackBytes of `held` followed by `bytes`, which together exceed it.
  std::string release(std::string bytes) {
    // The new bytes alone can refill the hold-back, so everything held goes out first to keep the
    // order. Were the hold-back 8, with 3 bytes held and 12 arriving, cut would be 4: 7 bytes
    // leave and 8 stay.
    if (bytes.size() >= kHoldBackBytes) {
      const std::size_t cut = bytes.size() - kHoldBackBytes;
      // Nothing has to go in front, so the incoming buffer is shortened and handed on without
      // copying its larger part.
      if (held.empty()) {
        held.assign(bytes, cut);
        bytes.resize(cut);
        return bytes;
      }
      std::string out;
      out.reserve(held.size() + cut);
      out.append(held).append(bytes, 0, cut);
      held.assign(bytes, cut);
      return out;
    }
    // Here part of the old tail must stay. With a hold-back of 8, 6 held and 5 arriving make 11,
    // so the oldest 3 leave.
    held.append(bytes);
    const std::size_t cut = held.size() - kHoldBackBytes;
    std::string out = held.substr(0, cut);
    held.erase(0, cut);
    return out;
  }
};

VerifyingStream::VerifyingStream(BoxedStream input, std::string_view expected_hex) : v_(std::make_unique<Verifier>()) {
  v_->expected.assign(expected_hex);
  // The computed digest is lowercase hex and the comparison is bytewise, so an uppercase expected
  // digest would otherwise never match.
  for (char& c : v_->expected) c = ascii_lower(c);
  v_->upstream = std::move(input);
}

VerifyingStream::~VerifyingStream() = default;

Task<StreamItem> VerifyingStream::next() {
  Verifier& v = *v_;
  if (v.done) co_return std::nullopt;
  while (true) {
    StreamItem item = co_await v.upstream->next();
    if (!item) co_return v.failed({BodyHashErrorKind::Upstream, std::move(item.error().text)});
    if (!*item) {
      const std::string digest = hex_lower(v.hasher.finish());
      if (!constant_time_equal(digest, v.expected)) co_return v.failed({BodyHashErrorKind::Mismatch, {}});
      // Set before the tail is handed out, so the next call ends the stream without asking
      // upstream again.
      v.done = true;
      // An empty body ends without an item: pieces are never empty.
      if (v.held.empty()) co_return std::nullopt;
      co_return std::exchange(v.held, std::string());
    }
    std::string& bytes = **item;
    // Must come before the bytes are moved into release().
    v.hasher.update(bytes);
    // A sum equal to the hold-back is still kept, so release() has at least one byte to give.
    if (v.held.size() + bytes.size() <= kHoldBackBytes) {
      v.held.append(bytes);
      continue;
    }
    co_return v.release(std::move(bytes));
  }
}

const std::optional<BodyHashError>& VerifyingStream::error() const { return v_->error; }

std::unique_ptr<VerifyingStream> verifying(BoxedStream input, std::string_view expected_hex) {
  return std::make_unique<VerifyingStream>(std::move(input), expected_hex);
}

}  // namespace quorv::proxy
