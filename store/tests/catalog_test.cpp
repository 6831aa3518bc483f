/*
 * Tests table definitions and the catalog that holds them: what is checked when a definition is
 * made, how indexes are added, how tables are replaced and their referencing tables found, and how
 * definitions pass through JSON and the binary format. The expected JSON, binary bytes and error
 * texts are spelled out in full, so a change to field order, escaping, enum numbering or error
 * position fails here. Small builders make the definitions; the one with every column type serves
 * both round trips.
 */
#include "ruvel/catalog.h"

#include <gtest/gtest.h>

#include "ruvel/serial.h"
#include "test_util.h"

namespace ruvel {
namespace {

ColumnDef col(std::string name, ColumnType ty, bool not_null) {
  return ColumnDef{std::move(name), ty, not_null};
}

TEST(TableDefMake, ChecksThePrimaryKeyOnly) {
  struct Case {
    std::string_view name;
    std::vector<ColumnDef> columns;
    std::vector<std::string> pk;
    std::string_view error;  // empty: accepted
  };
  // The empty key list is refused first, then the key names are looked up in list order and the
  // first unknown one is reported. With column a and key {a, b, c}, a is found, b is named in the
  // error and c is not reached. The lookup is case-sensitive, so ID does not satisfy id.
  const Case cases[] = {
      {"t",
       {col("id", ColumnType::Text, true)},
       {},
       "codec error: table t needs at least one PK column"},
      {"t", {}, {"id"}, "unknown column id in table t"},
      {"t", {col("x", ColumnType::Int, false)}, {"a", "b"}, "unknown column a in table t"},
      {"t", {col("a", ColumnType::Int, false)}, {"a", "b", "c"}, "unknown column b in table t"},
      {"t", {col("ID", ColumnType::Int, false)}, {"id"}, "unknown column id in table t"},
      // Not checked: repeated column names, repeated pk names.
      {"t", {col("a", ColumnType::Int, false), col("a", ColumnType::Text, false)}, {"a", "a"}, ""},
  };
  for (const Case& c : cases) {
    auto def = TableDef::make(c.name, c.columns, c.pk);
    if (c.error.empty()) {
      ASSERT_TRUE(def) << def.error().to_string();
      EXPECT_EQ(def->columns, c.columns);
      EXPECT_EQ(def->pk, c.pk);
      EXPECT_TRUE(def->indexes.empty());
      EXPECT_TRUE(def->foreign_keys.empty());
    } else {
      ASSERT_FALSE(def) << c.error;
      EXPECT_EQ(def.error().to_string(), c.error);
    }
  }
  // The table above compares only message texts; these two also pin which kind of error is
  // returned, since callers can test for it.
  auto no_pk = TableDef::make("t", {}, {});
  EXPECT_TRUE(no_pk.error().is<RuvelError::Codec>());
  auto unknown = TableDef::make("t", {}, {"id"});
  EXPECT_EQ(unknown.error(), RuvelError(RuvelError::UnknownColumn{"t", "id"}));
}

// A repeated index name is not an error and does not replace anything: the second by_b differs in
// columns and uniqueness, yet the first stays as it was. Three calls therefore leave two indexes,
// in the order they were added.
TEST(TableDefWithIndex, FirstIndexOfANameWins) {
  TableDef def = *TableDef::make(
      "t", {col("id", ColumnType::Text, true), col("b", ColumnType::Text, false)}, {"id"});
  def = std::move(def).with_index("by_b", {"b"}, false);
  def = std::move(def).with_index("by_b", {"id", "b"}, true);
  def = std::move(def).with_index("any", {"nope"}, true);  // columns are not checked
  ASSERT_EQ(def.indexes.size(), 2u);
  EXPECT_EQ(def.indexes[0], (IndexDef{"by_b", {"b"}, false}));
  EXPECT_EQ(def.indexes[1], (IndexDef{"any", {"nope"}, true}));
}

// Foreign keys are assigned directly, so nothing checks that their columns exist. The tests below
// use this with key columns such as "parent", which the table does not have.
TableDef table(std::string name, std::vector<ForeignKey> fks = {}) {
  TableDef def = *TableDef::make(name, {col("id", ColumnType::Text, true)}, {"id"});
  def.foreign_keys = std::move(fks);
  return def;
}

TEST(Catalog, UpsertReplacesByName) {
  Catalog cat;
  cat.upsert(table("b"));
  cat.upsert(table("a"));
  // Same name as a table already present but with one more column, so the lookup below can tell a
  // replacement from an ignored insert.
  TableDef changed = table("b");
  changed.columns.push_back(col("n", ColumnType::Int, false));
  cat.upsert(changed);
  EXPECT_EQ(cat.tables.size(), 2u);
  EXPECT_EQ(*cat.find("b"), changed);
  EXPECT_EQ(cat.find("c"), nullptr);
  EXPECT_TRUE(cat.contains("a"));
  // Iteration goes by name: "a" comes first although "b" was inserted before it.
  EXPECT_EQ(cat.tables.begin()->first, "a");
}

// The tables are inserted as zeta, p, alpha so that insertion order cannot pass for name order.
// Within alpha the keys must keep their list order.
TEST(Catalog, ChildrenOfInNameOrderThenListOrder) {
  Catalog cat;
  const ForeignKey to_p1{"parent", "p", OnDelete::Cascade};
  const ForeignKey to_p2{"other", "p", OnDelete::Restrict};
  cat.upsert(table("zeta", {to_p1}));
  cat.upsert(table("p", {ForeignKey{"up", "p", OnDelete::Restrict}}));  // self-reference
  // Two keys refer to p with one to q between them. The one to q must be left out, which makes
  // alpha contribute two of the four results.
  cat.upsert(table("alpha", {to_p2, ForeignKey{"x", "q", OnDelete::Cascade}, to_p1}));
  cat.upsert(table("lonely"));

  const auto kids = cat.children_of("p");
  ASSERT_EQ(kids.size(), 4u);
  EXPECT_EQ(kids[0], (std::pair<std::string, ForeignKey>{"alpha", to_p2}));
  EXPECT_EQ(kids[1], (std::pair<std::string, ForeignKey>{"alpha", to_p1}));
  // A table that refers to itself is listed among its own children, so code that walks children
  // recursively will meet the same table again.
  EXPECT_EQ(kids[2].first, "p");
  EXPECT_EQ(kids[3], (std::pair<std::string, ForeignKey>{"zeta", to_p1}));
  EXPECT_TRUE(cat.children_of("lonely").empty());
  EXPECT_TRUE(cat.children_of("P").empty());
}

// Covers all five column types, both delete actions, a unique and a non-unique index and a
// two-column index, so that a round trip exercises each named case of the formats.
TableDef full_table() {
  TableDef def =
      *TableDef::make("s3mpupart",
                      {col("id", ColumnType::Text, true), col("n", ColumnType::Int, false),
                       col("at", ColumnType::Timestamp, true), col("ok", ColumnType::Bool, false),
                       col("data", ColumnType::Blob, false)},
                      {"id"});
  def = std::move(def).with_index("by_n", {"n", "at"}, true).with_index("by_ok", {"ok"}, false);
  def.foreign_keys = {ForeignKey{"n", "s3mpu", OnDelete::Cascade},
                      ForeignKey{"ok", "t", OnDelete::Restrict}};
  return def;
}

TEST(CatalogJson, CompactFormByteForByte) {
  TableDef t = *TableDef::make(
      "t", {col("id", ColumnType::Text, true), col("n", ColumnType::Int, false)}, {"id"});
  // Fields come in a fixed order without whitespace, and empty lists are written out instead of
  // being omitted.
  EXPECT_EQ(
      table_def_to_json(t),
      R"({"name":"t","columns":[{"name":"id","ty":"Text","not_null":true},{"name":"n","ty":"Int","not_null":false}],"pk":["id"],"indexes":[],"foreign_keys":[]})");

  EXPECT_EQ(
      table_def_to_json(full_table()),
      R"({"name":"s3mpupart","columns":[{"name":"id","ty":"Text","not_null":true},)"
      R"({"name":"n","ty":"Int","not_null":false},{"name":"at","ty":"Timestamp","not_null":true},)"
      R"({"name":"ok","ty":"Bool","not_null":false},{"name":"data","ty":"Blob","not_null":false}],)"
      R"("pk":["id"],"indexes":[{"name":"by_n","columns":["n","at"],"unique":true},)"
      R"({"name":"by_ok","columns":["ok"],"unique":false}],)"
      R"("foreign_keys":[{"column":"n","ref_table":"s3mpu","on_delete":"Cascade"},)"
      R"({"column":"ok","ref_table":"t","on_delete":"Restrict"}]})");

  TableDef odd = t;
  odd.name = "q\"\\/\x01\n\t\xc3\xa9\x7f";
  // Only the name differs from the first definition above, so comparing the start of the text is
  // enough.
  EXPECT_TRUE(table_def_to_json(odd).starts_with(
      "{\"name\":\"q\\\"\\\\/\\u0001\\n\\t\xc3\xa9\x7f\",\"columns\":"));
}

TEST(CatalogJson, RoundTrips) {
  for (const TableDef& def : {full_table(), table("x")}) {
    auto back = table_def_from_json(table_def_to_json(def));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, def);
  }
  // The name mixes a quote, a backslash, a control character, a newline and a four-byte character,
  // so the reader must undo exactly the escapes that the writer applies.
  TableDef odd = table("q\"\\\x01\n\xf0\x9f\x98\x80");
  EXPECT_EQ(*table_def_from_json(table_def_to_json(odd)), odd);
}

TEST(CatalogJson, ReadsLeniently) {
  // Any key order, absent optional lists, unlisted keys skipped (even repeated or odd-valued),
  // whitespace.
  auto def = table_def_from_json(R"( { "pk" : ["id"], "extra": {"a":[1,{"b":null}]}, "extra": 2,
      "columns":[{"not_null":true,"zz":[],"ty":"Text","name":"id"}], "name":"t" } )");
  ASSERT_TRUE(def) << def.error().to_string();
  // The result equals a table built without indexes or foreign keys: the absent lists are read as
  // empty ones.
  EXPECT_EQ(*def, table("t"));
}

