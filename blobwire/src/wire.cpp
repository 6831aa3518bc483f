/*
 * Encodes requests and responses as little-endian bytes, decodes them again, and puts wire errors
 * into words. A message starts with a four-byte number, the index of the alternative in its
 * variant, so the order of alternatives in Req and Resp is part of the format. Writer appends
 * fields and Reader consumes them from the front, so encoder and decoder must handle fields in the
 * same order. Reader failures are returned as WireError values, which QV_TRY passes straight up.
 */
#include "blobwire/wire.h"

#include <fmt/format.h>

#include <cstring>

#include "base/encoding.h"

namespace quorv::blobwire {
namespace {

// Builds one message in a growing vector. The reserve size only saves reallocations and is no
// limit. take moves the buffer out, so it has to come last.
class Writer {
 public:
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }
  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void byte(std::uint8_t v) { out_.push_back(v); }
  // A 64-bit length goes first: "abc" becomes 03, seven zero bytes, then 61 62 63.
  void bytes(std::span<const std::uint8_t> b) {
    u64(b.size());
    out_.insert(out_.end(), b.begin(), b.end());
  }
  // Even this fixed size gets the length prefix, so an id takes 24 bytes on the wire.
  void uuid(const Uuid& u) { bytes(u.bytes); }
  void text(std::string_view s) { bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}); }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  void le(std::uint64_t v, std::size_t width) {
    const std::size_t at = out_.size();
    out_.resize(at + width);
    // The pointer is taken after the resize, which may have moved the storage.
    put_le(out_.data() + at, v, width);
  }
  std::vector<std::uint8_t> out_;
};

// Cursor over a borrowed payload: in_ is the unread rest, cut from the front as fields are read.
// It owns nothing, so the payload must outlive both the Reader and the spans that bytes returns.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  std::expected<std::uint64_t, WireError> le(std::size_t width) {
    // Checked before get_le touches memory; on failure the cursor stays where it was.
    if (in_.size() < width) return truncated();
    const std::uint64_t v = get_le(in_.data(), width);
    in_ = in_.subspan(width);
    return v;
  }
  std::expected<std::uint32_t, WireError> u32() {
    auto v = le(4);
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint32_t>(*v);
  }
  std::expected<std::uint64_t, WireError> u64() { return le(8); }
  std::expected<bool, WireError> boolean() {
    auto v = le(1);
    if (!v) return std::unexpected(v.error());
    // A byte of 2 is an error, not another way to say true.
    if (*v > 1) return std::unexpected(WireError::codec(fmt::format("invalid boolean value {}", *v)));
    return *v == 1;
  }
  std::expected<bool, WireError> option_tag() {
    auto v = le(1);
    if (!v) return std::unexpected(v.error());
    if (*v > 1) return std::unexpected(WireError::codec(fmt::format("invalid option tag {}", *v)));
    return *v == 1;
  }
  std::expected<std::span<const std::uint8_t>, WireError> bytes() {
    auto n = u64();
    if (!n) return std::unexpected(n.error());
    // Compared at full width before the casts below, so a length of 0xffffffffffffffff fails here
    // instead of being narrowed.
    if (in_.size() < *n) return truncated();
    auto out = in_.first(static_cast<std::size_t>(*n));
    in_ = in_.subspan(static_cast<std::size_t>(*n));
    return out;
  }
  std::expected<Uuid, WireError> uuid() {
    auto b = bytes();
    if (!b) return std::unexpected(b.error());
    // The memcpy takes 16 bytes whatever the prefix said, so a length of 15 has to stop here.
    if (b->size() != 16) return std::unexpected(WireError::codec(fmt::format("invalid UUID length {}", b->size())));
    Uuid u;
    std::memcpy(u.bytes.data(), b->data(), 16);
    return u;
  }
  std::expected<std::string, WireError> text() {
    auto b = bytes();
    if (!b) return std::unexpected(b.error());
    std::string s(reinterpret_cast<const char*>(b->data()), b->size());
    if (!is_utf8(s)) return std::unexpected(WireError::codec("invalid UTF-8 in text"));
    return s;
  }
  std::size_t remaining() const { return in_.size(); }

  static std::unexpected<WireError> truncated() {
    return std::unexpected(WireError::codec("unexpected end of payload"));
  }

 private:
  std::span<const std::uint8_t> in_;
};

