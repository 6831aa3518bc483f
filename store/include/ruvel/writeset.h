// The write set: the ordered key-value operations of one committed transaction. It is the unit
// of replication (the payload of a normal Raft log entry), so its byte form is fixed.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ruvel/bytes.h"
#include "ruvel/catalog.h"
#include "ruvel/error.h"

namespace ruvel {

class SerialReader;
class SerialWriter;

// One primitive operation; `table` is the full key-value table name (row_table / index_table).
// The variant index is the case number of the binary form.
struct WriteOp {
  struct CreateTable {
    TableDef def;
    bool operator==(const CreateTable&) const = default;
  };
  struct Put {  // insert or replace in a plain table
    std::string table;
    Bytes key;
    Bytes value;
    bool operator==(const Put&) const = default;
  };
  struct Delete {  // remove from a plain table
    std::string table;
    Bytes key;
    bool operator==(const Delete&) const = default;
  };
  struct MultiPut {  // add a value to the key's set in a multimap table
    std::string table;
    Bytes key;
    Bytes value;
    bool operator==(const MultiPut&) const = default;
  };
  struct MultiDelete {  // remove a value from the key's set in a multimap table
    std::string table;
    Bytes key;
    Bytes value;
    bool operator==(const MultiDelete&) const = default;
  };
  using Case = std::variant<CreateTable, Put, Delete, MultiPut, MultiDelete>;

  Case op;

  bool operator==(const WriteOp&) const = default;
};

using WriteSet = std::vector<WriteOp>;

// "t:{table}": the rows of a relational table.
std::string row_table(std::string_view table);
// "i:{table}:{index}": one secondary index.
std::string index_table(std::string_view table, std::string_view index);

// Writes the write set as a sequence (count, then each operation).
void write_write_set(SerialWriter& w, const WriteSet& ops);
// Reads a write set embedded in a larger record; check r.ok() afterwards.
WriteSet read_write_set(SerialReader& r);

Bytes encode_write_set(const WriteSet& ops);
// The bytes one operation takes in the encoded write set (its case number included), without
// encoding it.
std::size_t encoded_size(const WriteOp& op);
// The whole input must be one write set. Failures are Serialization.
std::expected<WriteSet, RuvelError> decode_write_set(ByteView bytes);

}  // namespace ruvel
