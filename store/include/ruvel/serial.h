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
// No record carries a signed integer. Fixed-width big-endian integers are not part of records;
// they serve keys whose byte order must follow the number (be_u64).
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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
  // Bytes that are already in serialised form, appended as they are.
  void raw(ByteView v) { out_.insert(out_.end(), v.begin(), v.end()); }
  // Eight bytes, most significant first.
  void be_u64(std::uint64_t v);

  // A sequence (or, given a map, a map): the count, then write_one(*this, element) for each
  // element in iteration order.
  template <class Range, class F>
  void seq(const Range& elements, F&& write_one) {
    count(static_cast<std::size_t>(std::distance(std::begin(elements), std::end(elements))));
    for (const auto& e : elements) write_one(*this, e);
  }
  // An optional: the tag, then write_one(*this, value) when present.
  template <class T, class F>
  void opt(const std::optional<T>& value, F&& write_one) {
    option(value.has_value());
    if (value) write_one(*this, *value);
  }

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
  // Eight bytes, most significant first.
  std::uint64_t be_u64();

  // A sequence: the count, then read_one(*this) per element; stops at the first failure (the
  // result is then incomplete, check ok()). `min_element_size` as for count().
  template <class F>
  auto seq(F&& read_one, std::size_t min_element_size = 1) {
    using T = std::remove_cvref_t<decltype(read_one(*this))>;
    std::vector<T> out;
    const std::size_t n = count(min_element_size);
    out.reserve(std::min(n, remaining() / std::max<std::size_t>(min_element_size, 1)));
    for (std::size_t i = 0; i < n && ok(); ++i) out.push_back(read_one(*this));
    return out;
  }
  // An optional: the tag, then read_one(*this) when present.
  template <class F>
  auto opt(F&& read_one) {
    using T = std::remove_cvref_t<decltype(read_one(*this))>;
    std::optional<T> out;
    if (option() && ok()) out = read_one(*this);
    return out;
  }

  // Fails with TrailingBytes unless the whole input was read.
  void expect_end();
  // Records a failure found by the caller (for example an index outside a nested enumeration).
  void fail(SerialError error);

  bool ok() const noexcept { return !error_; }
  const std::optional<SerialError>& error() const noexcept { return error_; }
  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return in_.size() - pos_; }
  // The input read so far from `start` (a position() taken earlier).
  ByteView consumed_since(std::size_t start) const noexcept {
    return in_.subspan(start, pos_ - start);
  }

 private:
  std::uint64_t varint(unsigned max_bytes, std::uint8_t max_last);
  bool need(std::size_t n);

  ByteView in_;
  std::size_t pos_ = 0;
  std::optional<SerialError> error_;
};

}  // namespace ruvel
