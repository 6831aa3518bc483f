/*
 * Wraps a byte string as field 1 of a protobuf message and unwraps it again, with the wire format
 * written out by hand. The decoder skips other fields of known wire types and reports malformed
 * input as an error text.
 */
#include "ruvel/raft/rpc_envelope.h"

#include <cstdint>
#include <optional>

namespace ruvel::raft {

namespace {

// Low seven bits go first, with the high bit set while more follow: 300 becomes 0xAC 0x02.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

std::optional<std::uint64_t> get_varint(ByteView in, std::size_t& pos) {
  std::uint64_t v = 0;
  // Shifts run from 0 to 63, so a varint has at most ten bytes; one that continues past the tenth
  // is refused.
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= in.size()) return std::nullopt;
    const std::uint8_t b = in[pos++];
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

}  // namespace

std::string encode_envelope(ByteView data) {
  std::string out;
  // Empty data encodes to no bytes, and decode_envelope turns no bytes back into empty data.
  if (data.empty()) return out;
  // One key byte plus at most ten length bytes.
  out.reserve(data.size() + 11);
  out.push_back(0x0A);
  put_varint(out, data.size());
  out.append(as_chars(data));
  return out;
}

std::expected<Bytes, std::string> decode_envelope(ByteView in) {
  Bytes data;
  std::size_t pos = 0;
  while (pos < in.size()) {
    auto key = get_varint(in, pos);
    if (!key) return std::unexpected("truncated field key");
    const std::uint64_t field = *key >> 3;
    const auto wire = static_cast<std::uint8_t>(*key & 7);
    if (field == 0) return std::unexpected("invalid field number 0");
    if (field == 1 && wire != 2) return std::unexpected("field data has the wrong wire type");
    switch (wire) {
      case 0:
        if (!get_varint(in, pos)) return std::unexpected("truncated varint");
        break;
      case 1:
      case 5: {
        const std::size_t n = wire == 1 ? 8 : 4;
        if (in.size() - pos < n) return std::unexpected("truncated fixed-width field");
        pos += n;
        break;
      }
      case 2: {
        auto len = get_varint(in, pos);
        // Comparing with the bytes left, not adding len to pos, keeps a huge length from
        // overflowing.
        if (!len || *len > in.size() - pos) return std::unexpected("truncated length-delimited field");
        // A repeated field 1 replaces the earlier value, so the last one wins.
        if (field == 1) data.assign(in.begin() + pos, in.begin() + pos + *len);
        pos += *len;
        break;
      }
      default:
        return std::unexpected("unsupported wire type " + std::to_string(wire));
    }
  }
  return data;
}

}  // namespace ruvel::raft
