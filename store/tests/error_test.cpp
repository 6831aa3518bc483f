/*
 * Pins how RuvelError presents itself: the text and index of its cases, its copying and
 * comparison, and the helpers that build it from other errors. The display texts and indexes come
 * from one table of cases, while debug output and conversions are checked one by one. Each
 * comparison is exact, so changing a message or reordering the cases fails here.
 */
#include "ruvel/error.h"

#include <gtest/gtest.h>

#include "base/json_strict.h"
#include "ruvel/serial.h"
#include "test_util.h"

namespace ruvel {
namespace {

TEST(RuvelError, DisplayTexts) {
  using E = RuvelError;
  struct Case {
    RuvelError error;
    std::size_t index;
    std::string_view text;
  };
  // NotLeader appears three times because its text depends on the address alone: leader 7 without
  // an address still reads "not leader". All three share index 11, since the index names the case
  // and not its contents.
  const Case cases[] = {
      {E::UnknownTable{"s3object"}, 0, "unknown table: s3object"},
      {E::UnknownColumn{"t", "c"}, 1, "unknown column c in table t"},
      {E::TypeMismatch{"size", "INT", "TEXT"}, 2,
       "type mismatch for column size: expected INT, got TEXT"},
      {E::NotNull{"etag"}, 3, "column etag must not be NULL"},
      {E::DuplicateKey{"s3mpu"}, 4, "primary key collision in table s3mpu"},
      {E::ConstraintViolation{"table x already exists"}, 5,
       "constraint violated: table x already exists"},
      {E::NulInText{}, 6, "TEXT value contains forbidden NUL byte"},
      {E::Codec{"key too short"}, 7, "codec error: key too short"},
      {E::Kv{"database is locked"}, 8, "sqlite: database is locked"},
      {E::Serialization{"unexpected end of input"}, 9, "serialization: unexpected end of input"},
      {E::Raft{"x"}, 10, "raft: x"},
      {E::NotLeader{7, std::nullopt}, 11, "not leader"},
      {E::NotLeader{std::nullopt, std::nullopt}, 11, "not leader"},
      {E::NotLeader{1, "127.0.0.1:7000"}, 11, "not leader (leader at 127.0.0.1:7000)"},
      {E::Timeout{"write not applied within 10s"}, 12, "timeout: write not applied within 10s"},
      {E::Shutdown{"raft stopped"}, 13, "shutdown: raft stopped"},
      {E::RaftStoreInconsistent{"gap"}, 14, "raft storage inconsistent: gap"},
      {E::Io{"No such file or directory"}, 15, "io: No such file or directory"},
      // Placeholders take the text unchanged: no quoting or escaping.
      {E::UnknownTable{"a\"b {}"}, 0, "unknown table: a\"b {}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    // The text is added to the failure message because the index alone would not tell which
    // NotLeader row failed.
    EXPECT_EQ(c.error.index(), c.index) << c.text;
  }
}

TEST(RuvelError, IsAPlainCopyableValue) {
  const RuvelError a = RuvelError::NotLeader{2, "10.0.0.1:1"};
  RuvelError b = a;
  EXPECT_EQ(a, b);
  EXPECT_TRUE(b.is<RuvelError::NotLeader>());
  EXPECT_EQ(b.as<RuvelError::NotLeader>()->leader, 2u);
  // Asking for a case the error does not hold gives a null pointer, so as() can serve as the test
  // and the access at once.
  EXPECT_EQ(b.as<RuvelError::Shutdown>(), nullptr);
  // Equality looks at the members too: the same leader with a different address is a different
  // error.
  EXPECT_NE(a, RuvelError(RuvelError::NotLeader{2, std::nullopt}));
  // Unlike to_string(), debug() names the fields, quotes the strings and wraps optional values in
  // Some().
  EXPECT_EQ(a.debug(), "NotLeader { leader: Some(2), leader_addr: Some(\"10.0.0.1:1\") }");
  EXPECT_EQ(RuvelError(RuvelError::UnknownColumn{"t", "c"}).debug(),
            "UnknownColumn { table: \"t\", column: \"c\" }");
}

TEST(RuvelError, ConversionsKeepOnlyTheMessage) {
  // The number carried by the SerialError ends up in the text; afterwards it can no longer be read
  // as a field.
  EXPECT_EQ(serialization_error(SerialError{SerialError::Kind::BadEnum, 5}).to_string(),
            "serialization: invalid enum variant index 5");
  const quorv::JsonError positioned{"expected value", quorv::TextPosition{3, 7}};
  EXPECT_EQ(serialization_error(positioned).to_string(),
            "serialization: expected value at line 3 column 7");
  // Without a position the message stands alone, with no "at line" suffix.
  const quorv::JsonError bare{"recursion limit", std::nullopt};
  EXPECT_EQ(serialization_error(bare).to_string(), "serialization: recursion limit");
  EXPECT_EQ(io_error("Permission denied").to_string(), "io: Permission denied");
  EXPECT_EQ(kv_error("no such table: t:x"), RuvelError(RuvelError::Kv{"no such table: t:x"}));
}

}  // namespace
}  // namespace ruvel