// Declares var with the value of expr, or returns its error from the enclosing function. It
// expands to several statements and also declares var_r, so it needs a braced scope, which is why
// the cases below have braces. The same name cannot be used twice in one scope.
#define QV_TRY(var, expr)                                    \
  auto var##_r = (expr);                                     \
  if (!var##_r) return std::unexpected(var##_r.error());     \
  auto var = *var##_r

}  // namespace

std::string WireError::message() const {
  switch (kind) {
    case Kind::Io: return fmt::format("io: {}", io.message());
    case Kind::Codec: return fmt::format("encode/decode: {}", text);
    case Kind::FrameTooLarge: return fmt::format("frame too large: {} bytes (max {})", length, kMaxFrame);
    case Kind::Server: return fmt::format("server: {}", text);
    case Kind::Unexpected: return "unexpected response";
    // Padded to eight digits: 0xab prints as 000000ab.
    case Kind::CrcMismatch: return fmt::format("blob crc mismatch: got {:08x}, want {:08x}", got, want);
    case Kind::Fenced: return fmt::format("fenced: writer epoch below the PG floor {}", current);
  }
  return {};
}

// Exact length of what encode writes for a request, so the two must change together. The case
// numbers are indexes into Req. Put's 48 is 4 for the variant, 4 for pg, 24 for the blob id, 8 for
// the data length and 8 for the epoch.
std::size_t encoded_size(const Req& request) {
  switch (request.index()) {
    case 0: return 48 + std::get<req::Put>(request).data.size();
    case 1: return 32;
    case 2: return 40;
    case 3: return 32;
    case 4: return 8;
    default: return 16;
  }
}

std::vector<std::uint8_t> encode(const Req& request) {
  Writer w(encoded_size(request));
  w.u32(static_cast<std::uint32_t>(request.index()));
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        // Common to every request, so it precedes the branches. A List ends here, at 8 bytes.
        w.u32(r.pg);
        if constexpr (std::is_same_v<T, req::Put>) {
          w.uuid(r.blob);
          w.bytes(r.data);
          w.u64(r.epoch);
        } else if constexpr (std::is_same_v<T, req::Delete>) {
          w.uuid(r.blob);
          w.u64(r.epoch);
        } else if constexpr (std::is_same_v<T, req::Get> || std::is_same_v<T, req::Stat>) {
          w.uuid(r.blob);
        } else if constexpr (std::is_same_v<T, req::Fence>) {
          w.u64(r.epoch);
        }
      },
      request);
  return w.take();
}

std::vector<std::uint8_t> encode(const Resp& response) {
  // Capacity hint only. Found needs 16 bytes besides its data (4 variant, 8 length, 4 crc) and a
  // listing entry 36 (24 id, 8 len, 4 crc). A long error text outgrows the hint and the vector
  // reallocates.
  std::size_t reserve = 16;
  if (auto* f = std::get_if<resp::Found>(&response)) reserve += f->data.size();
  if (auto* l = std::get_if<resp::Listing>(&response)) reserve += l->entries.size() * 36;
  Writer w(reserve);
  w.u32(static_cast<std::uint32_t>(response.index()));
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, resp::Stored>) {
          w.u32(r.crc);
        } else if constexpr (std::is_same_v<T, resp::Found>) {
          w.bytes(r.data);
          w.u32(r.crc);
        } else if constexpr (std::is_same_v<T, resp::Deleted>) {
          w.byte(r.existed ? 1 : 0);
        } else if constexpr (std::is_same_v<T, resp::StatResult>) {
          // Presence tag: after a 0 nothing follows, after a 1 come 12 more bytes.
          w.byte(r.len_crc ? 1 : 0);
          if (r.len_crc) {
            w.u64(r.len_crc->first);
            w.u32(r.len_crc->second);
          }
        } else if constexpr (std::is_same_v<T, resp::Listing>) {
          w.u64(r.entries.size());
          for (const auto& e : r.entries) {
            w.uuid(e.blob);
            w.u64(e.len);
            w.u32(e.crc);
          }
        } else if constexpr (std::is_same_v<T, resp::Epoch>) {
          w.u64(r.epoch);
        } else if constexpr (std::is_same_v<T, resp::EpochFenced>) {
          w.u64(r.floor);
        } else if constexpr (std::is_same_v<T, resp::ServerError>) {
          w.text(r.message);
        }
      },
      response);
  return w.take();
}

