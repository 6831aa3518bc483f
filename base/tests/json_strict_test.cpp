/*
 * Exercises a JSON reader that turns text into a tree or into an error with a line and column.
 * Typed reads and member lookups go through the document and not the value, since the document
 * supplies the position for their errors. Many expected columns mark where a token ends, not where
 * it starts. The last test feeds in random and damaged text and checks that reported positions
 * stay within range.
 */
#include "base/json_strict.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

namespace quorv {
namespace {

TEST(TextPosition, CountsLinesAndBytesFromOne) {
  struct Case {
    std::string_view text;
    std::size_t offset;
    TextPosition want;
  };
  const Case cases[] = {
      {"", 0, {1, 1}},       {"abc", 0, {1, 1}},    {"abc", 2, {1, 3}},      {"abc", 3, {1, 4}},
      {"ab\ncd", 3, {2, 1}}, {"ab\ncd", 4, {2, 2}}, {"a\n\n\nb", 4, {4, 1}}, {"ab\ncd", 99, {2, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_position(c.text, c.offset), c.want) << c.text << " @" << c.offset;
  }
}

TEST(JsonError, DisplayAddsPositionOnlyWhenKnown) {
  EXPECT_EQ((JsonError{"expected value", TextPosition{3, 7}}.display()),
            "expected value at line 3 column 7");
  EXPECT_EQ((JsonError{"expected value", std::nullopt}.display()), "expected value");
}

TEST(JsonDocument, BuildsTreeInDocumentOrder) {
  auto doc = JsonDocument::parse(
      R"( {"s":"x\"y\u00e9","t":true,"n":null,"i":-5,"u":18446744073709551615,"d":1.5,)"
      R"("a":[1,[],{}],"o":{"z":1,"a":2}} )");
  ASSERT_TRUE(doc) << doc.error().display();
  const JsonObject& root = *doc->root().if_object();
  ASSERT_EQ(root.size(), 8u);
  EXPECT_EQ(root[0].key, "s");
  EXPECT_EQ(*root[0].value.if_string(), "x\"y\xc3\xa9");
  EXPECT_TRUE(*root[1].value.if_bool());
  EXPECT_TRUE(root[2].value.is_null());
  EXPECT_EQ(*root[3].value.if_int64(), -5);
  // This is 2^64 - 1, too large for an int64, so the value must be held as unsigned.
  EXPECT_EQ(*root[4].value.if_uint64(), 18446744073709551615u);
  EXPECT_EQ(*root[5].value.if_double(), 1.5);
  EXPECT_EQ(root[6].value.if_array()->size(), 3u);
  const JsonObject& inner = *root[7].value.if_object();
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner[0].key, "z");  // not sorted
  EXPECT_EQ(inner[1].key, "a");
  EXPECT_EQ(doc->root().find("o")->find("a")->if_int64() != nullptr, true);
  EXPECT_EQ(doc->root().find("missing"), nullptr);
}

TEST(JsonDocument, LongStringsAndKeysArriveWhole) {
  // Long enough that a reader which receives strings in pieces has to join them, for the key as
  // well as the value. The escape at the end of the value forces one more join.
  const std::string long_text(100000, 'q');
  auto doc = JsonDocument::parse("{\"" + long_text + "\":\"" + long_text + "\\n\"}");
  ASSERT_TRUE(doc);
  const JsonMember& m = doc->root().if_object()->front();
  EXPECT_EQ(m.key, long_text);
  EXPECT_EQ(*m.value.if_string(), long_text + "\n");
}

TEST(JsonDocument, RejectsMalformedTextWithPosition) {
  struct Case {
    std::string_view text;
    std::string_view message;
    TextPosition at;
  };
  // Text that stops too early is reported one past its last byte, so "nul" gives column 4.
  // Otherwise the position is that of the offending byte, such as the closing brace in column 8 of
  // the third line.
  const Case cases[] = {
      {"", "incomplete JSON", {1, 1}},
      {"{", "incomplete JSON", {1, 2}},
      {R"({"a":x})", "syntax error", {1, 6}},
      {"{\n  \"a\": 1,\n  \"b\": }", "syntax error", {3, 8}},
      {"[1,]", "syntax error", {1, 4}},
      {"{\"a\":1,}", "syntax error", {1, 8}},
      {"1 2", "trailing characters", {1, 3}},
      {"{} x", "trailing characters", {1, 4}},
      {"[1] // c", "trailing characters", {1, 5}},
      {"\"\xff\"", "syntax error", {1, 2}},
      {"nul", "incomplete JSON", {1, 4}},
      {"{'a':1}", "syntax error", {1, 2}},
  };
  for (const Case& c : cases) {
    auto doc = JsonDocument::parse(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().message, c.message) << c.text;
    EXPECT_EQ(doc.error().position, c.at) << c.text << ": " << doc.error().display();
  }
}

TEST(JsonDocument, DepthIsLimited) {
  // The default limit allows exactly 64 nested arrays; the 65th is refused even though the
  // brackets balance.
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  EXPECT_FALSE(JsonDocument::parse(deep));
  const std::string ok = std::string(64, '[') + std::string(64, ']');
  EXPECT_TRUE(JsonDocument::parse(ok));
  EXPECT_FALSE(JsonDocument::parse(ok, {.max_depth = 10}));
}

TEST(JsonDocument, RepeatedKeyIsRefusedAtItsSecondOccurrence) {
  struct Case {
    std::string_view text;
    TextPosition at;
  };
  // The position is the closing quote of the second key, where its name is complete: in
  // {"a":1,"a":2} that is column 10. Keys are compared within one object, so in the fourth case
  // the b of the first object does not clash, and the repeat inside the second object is what
  // fails.
  const Case cases[] = {
      {R"({"a":1,"a":2})", {1, 10}},        {"{\"a\":1,\n \"b\":2,\n   \"a\" : 3}", {3, 6}},
      {R"({"x":{"a":1,"a":{}}})", {1, 15}}, {R"([{"b":1},{"a":1,"b":2,"b":3,"a":4}])", {1, 25}},
      {R"({"a\u0062":1,"ab":2})", {1, 17}},  // equal after unescaping
  };
  for (const Case& c : cases) {
    auto doc = JsonDocument::parse(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().message.substr(0, 16), "duplicate field ") << c.text;
    EXPECT_EQ(doc.error().position, c.at) << c.text << ": " << doc.error().display();
  }
  auto kept = JsonDocument::parse(R"({"a":1,"a":2})", {.reject_duplicate_keys = false});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->root().if_object()->size(), 2u);
  // With repeats allowed both members stay in the tree, and find returns the first.
  EXPECT_EQ(*kept->root().find("a")->if_int64(), 1);
}

