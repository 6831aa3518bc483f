/*
 * Writes and reads a compact binary form: varints for numbers and lengths, length-prefixed bytes
 * and text, and fixed big-endian integers. The writer appends to one buffer. The reader moves a
 * position over borrowed input and keeps its first error, after which reads return zero or empty
 * values, so a caller can chain several reads and check once.
 */
#include "ruvel/serial.h"

namespace ruvel {

std::string SerialError::to_string() const {
  switch (kind) {
    case Kind::UnexpectedEnd: return "unexpected end of input";
    case Kind::BadVarint: return "invalid varint";
    case Kind::BadUtf8: return "invalid UTF-8 in text";
    // `detail` depends on the kind: the offending byte, the variant index or the number of bytes
    // left over.
    case Kind::BadBool: return "invalid boolean byte " + std::to_string(detail);
    case Kind::BadOption: return "invalid option tag " + std::to_string(detail);
    case Kind::BadEnum: return "invalid enum variant index " + std::to_string(detail);
    case Kind::TrailingBytes: return std::to_string(detail) + " trailing bytes after value";
  }
  return "invalid input";
}

void SerialWriter::varint(std::uint64_t v) {
  while (v >= 0x80) {
    // Seven bits per byte, lowest first, with the high bit set while more follow. 300 becomes 0xAC
    // 0x02.
    out_.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(v));
}

void SerialWriter::bytes(ByteView v) {
  varint(v.size());
  out_.insert(out_.end(), v.begin(), v.end());
}

void SerialWriter::be_u64(std::uint64_t v) {
  // The highest byte goes first, so comparing the bytes gives the same order as comparing the
  // numbers.
  for (int shift = 56; shift >= 0; shift -= 8)
    out_.push_back(static_cast<std::uint8_t>(v >> shift));
}

void SerialReader::fail(SerialError error) {
  // Later errors are mostly results of the first one, so they are dropped.
  if (!error_) error_ = error;
}

bool SerialReader::need(std::size_t n) {
  if (error_) return false;
  if (remaining() < n) {
    fail({SerialError::Kind::UnexpectedEnd});
    return false;
  }
  return true;
}

// `max_last` bounds the last allowed byte. Five bytes carry 35 bits, so for 32 bits the fifth may
// hold only four, up to 0x0f; for 64 bits the tenth may hold one. This refuses overflow and
// endless continuation alike.
std::uint64_t SerialReader::varint(unsigned max_bytes, std::uint8_t max_last) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    if (!need(1)) return 0;
    const std::uint8_t b = in_[pos_++];
    if (i + 1 == max_bytes && b > max_last) {
      fail({SerialError::Kind::BadVarint});
      return 0;
    }
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  // Unreachable: the last allowed byte has no continuation bit (max_last < 0x80).
  fail({SerialError::Kind::BadVarint});
  return 0;
}

std::uint8_t SerialReader::u8() {
  if (!need(1)) return 0;
  return in_[pos_++];
}

std::uint32_t SerialReader::u32() { return static_cast<std::uint32_t>(varint(5, 0x0f)); }

std::uint64_t SerialReader::u64() { return varint(10, 0x01); }

bool SerialReader::boolean() {
  if (!need(1)) return false;
  const std::uint8_t b = in_[pos_];
  if (b > 1) {
    // The position stays on the bad byte, as it also does for a bad option tag.
    fail({SerialError::Kind::BadBool, b});
    return false;
  }
  ++pos_;
  return b == 1;
}

bool SerialReader::option() {
  if (!need(1)) return false;
  const std::uint8_t b = in_[pos_];
  if (b > 1) {
    fail({SerialError::Kind::BadOption, b});
    return false;
  }
  ++pos_;
  return b == 1;
}

// The result is a view into the input and lives only as long as that does.
ByteView SerialReader::bytes() {
  const std::uint64_t len = u64();
  if (!ok()) return {};
  // Compared in 64 bits before the cast, so a huge length cannot shrink to a small one where
  // size_t is narrower.
  if (len > remaining()) {
    fail({SerialError::Kind::UnexpectedEnd});
    return {};
  }
  ByteView v = in_.subspan(pos_, static_cast<std::size_t>(len));
  pos_ += static_cast<std::size_t>(len);
  return v;
}

std::string_view SerialReader::text() {
  const std::size_t start = pos_;
  const std::string_view s = as_chars(bytes());
  if (!ok()) return {};
  if (!is_utf8(s)) {
    // Goes back to the length prefix, so the error position marks the start of the text.
    pos_ = start;
    fail({SerialError::Kind::BadUtf8});
    return {};
  }
  return s;
}

std::size_t SerialReader::count(std::size_t min_element_size) {
  const std::uint64_t n = u64();
  if (!ok()) return 0;
  if (min_element_size == 0) min_element_size = 1;
  // Every element takes at least `min_element_size` bytes, so with 10 bytes left and a size of 2 a
  // count above 5 must be wrong. A corrupt count thus fails here, before a caller loops or
  // reserves by it. Dividing also avoids the overflow a product could have.
  if (n > remaining() / min_element_size) {
    fail({SerialError::Kind::UnexpectedEnd});
    return 0;
  }
  return static_cast<std::size_t>(n);
}

std::uint32_t SerialReader::variant(std::uint32_t cases) {
  const std::uint32_t index = u32();
  if (!ok()) return 0;
  if (index >= cases) {
    fail({SerialError::Kind::BadEnum, index});
    return 0;
  }
  return index;
}

std::uint64_t SerialReader::be_u64() {
  if (!need(8)) return 0;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in_[pos_++];
  return v;
}

void SerialReader::expect_end() {
  if (ok() && remaining() != 0) fail({SerialError::Kind::TrailingBytes, remaining()});
}

}  // namespace ruvel