std::expected<Req, WireError> decode_req(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  QV_TRY(variant, r.u32());
  // Refused before the switch, so its default branch can only mean 5, a Fence.
  if (variant > 5) return std::unexpected(WireError::codec(fmt::format("invalid variant index {}", variant)));
  QV_TRY(pg, r.u32());
  switch (variant) {
    case 0: {
      QV_TRY(blob, r.uuid());
      QV_TRY(data, r.bytes());
      QV_TRY(epoch, r.u64());
      // data is still the Reader's view into payload, and no copy is made here, so payload must
      // stay alive while the request is in use.
      return req::Put{pg, blob, data, epoch};
    }
    case 1: {
      QV_TRY(blob, r.uuid());
      return req::Get{pg, blob};
    }
    case 2: {
      QV_TRY(blob, r.uuid());
      QV_TRY(epoch, r.u64());
      return req::Delete{pg, blob, epoch};
    }
    case 3: {
      QV_TRY(blob, r.uuid());
      return req::Stat{pg, blob};
    }
    case 4: return req::List{pg};
    default: {
      QV_TRY(epoch, r.u64());
      return req::Fence{pg, epoch};
    }
  }
}

std::expected<Resp, WireError> decode_resp(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  QV_TRY(variant, r.u32());
  switch (variant) {
    case 0: {
      QV_TRY(crc, r.u32());
      return resp::Stored{crc};
    }
    case 1: {
      QV_TRY(data, r.bytes());
      QV_TRY(crc, r.u32());
      // Unlike a Put's data, these bytes are copied out of payload.
      return resp::Found{{data.begin(), data.end()}, crc};
    }
    case 2: return resp::NotFound{};
    case 3: {
      QV_TRY(b, r.boolean());
      return resp::Deleted{b};
    }
    case 4: {
      QV_TRY(present, r.option_tag());
      if (!present) return resp::StatResult{};
      QV_TRY(len, r.u64());
      QV_TRY(crc, r.u32());
      return resp::StatResult{std::pair{len, crc}};
    }
    case 5: {
      // The check below divides the bytes left instead of multiplying count, since count * 36
      // could wrap around in 64 bits. With 71 bytes left it admits one entry, with 72 two.
      QV_TRY(count, r.u64());
      // Each entry takes 36 bytes: never reserve more than the payload can hold.
      if (count > r.remaining() / 36) return Reader::truncated();
      resp::Listing listing;
      listing.entries.reserve(static_cast<std::size_t>(count));
      for (std::uint64_t i = 0; i < count; ++i) {
        // The count check says nothing about the entries themselves: a wrong id length still fails
        // here, and the partly built listing is dropped.
        QV_TRY(blob, r.uuid());
        QV_TRY(len, r.u64());
        QV_TRY(crc, r.u32());
        listing.entries.push_back({blob, len, crc});
      }
      return listing;
    }
    case 6: {
      QV_TRY(e, r.u64());
      return resp::Epoch{e};
    }
    case 7: {
      QV_TRY(f, r.u64());
      return resp::EpochFenced{f};
    }
    case 8: {
      QV_TRY(m, r.text());
      return resp::ServerError{std::move(m)};
    }
    default: return std::unexpected(WireError::codec(fmt::format("invalid variant index {}", variant)));
  }
}

}  // namespace quorv::blobwire