TEST(CatalogJson, RefusesWhatIsNotADefinition) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // The positions are part of the contract. A missing field is reported at the closing brace of
  // its object: column 25 in the first case is the last character. A duplicate is reported at the
  // closing quote of the second key, column 18 for the repeated name. A string of the wrong type
  // or with an unknown variant is reported at its closing quote, and a wrong null at its first
  // letter.
  const Case cases[] = {
      {R"({"name":"t","columns":[]})", "serialization: missing field `pk` at line 1 column 25"},
      {R"({"columns":[],"pk":[]})", "serialization: missing field `name` at line 1 column 22"},
      {R"({"name":"t","pk":[]})", "serialization: missing field `columns` at line 1 column 20"},
      {R"({"name":"t","name":"u","columns":[],"pk":[]})",
       "serialization: duplicate field `name` at line 1 column 18"},
      {R"({"name":"t","columns":[{"name":"id","ty":"Text","not_null":true,"ty":"Int"}],"pk":[]})",
       "serialization: duplicate field `ty` at line 1 column 68"},
      {R"({"name":"t","columns":[],"pk":[],"indexes":[],"indexes":[]})",
       "serialization: duplicate field `indexes` at line 1 column 55"},
      {R"({"name":"t","columns":[{"name":"id","ty":"text","not_null":true}],"pk":[]})",
       "serialization: unknown variant `text`, expected one of `Int`, `Text`, `Bool`, `Timestamp`, "
       "`Blob` at line 1 column 47"},
      {R"({"name":"t","columns":[],"pk":[],"foreign_keys":[{"column":"a","ref_table":"p","on_delete":"cascade"}]})",
       "serialization: unknown variant `cascade`, expected `Cascade` or `Restrict` at line 1 "
       "column "
       "100"},
      {R"({"name":1,"columns":[],"pk":[]})",
       "serialization: invalid type: integer, expected a string at line 1 column 10"},
      {R"({"name":"t","columns":{},"pk":[]})",
       "serialization: invalid type: object, expected an array at line 1 column 24"},
      {R"({"name":"t","columns":[],"pk":["a",null]})",
       "serialization: invalid type: null, expected a string at line 1 column 36"},
      {R"({"name":"t","columns":[{"name":"id","ty":"Text","not_null":"yes"}],"pk":[]})",
       "serialization: invalid type: string, expected a boolean at line 1 column 64"},
      {R"({"name":"t","columns":[{"name":"id","ty":"Text"}],"pk":[]})",
       "serialization: missing field `not_null` at line 1 column 48"},
      {R"({"name":"t","columns":[],"pk":[],"indexes":[{"name":"i","columns":["a"]}]})",
       "serialization: missing field `unique` at line 1 column 72"},
      {R"({"name":"t","columns":[],"pk":[],"indexes":[{"name":"i","columns":"a","unique":true}]})",
       "serialization: invalid type: string, expected an array at line 1 column 69"},
      {R"({"name":"t","columns":[],"pk":[],"foreign_keys":[{"column":"a","on_delete":"Cascade"}]})",
       "serialization: missing field `ref_table` at line 1 column 85"},
      {R"({"name":"t","columns":[],"pk":[],"indexes":null})",
       "serialization: invalid type: null, expected an array at line 1 column 44"},
      {R"(["t",[],["id"],[],[]])",
       "serialization: invalid type: array, expected an object at line 1 column 21"},
      {R"({"name":"t","columns":[],"pk":[]} {})",
       "serialization: trailing characters at line 1 column 35"},
      {"{\"name\":\"t\",\n\"columns\":[],\n\"pk\":[,]}",
       "serialization: syntax error at line 3 column 7"},
      {"", "serialization: incomplete JSON at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto def = table_def_from_json(c.json);
    ASSERT_FALSE(def) << c.json;
    // Every refusal must be of the same kind, whether the text is not JSON at all or is JSON of
    // the wrong shape.
    EXPECT_TRUE(def.error().is<RuvelError::Serialization>());
    EXPECT_EQ(def.error().to_string(), c.error) << c.json;
  }
  // The listed names are matched exactly.
  EXPECT_FALSE(table_def_from_json(R"({"Name":"t","columns":[],"pk":[]})"));
  // A decoded definition is not validated (it was validated when it was made).
  EXPECT_TRUE(table_def_from_json(R"({"name":"t","columns":[],"pk":[]})"));
}