// The order matters: members() writes the value for kFields[i] to out[i], and the tests below read
// the results by index.
constexpr std::array<std::string_view, 3> kFields{"name", "ty", "flag"};

TEST(JsonDocument, MembersPicksListedKeysAndSkipsOthers) {
  auto doc = JsonDocument::parse(R"({"zz":{"q":[1,{"r":null}]},"ty":"Int","other":1,"other":2})",
                                 {.reject_duplicate_keys = false});
  ASSERT_TRUE(doc);
  std::array<const JsonValue*, 3> out{};
  // The repeated "other" does not matter here, because it is not a listed key and the parser was
  // told to accept repeats.
  ASSERT_TRUE(doc->members(doc->root(), kFields, out));
  EXPECT_EQ(out[0], nullptr);
  ASSERT_NE(out[1], nullptr);
  EXPECT_EQ(*doc->get_string(*out[1]), "Int");
  EXPECT_EQ(out[2], nullptr);
  // An object's position is its closing brace, which is column 58 here, so a missing field is
  // reported at the end of the object that lacks it.
  EXPECT_EQ(doc->missing(doc->root(), "name").display(),
            "missing field `name` at line 1 column 58");
}

TEST(JsonDocument, MembersRefusesRepeatedListedKeyAndNonObjects) {
  auto doc =
      JsonDocument::parse(R"({"ty":"Int","x":0,"ty":"Text"})", {.reject_duplicate_keys = false});
  ASSERT_TRUE(doc);
  std::array<const JsonValue*, 3> out{};
  // Listed keys must be unique even when the parser let repeats through. Column 22 is the closing
  // quote of the second "ty".
  auto r = doc->members(doc->root(), kFields, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "duplicate field `ty` at line 1 column 22");

  auto arr = JsonDocument::parse("[1]");
  ASSERT_TRUE(arr);
  r = arr->members(arr->root(), kFields, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid type: array, expected an object at line 1 column 3");
}

TEST(JsonDocument, TypedReadsNameBothKinds) {
  auto doc =
      JsonDocument::parse(R"({"s":"x","b":false,"n":-1,"u":7,"big":18446744073709551615,"f":0.5})");
  ASSERT_TRUE(doc);
  const JsonValue& root = doc->root();
  EXPECT_EQ(*doc->get_string(*root.find("s")), "x");
  EXPECT_EQ(*doc->get_bool(*root.find("b")), false);
  EXPECT_EQ(*doc->get_i64(*root.find("n")), -1);
  EXPECT_EQ(*doc->get_u64(*root.find("u")), 7u);
  // The same 7 reads as signed and as unsigned: what counts is whether the value fits the
  // requested type, not how it is stored.
  EXPECT_EQ(*doc->get_i64(*root.find("u")), 7);
  EXPECT_EQ(*doc->get_u64(*root.find("big")), 18446744073709551615u);

  struct Bad {
    std::string_view key;
    int which;  // 0 string, 1 bool, 2 u64, 3 i64, 4 array
    std::string_view want;
  };
  // Columns depend on the kind of value. A string is placed at its closing quote (8) and a boolean
  // at its first letter (14). A number is placed just after its last digit, because the byte that
  // follows is what ends it: -1 fills columns 24 and 25 and is reported at 26.
  const Bad bad[] = {
      {"b", 0, "invalid type: boolean, expected a string at line 1 column 14"},
      {"s", 1, "invalid type: string, expected a boolean at line 1 column 8"},
      {"n", 2, "invalid type: integer, expected an unsigned integer at line 1 column 26"},
      {"big", 3, "invalid type: integer, expected an integer at line 1 column 59"},
      {"f", 2, "invalid type: number, expected an unsigned integer at line 1 column 67"},
      {"u", 4, "invalid type: integer, expected an array at line 1 column 32"},
  };
  for (const Bad& b : bad) {
    const JsonValue& v = *root.find(b.key);
    std::string got;
    switch (b.which) {
      case 0: got = doc->get_string(v).error().display(); break;
      case 1: got = doc->get_bool(v).error().display(); break;
      case 2: got = doc->get_u64(v).error().display(); break;
      case 3: got = doc->get_i64(v).error().display(); break;
      default: got = doc->get_array(v).error().display(); break;
    }
    EXPECT_EQ(got, b.want) << b.key;
  }
}

// Random and mutated documents must never crash the reader or its error positioning.
TEST(JsonDocumentFuzz, RandomAndMutatedInputsNeverCrash) {
  const std::string seeds[] = {
      R"({"name":"t","columns":[{"name":"id","ty":"Text","not_null":true}],"pk":["id"]})",
      R"([1,-2,3.5e10,true,false,null,"a\u00e9\n",{"k":[{}]}])",
      R"({"a":{"b":{"c":[[[["x"]]]]}},"a":1})",
  };
  // A fixed seed gives the same inputs on each run, so a failure can be reproduced.
  std::mt19937_64 rng(20261212);
  auto byte = [&] { return static_cast<char>(rng() & 0xff); };
  // The uses below take sizeof alphabet - 1 to leave out the terminating zero byte. Zero can still
  // come from byte(), which covers the full range and so also makes invalid UTF-8.
  const char alphabet[] = "{}[]:,\"\\ntrufalse0123456789.-eE \n\tu";
  std::size_t accepted = 0;
  for (int i = 0; i < 100000; ++i) {
    std::string input;
    if (i % 3 == 0) {
      input.resize(rng() % 40);
      for (char& c : input) c = (rng() % 4 == 0) ? byte() : alphabet[rng() % (sizeof alphabet - 1)];
    } else {
      input = seeds[rng() % std::size(seeds)];
      const int edits = 1 + static_cast<int>(rng() % 4);
      // The truncating edit can leave the text empty, and the modulo by input.size() would then
      // divide by zero.
      for (int e = 0; e < edits && !input.empty(); ++e) {
        const std::size_t at = rng() % input.size();
        switch (rng() % 4) {
          case 0: input[at] = byte(); break;
          case 1: input.erase(at, 1 + rng() % 4); break;
          case 2: input.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
          default: input.resize(at); break;
        }
      }
    }
    // Alternating on i % 2 while the kind of input follows i % 3 means that random and mutated
    // texts both meet both settings.
    auto doc = JsonDocument::parse(input, {.reject_duplicate_keys = (i % 2) == 0});
    if (doc) {
      ++accepted;
      // Positions of accepted values must be computable.
      (void)doc->error_at(doc->root(), "x");
    } else {
      ASSERT_TRUE(doc.error().position.has_value());
      // One past the end is allowed, since that is where incomplete text is reported.
      ASSERT_LE(doc.error().position->column, input.size() + 1);
    }
  }
  // If nothing parsed, the position check for accepted documents would never have run and the test
  // would pass without it.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace quorv
