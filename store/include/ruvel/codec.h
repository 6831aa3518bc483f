// The key encoding (order-preserving, for primary and index keys) and the row encoding.
//
// Key: per value a marker and a payload. Null is 0x01 alone (it sorts after every value);
// otherwise 0x00 and: Int/Timestamp as 8 bytes big-endian with the sign bit flipped; Text as its
// bytes and a 0x00 terminator (NUL inside is refused); Bool as one byte; Blob as an 8-byte
// big-endian length and the bytes (blobs order by length, then content). Keys carry no types.
//
// Row: one cell per non-key column in declared order: the Value tag, then Int/Timestamp as 8
// bytes little-endian, Text/Blob as a 4-byte little-endian length and the bytes, Bool as one
// byte. Missing columns are written as Null; a short row reads its trailing columns as Null.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ruvel/bytes.h"
#include "ruvel/catalog.h"
#include "ruvel/error.h"
#include "ruvel/types.h"

namespace ruvel {

// Fails with NulInText when a text holds a NUL byte.
std::expected<Bytes, RuvelError> encode_key(std::span<const Value> values);
// One value per type; Int/Timestamp/Bool/Text/Blob by the column type, Null by its marker.
// Bytes after the last column are ignored. Failures are Codec.
std::expected<std::vector<Value>, RuvelError> decode_key(ByteView key,
                                                         std::span<const ColumnType> types);
// 0x00 and the text's bytes: the start of every key whose first value is a text with this
// prefix.
std::expected<Bytes, RuvelError> encode_text_prefix(std::string_view text);

// The largest Text or Blob cell the 4-byte length field can describe.
inline constexpr std::size_t kMaxCellBytes = 0xffffffffu;

// Fails only with Codec for a Text or Blob longer than kMaxCellBytes, which the row form cannot
// hold. Row entries that name no column are not written.
std::expected<Bytes, RuvelError> encode_row(const TableDef& def, const Row& row);
// Appends one cell; false (nothing appended) for a cell longer than kMaxCellBytes.
bool encode_cell(Bytes& out, const Value& value);
// (column name, value) for each non-key column in declared order. Failures are Codec.
std::expected<std::vector<std::pair<std::string, Value>>, RuvelError> decode_row(
    const TableDef& def, ByteView bytes);

}  // namespace ruvel