TEST(CatalogBinary, CreateTableRecordBytes) {
  TableDef t = *TableDef::make("t", {col("id", ColumnType::Text, true)}, {"id"});
  SerialWriter w;
  write_table_def(w, t);
  // Strings and lists carry their length in front. 01 74 is the name "t", 01 announces one column,
  // 02 69 64 is "id", then come type 1 (Text) and not_null 1. The next 01 02 69 64 is the key
  // list, and the two zeros are the empty index and foreign key lists.
  EXPECT_EQ(to_hex(w.data()), "01 74 01 02 69 64 01 01 01 02 69 64 00 00");

  SerialWriter full;
  write_table_def(full, full_table());
  SerialReader r(full.data());
  EXPECT_EQ(read_table_def(r), full_table());
  // Reading must consume exactly what was written; leftover bytes would turn ok() false.
  r.expect_end();
  EXPECT_TRUE(r.ok());
}

TEST(CatalogBinary, RefusesBadCaseIndexes) {
  struct Case {
    std::string_view bytes;
    SerialError want;
  };
  // The first three rows each hold one number just past its range: types end at 4, delete actions
  // at 1 and booleans at 1, and the error carries the number found. The last two are cut short,
  // one inside the key column's name and one before the foreign key count.
  const Case cases[] = {
      {"01 74 01 02 69 64 05 01 01 02 69 64 00 00", {SerialError::Kind::BadEnum, 5}},  // ty 5
      {"01 74 00 00 00 01 01 61 01 70 02", {SerialError::Kind::BadEnum, 2}},  // on_delete 2
      {"01 74 01 02 69 64 01 02 01 02 69 64 00 00", {SerialError::Kind::BadBool, 2}},
      {"01 74 01 02 69 64 01 01 01 02 69", {SerialError::Kind::UnexpectedEnd}},
      {"01 74 01 02 69 64 01 01 01 02 69 64 00", {SerialError::Kind::UnexpectedEnd}},
  };
  for (const Case& c : cases) {
    const Bytes in = hex(c.bytes);
    SerialReader r(in);
    (void)read_table_def(r);
    ASSERT_FALSE(r.ok()) << c.bytes;
    // The error is read from the reader, not from the returned definition, which means nothing
    // once a read has failed.
    EXPECT_EQ(*r.error(), c.want) << c.bytes;
  }
}

}  // namespace
}  // namespace ruvel
