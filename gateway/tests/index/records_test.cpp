/*
 * Checks how index records turn into table rows and back, and how the blob manifests inside them
 * are written and parsed as JSON. A shared sample object feeds the object row and manifest checks,
 * so its field values reappear as literals in the expected rows and JSON. Round trips show that
 * writer and reader agree, while comparisons with literal catalog text and cells pin the stored
 * form itself, which agreement alone would not. The manifest tests then separate the spellings a
 * reader accepts from those it refuses. No node or server runs here.
 */
#include "gateway/index/records.h"

#include "ruvel/catalog.h"

#include <gtest/gtest.h>

namespace quorv::gw {
namespace {

using ruvel::Row;
using ruvel::Value;

// Dereferences the parse result unchecked, so pass only text known to be a valid UUID.
Uuid id_of(std::string_view text) { return *Uuid::parse(text); }

// The text of this id is repeated by hand in the JSON literals below; changing it here means
// changing those too.
const Uuid kA = id_of("0f8fad5b-d9cb-469f-a165-70867728950e");
const Uuid kB = id_of("7c9e6679-7425-40de-944b-e07fc1f90ae7");

// A fully populated object whose key contains a slash, so the id becomes "b/a/b" and the separator
// also occurs within the key.
S3Object sample_object() {
  S3Object o;
  o.id = S3Object::oid("b", "a/b");
  o.bucket = "b";
  o.key = "a/b";
  o.size = 11;
  o.etag = "5eb63bbbe01eeed093cb22bb8f5acdc3";
  o.content_type = "text/plain";
  // The lengths 5 and 6 add up to the object's size of 11. Group 3 comes before group 0, so a
  // writer or reader that sorted the entries would fail the manifest tests.
  o.set_manifest({{3, kA, 5}, {0, kB, 6}});
  o.created_at = 1'700'000'000'000'000'000;
  return o;
}

// The column counts complement the round trips: a surplus column would survive a round trip,
// because from_row ignores names it does not know.
TEST(IndexRecords, RowsRoundTripWithExactlyTheirColumns) {
  const S3Object o = sample_object();
  EXPECT_EQ(o.to_row().size(), 8u);
  EXPECT_EQ(S3Object::from_row(o.to_row()), o);

  const S3MultipartUpload u{"u1", "b", "k", "application/octet-stream", 42};
  EXPECT_EQ(u.to_row().size(), 5u);
  EXPECT_EQ(S3MultipartUpload::from_row(u.to_row()), u);

  S3MultipartPart p{S3MultipartPart::pid("u1", 2), "u1", 2, 9, "e", "[]"};
  // Replaces the empty "[]" given above, so the round trip carries a real manifest entry.
  p.set_manifest({{1, kA, 9}});
  EXPECT_EQ(p.to_row().size(), 6u);
  EXPECT_EQ(S3MultipartPart::from_row(p.to_row()), p);

  const S3DeleteManifest m{kA.to_string(), S3DeleteManifest::entries_to_json({{1, kB}}), 7};
  EXPECT_EQ(m.to_row().size(), 3u);
  EXPECT_EQ(S3DeleteManifest::from_row(m.to_row()), m);
  // created_at is written as Int, not Timestamp.
  EXPECT_EQ(o.to_row().at("created_at"), Value::Int(o.created_at));
}

// Conversion is lenient about additional columns but strict about cell types, with one tolerated
// difference: a timestamp where an integer is expected.
TEST(IndexRecords, FromRowConvertsFieldsInOrderAndIgnoresExtras) {
  const S3Object o = sample_object();

  Row stamped = o.to_row();
  // Timestamp(11) reads back as the plain size 11, leaving the record equal to the original.
  stamped["size"] = Value::Timestamp(11);
  EXPECT_EQ(S3Object::from_row(stamped), o);

  Row extra = o.to_row();
  extra.emplace("zzz", Value::Bool(true));
  EXPECT_EQ(S3Object::from_row(extra), o);

  struct Case {
    const char* column;
    Value value;  // Null means the column is removed
    const char* error;
  };
  // Each case spoils one column. A removed column fails just as a NULL cell would, hence "got
  // NULL". The message gives types but no column name, so the assertions print the column
  // themselves.
  const Case cases[] = {
      {"etag", Value::Int(1), "codec error: FieldValue: expected TEXT, got INT"},
      {"bucket", Value::Null(), "codec error: FieldValue: expected TEXT, got NULL"},
      {"size", Value::Null(), "codec error: FieldValue: expected INT, got NULL"},
      {"created_at", Value::Text("1"), "codec error: FieldValue: expected INT, got TEXT"},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps one case's damage from hiding the next one's error.
    Row row = o.to_row();
    if (c.value.is_null()) {
      row.erase(c.column);
    } else {
      row[c.column] = c.value;
    }
    auto back = S3Object::from_row(row);
    ASSERT_FALSE(back.has_value()) << c.column;
    EXPECT_EQ(back.error().to_string(), c.error) << c.column;
  }

  // Two bad fields: the one declared first is reported.
  Row two = o.to_row();
  // The two faults give different messages, which shows which one was reported: size would say
  // "expected INT, got TEXT", but the expected text is bucket's, although size is spoiled first.
  two["size"] = Value::Text("x");
  two["bucket"] = Value::Int(1);
  EXPECT_EQ(S3Object::from_row(two).error().to_string(),
            "codec error: FieldValue: expected TEXT, got INT");
}

// What reaches the disk: the catalog row of each table and every cell of each record's row.
// These forms are fixed; a change here breaks stored data.
TEST(IndexRecords, StoredFormsAreFixed) {
  const S3MultipartUpload u{"u1", "b", "k", "application/octet-stream", 42};
  const S3MultipartPart p{"u1/00002", "u1", 2, 9, "e", "[]"};
  // The entry "x" is no UUID, yet it reaches the row unchanged: to_row copies the JSON text
  // without parsing it.
  const S3DeleteManifest m{"m1", "[[1,\"x\"]]", 7};
  // Pairs a table's definition with its expected JSON, and a record's actual row with its expected
  // cells.
  struct Case {
    ruvel::TableDef def;
    std::string_view catalog_row;
    Row row;
    Row want;
  };
  const Case cases[] = {
      {S3Object::table_def(),
       R"({"name":"s3object","columns":[{"name":"id","ty":"Text","not_null":true},)"
       R"({"name":"bucket","ty":"Text","not_null":true},{"name":"key","ty":"Text","not_null":true},)"
       R"({"name":"size","ty":"Int","not_null":true},{"name":"etag","ty":"Text","not_null":true},)"
       R"({"name":"content_type","ty":"Text","not_null":true},)"
       R"({"name":"manifest_json","ty":"Text","not_null":true},)"
       R"({"name":"created_at","ty":"Int","not_null":true}],"pk":["id"],)"
       R"("indexes":[{"name":"idx_bucket","columns":["bucket"],"unique":false}],"foreign_keys":[]})",
       sample_object().to_row(),
       {{"id", Value::Text("b/a/b")},
        {"bucket", Value::Text("b")},
        {"key", Value::Text("a/b")},
        {"size", Value::Int(11)},
        {"etag", Value::Text("5eb63bbbe01eeed093cb22bb8f5acdc3")},
        {"content_type", Value::Text("text/plain")},
        {"manifest_json", Value::Text(sample_object().manifest_json)},
        {"created_at", Value::Int(1'700'000'000'000'000'000)}}},
      {S3MultipartUpload::table_def(),
       R"({"name":"s3mpu","columns":[{"name":"id","ty":"Text","not_null":true},)"
       R"({"name":"bucket","ty":"Text","not_null":true},{"name":"key","ty":"Text","not_null":true},)"
       R"({"name":"content_type","ty":"Text","not_null":true},)"
       R"({"name":"created_at","ty":"Int","not_null":true}],"pk":["id"],"indexes":[],"foreign_keys":[]})",
       u.to_row(),
       {{"id", Value::Text("u1")},
        {"bucket", Value::Text("b")},
        {"key", Value::Text("k")},
        {"content_type", Value::Text("application/octet-stream")},
        {"created_at", Value::Int(42)}}},
      {S3MultipartPart::table_def(),
       R"({"name":"s3mpupart","columns":[{"name":"id","ty":"Text","not_null":true},)"
       R"({"name":"upload_id","ty":"Text","not_null":true},)"
       R"({"name":"part_number","ty":"Int","not_null":true},{"name":"size","ty":"Int","not_null":true},)"
       R"({"name":"etag","ty":"Text","not_null":true},{"name":"manifest_json","ty":"Text","not_null":true}],)"
       R"("pk":["id"],"indexes":[{"name":"idx_upload_id","columns":["upload_id"],"unique":false}],)"
       R"("foreign_keys":[]})",
       p.to_row(),
       {{"id", Value::Text("u1/00002")},
        {"upload_id", Value::Text("u1")},
        {"part_number", Value::Int(2)},
        {"size", Value::Int(9)},
        {"etag", Value::Text("e")},
        {"manifest_json", Value::Text("[]")}}},
      {S3DeleteManifest::table_def(),
       R"({"name":"s3delman","columns":[{"name":"id","ty":"Text","not_null":true},)"
       R"({"name":"entries_json","ty":"Text","not_null":true},)"
       R"({"name":"created_at","ty":"Int","not_null":true}],"pk":["id"],"indexes":[],"foreign_keys":[]})",
       m.to_row(),
       {{"id", Value::Text("m1")}, {"entries_json", Value::Text("[[1,\"x\"]]")}, {"created_at", Value::Int(7)}}},
  };
  for (const Case& c : cases) {
    // Compared as plain text, so column order, key order and spacing all count.
    EXPECT_EQ(ruvel::table_def_to_json(c.def), c.catalog_row);
    // A round trip cannot replace this check: from_row also takes a timestamp for an integer, so a
    // changed cell type could go unnoticed there.
    EXPECT_EQ(c.row, c.want) << c.def.name;
  }
}

// An object id is bucket, slash and key with nothing escaped; an empty key leaves the trailing
// slash.
TEST(IndexRecords, Ids) {
  EXPECT_EQ(S3Object::oid("b", "a/b"), "b/a/b");
  EXPECT_EQ(S3Object::oid("b", ""), "b/");
  // Part numbers are zero-padded to five characters, sign included, so -7 becomes "-0007". Longer
  // numbers are kept whole. Text order thus follows numeric order for 0 to 99999 but not beyond:
  // "u/123456" sorts before "u/20000".
  const std::pair<std::int64_t, std::string_view> parts[] = {
      {1, "u/00001"}, {7, "u/00007"}, {10000, "u/10000"}, {123456, "u/123456"}, {-7, "u/-0007"}};
  for (const auto& [n, id] : parts) EXPECT_EQ(S3MultipartPart::pid("u", n), id);
}

TEST(Manifest, WrittenCompactInKeyOrder) {
  EXPECT_EQ(sample_object().manifest_json,
            R"([{"pg":3,"blob":"0f8fad5b-d9cb-469f-a165-70867728950e","len":5},)"
            R"({"pg":0,"blob":"7c9e6679-7425-40de-944b-e07fc1f90ae7","len":6}])");
  EXPECT_EQ(manifest_json({}), "[]");
  const std::vector<BlobRef> two{{3, kA, 5}, {0, kB, 6}};
  EXPECT_EQ(sample_object().manifest(), two);
  // Delete entries are positional pairs of group and blob id, without a length, unlike the keyed
  // objects of a manifest.
  EXPECT_EQ(S3DeleteManifest::entries_to_json({{2, kA}, {0, kB}}),
            R"([[2,"0f8fad5b-d9cb-469f-a165-70867728950e"],[0,"7c9e6679-7425-40de-944b-e07fc1f90ae7"]])");
  EXPECT_EQ(S3DeleteManifest::entries_to_json({}), "[]");
}

TEST(Manifest, ReadsEveryAcceptedForm) {
  // The largest values the two fields can hold, 2^32-1 and 2^64-1. Reading the length through a
  // signed 64-bit integer or a double would lose it.
  const std::vector<BlobRef> one{{4294967295u, kA, 18446744073709551615u}};
  const std::vector<BlobRef> small{{1, kA, 2}};
  struct Case {
    const char* text;
    std::vector<BlobRef> want;
  };
  // Keys may come in any order, and unknown ones are skipped even when nested or repeated. An
  // entry may also be an array in the order group, blob, length. Ids may be in either case,
  // unhyphenated, in braces or after a lowercase "urn:uuid:".
  const Case cases[] = {
      {"[]", {}},
      {" [ ] ", {}},
      {R"([{"len":2,"blob":"0f8fad5b-d9cb-469f-a165-70867728950e","pg":1}])", small},
      {R"([{"pg":1,"x":{"deep":[1,{"y":null}]},"blob":"0f8fad5b-d9cb-469f-a165-70867728950e","len":2,"x":3}])",
       small},
      {R"([[1,"0f8fad5b-d9cb-469f-a165-70867728950e",2]])", small},
      {"[\n {\"pg\" : 1 ,\t\"blob\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\", \"len\":2}\r\n]", small},
      {R"([{"pg":1,"blob":"0f8fad5bd9cb469fa16570867728950e","len":2}])", small},
      {R"([{"pg":1,"blob":"{0f8fad5b-d9cb-469f-a165-70867728950e}","len":2}])", small},
      {R"([{"pg":1,"blob":"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e","len":2}])", small},
      {R"([{"pg":1,"blob":"0f8FAD5b-d9cb-469f-A165-70867728950e","len":2}])", small},
      {R"([{"pg":4294967295,"blob":"0f8fad5b-d9cb-469f-a165-70867728950e","len":18446744073709551615}])",
       one},
  };
  for (const Case& c : cases) {
    auto got = parse_manifest(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// parse_manifest reports the failure, whereas manifest() turns it into an empty list. Code that
// must tell "no blobs" from "cannot read" has to call parse_manifest, or referenced blobs would
// look unreferenced.
TEST(Manifest, UnreadableTextReadsAsNoBlobs) {
  // Several cases sit just past an accepted form: 4294967296 is one above the largest group, 2.0
  // is refused although whole, braces require hyphens, and a repeated known key fails where a
  // repeated unknown one passes. The last case holds a byte that is invalid UTF-8, which spoils
  // the text even inside an ignored field.
  const char* cases[] = {
      "",
      "[",
      R"([{"pg":1,"blob":"0f8fad5b-d9cb-469f-a165-70867728950e","len":2},])",
      R"([{"pg":1,"blob":"0f8fad5b-d9cb-469f-a165-70867728950e","len":2}] x)",
      R"({"pg":1,"blob":"0f8fad5b-d9cb-469f-a165-70867728950e","len":2})",
      "null",
      R"([{"pg":1,"pg":1,"blob":"0f8fad5b-d9cb-469f-a165-70867728950e","len":2}])",
      R"([{"pg":1,"blob":"0f8fad5b-d9cb-469f-a165-70867728950e"}])",
      R"([{"blob":"0f8fad5b-d9cb-469f-a165-70867728950e","len":2}])",
      R"([{"pg":-1,"blob":"0f8fad5b-d9cb-469f-a165-70867728950e","len":2}])",
      R"([{"pg":1.5,"blob":"0f8fad5b-d9cb-469f-a165-70867728950e","len":2}])",
      R"([{"pg":1,"blob":"0f8fad5b-d9cb-469f-a165-70867728950e","len":2.0}])",
      R"([{"pg":4294967296,"blob":"0f8fad5b-d9cb-469f-a165-70867728950e","len":2}])",
      R"([{"pg":"1","blob":"0f8fad5b-d9cb-469f-a165-70867728950e","len":2}])",
      R"([{"pg":1,"blob":"0f8fad5b-d9cb-469f-a165-70867728950","len":2}])",
      R"([{"pg":1,"blob":"0f8fad5b+d9cb-469f-a165-70867728950e","len":2}])",
      R"([{"pg":1,"blob":"{0f8fad5bd9cb469fa16570867728950e}","len":2}])",
      R"([{"pg":1,"blob":"URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e","len":2}])",
      R"([{"pg":1,"blob":7,"len":2}])",
      R"([[1,"0f8fad5b-d9cb-469f-a165-70867728950e"]])",
      R"([[1,"0f8fad5b-d9cb-469f-a165-70867728950e",2,3]])",
      R"([null])",
      R"([1])",
      "[{\"pg\":1,\"blob\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"len\":2,\"x\":\"\xff\"}]",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parse_manifest(text).has_value()) << text;
    // Starts from an object with a good manifest, so only the replaced text can account for the
    // empty result.
    S3Object o = sample_object();
    o.manifest_json = text;
    EXPECT_TRUE(o.manifest().empty()) << text;
    S3MultipartPart p;
    p.manifest_json = text;
    EXPECT_TRUE(p.manifest().empty()) << text;
  }
  // Only the start of the message is pinned; it must name the absent field.
  EXPECT_TRUE(parse_manifest(R"([{"pg":1,"blob":"0f8fad5b-d9cb-469f-a165-70867728950e"}])")
                  .error()
                  .starts_with("missing field `len`"));
}

}  // namespace
}  // namespace quorv::gw
