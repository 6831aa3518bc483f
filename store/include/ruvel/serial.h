// The compact binary serialisation of every binary record of the store and the Raft storage
// (write sets, log entries, meta rows, snapshots, Raft message payloads).
//
// A value is written by its type, with nothing that names fields or frames records:
//   unsigned integers (u32, u64; also every length and count): LEB128 varint
//   u8: one raw byte;  bool: 0x00 or 0x01
//   text: varint byte length, then UTF-8 bytes;  byte string: varint length, then the bytes
//   sequence: varint count, then the elements (a set in ascending order)
//   map: varint count, then key and value per entry in ascending key order
//   optional: 0x00 absent, or 0x01 and the value
//   enumeration: variant index as a u32 varint, then the variant's fields
//   record: its fields in order.
// No record carries a signed integer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ruvel/bytes.h"

namespace ruvel {

struct SerialError {
  enum class Kind : std::uint8_t {
    UnexpectedEnd,  // the input ends inside a value
    BadVarint,      // too long for its type, or last byte too large
    BadUtf8,        // a text that is not UTF-8
    BadBool,        // a boolean byte other than 0x00 / 0x01
    BadOption,      // an optional's tag other than 0x00 / 0x01
    BadEnum,        // an enumeration index outside its cases
    TrailingBytes,  // bytes left after a value that must fill its input
  };
  Kind kind;
  std::uint64_t detail = 0;  // the offending byte or index, where there is one

  std::string to_string() const;
  bool operator==(const SerialError&) const = default;
};

// Appends values to a byte buffer. Writing cannot fail.
class SerialWriter {
 public:
  SerialWriter() = default;
  explicit SerialWriter(Bytes initial) : out_(std::move(initial)) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u32(std::uint32_t v) { varint(v); }
  void u64(std::uint64_t v) { varint(v); }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void bytes(ByteView v);
  void text(std::string_view v) { bytes(as_bytes(v)); }
  // Sequence and map counts.
  void count(std::size_t n) { varint(n); }
  void variant(std::uint32_t index) { varint(index); }
  // The tag of an optional; the caller writes the value after `true`.
  void option(bool present) { out_.push_back(present ? 1 : 0); }

  const Bytes& data() const noexcept { return out_; }
  Bytes take() noexcept { return std::move(out_); }

 private:
  void varint(std::uint64_t v);
  Bytes out_;
};

// Reads values from a byte span. Errors are sticky: the first failure is kept, every later read
// returns a zero value and consumes nothing, so a decoder may read a whole record and check ok()
// once, as long as it looks at ok() before acting on a count or variant it read (the zero values
// keep loops finite). Counts are checked against the remaining input before anyone can allocate
// from them.
class SerialReader {
 public:
  explicit SerialReader(ByteView in) noexcept : in_(in) {}

  std::uint8_t u8();
  std::uint32_t u32();
  std::uint64_t u64();
  bool boolean();
  // A view into the input; valid as long as the input is.
  ByteView bytes();
  std::string_view text();
  // A sequence or map count. Each element takes at least `min_element_size` bytes, so a count
  // the remaining input cannot hold is refused as UnexpectedEnd.
  std::size_t count(std::size_t min_element_size = 1);
  // A variant index below `cases`; anything else is BadEnum.
  std::uint32_t variant(std::uint32_t cases);
  // The tag of an optional: true when a value follows.
  bool option();

  // Fails with TrailingBytes unless the whole input was read.
  void expect_end();
  // Records a failure found by the caller (for example an index outside a nested enumeration).
  void fail(SerialError error);

  bool ok() const noexcept { return !error_; }
  const std::optional<SerialError>& error() const noexcept { return error_; }
  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return in_.size() - pos_; }

 private:
  std::uint64_t varint(unsigned max_bytes, std::uint8_t max_last);
  bool need(std::size_t n);

  ByteView in_;
  std::size_t pos_ = 0;
  std::optional<SerialError> error_;
};

}  // namespace ruvel
