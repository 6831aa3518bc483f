/*
 * Checks the typed values that rows are made of, the names of column types, and the conversion
 * between row cells and C++ fields. The tests build up from single values through FieldValue to a
 * whole record: Sample writes itself into a Row cell by cell and reads itself back, stopping at
 * the first field that fails. Error texts are compared in full, so a change of wording fails here
 * as well.
 */
#include "ruvel/entity.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace ruvel {
namespace {

TEST(Value, TypeNamesFollowTheCase) {
  EXPECT_EQ(Value::Null().type_name(), "NULL");
  EXPECT_EQ(Value::Int(1).type_name(), "INT");
  EXPECT_EQ(Value::Text("a").type_name(), "TEXT");
  EXPECT_EQ(Value::Bool(true).type_name(), "BOOL");
  EXPECT_EQ(Value::Timestamp(1).type_name(), "TIMESTAMP");
  EXPECT_EQ(Value::Blob({1}).type_name(), "BLOB");
  // Int and Timestamp with the same number are different values.
  EXPECT_NE(Value::Int(5), Value::Timestamp(5));
  // Pins the number behind the kind, so reordering the kinds fails here even when every name stays
  // right.
  EXPECT_EQ(static_cast<int>(Value::Timestamp(5).kind()), 4);
}

TEST(ColumnType, NamesAndCaseNames) {
  struct Case {
    ColumnType ty;
    std::string_view type, json;
  };
  const Case cases[] = {{ColumnType::Int, "INT", "Int"},
                        {ColumnType::Text, "TEXT", "Text"},
                        {ColumnType::Bool, "BOOL", "Bool"},
                        {ColumnType::Timestamp, "TIMESTAMP", "Timestamp"},
                        {ColumnType::Blob, "BLOB", "Blob"}};
  for (const Case& c : cases) {
    EXPECT_EQ(type_name(c.ty), c.type);
    EXPECT_EQ(case_name(c.ty), c.json);
    EXPECT_EQ(column_type_from_case_name(c.json), c.ty);
  }
  // The lookup is case-sensitive and takes the case name alone: "Int" is found, while the type
  // name "INT" is not, and the miss is nullopt rather than an error.
  EXPECT_EQ(column_type_from_case_name("int"), std::nullopt);
  EXPECT_EQ(column_type_from_case_name("INT"), std::nullopt);
}

TEST(FieldValue, IntegerFieldsReadIntAndTimestamp) {
  // An integer field accepts both kinds that carry a 64-bit number, but into_value() produces Int,
  // so the Timestamp kind does not survive a read and a write.
  EXPECT_EQ(FieldValue<std::int64_t>::from_value(Value::Timestamp(5)), 5);
  EXPECT_EQ(FieldValue<std::int64_t>::from_value(Value::Int(-3)), -3);
  EXPECT_EQ(FieldValue<std::int64_t>::into_value(5), Value::Int(5));
  EXPECT_EQ(FieldValue<std::string>::from_value(Value::Text("x")), "x");
  EXPECT_EQ(FieldValue<std::string>::into_value("x"), Value::Text("x"));

  struct Bad {
    bool text_field;
    Value value;
    std::string_view text;
  };
  const Bad bad[] = {
      {true, Value::Int(1), "codec error: FieldValue: expected TEXT, got INT"},
      {true, Value::Timestamp(1), "codec error: FieldValue: expected TEXT, got TIMESTAMP"},
      {true, Value::Null(), "codec error: FieldValue: expected TEXT, got NULL"},
      {true, Value::Blob({}), "codec error: FieldValue: expected TEXT, got BLOB"},
      {false, Value::Text("1"), "codec error: FieldValue: expected INT, got TEXT"},
      {false, Value::Bool(true), "codec error: FieldValue: expected INT, got BOOL"},
      {false, Value::Null(), "codec error: FieldValue: expected INT, got NULL"},
  };
  for (const Bad& b : bad) {
    // Each row of the table must be one that fails, because error() may not be called on an
    // expected that holds a value.
    const RuvelError e = b.text_field ? FieldValue<std::string>::from_value(b.value).error()
                                      : FieldValue<std::int64_t>::from_value(b.value).error();
    EXPECT_TRUE(e.is<RuvelError::Codec>());
    EXPECT_EQ(e.to_string(), b.text);
  }
}

// A record shaped like the index records.
struct Sample {
  static constexpr std::string_view TABLE = "sample";
  std::string id;
  std::string bucket;
  std::int64_t size = 0;

  static TableDef table_def() {
    return table_def_or_die(TableDef::make(TABLE,
                                           {{"id", ColumnType::Text, true},
                                            {"bucket", ColumnType::Text, true},
                                            {"size", ColumnType::Int, true}},
                                           {"id"}))
        .with_index("by_bucket", {"bucket"}, false);
  }
  Row to_row() const {
    Row row;
    row.emplace("id", FieldValue<std::string>::into_value(id));
    row.emplace("bucket", FieldValue<std::string>::into_value(bucket));
    row.emplace("size", FieldValue<std::int64_t>::into_value(size));
    return row;
  }
  // Takes the row by value, so a caller's row stays whole and can be read again. Fields are read
  // in the order id, bucket, size, and the first error is returned as it is.
  static std::expected<Sample, RuvelError> from_row(Row row) {
    Sample s;
    auto id = take_field<std::string>(row, "id");
    if (!id) return std::unexpected(id.error());
    s.id = std::move(*id);
    auto bucket = take_field<std::string>(row, "bucket");
    if (!bucket) return std::unexpected(bucket.error());
    s.bucket = std::move(*bucket);
    auto size = take_field<std::int64_t>(row, "size");
    if (!size) return std::unexpected(size.error());
    s.size = *size;
    return s;
  }
  bool operator==(const Sample&) const = default;
};
// Fails the build, not a test run, if Sample stops meeting the Entity concept.
static_assert(Entity<Sample>);

TEST(Entity, RowRoundTripAndErrorsInFieldOrder) {
  const Sample s{"b/k", "b", 42};
  EXPECT_EQ(Sample::from_row(s.to_row()), s);

  Row extra = s.to_row();
  extra.emplace("unknown", Value::Bool(true));
  EXPECT_EQ(Sample::from_row(extra), s);

  // A column absent from the row reads as NULL, hence "got NULL" and not an error about a missing
  // column.
  Row missing = s.to_row();
  missing.erase("bucket");
  EXPECT_EQ(Sample::from_row(missing).error().to_string(),
            "codec error: FieldValue: expected TEXT, got NULL");

  // Both cells are wrong, and the message tells which was read first: "expected TEXT, got INT"
  // belongs to bucket, while size would have given "expected INT, got TEXT".
  Row two_bad = s.to_row();
  two_bad["size"] = Value::Text("x");
  two_bad["bucket"] = Value::Int(1);
  EXPECT_EQ(Sample::from_row(two_bad).error().to_string(),
            "codec error: FieldValue: expected TEXT, got INT");

  Row stamped = s.to_row();
  stamped["size"] = Value::Timestamp(9);
  EXPECT_EQ(Sample::from_row(stamped)->size, 9);
  // Timestamp(9) was read into a plain integer, so writing the record back gives Int(9).
  EXPECT_EQ(Sample::from_row(stamped)->to_row().at("size"), Value::Int(9));

  EXPECT_EQ(Sample::table_def().indexes.size(), 1u);
}

}  // namespace
}  // namespace ruvel
