// Byte forms of the Raft records and messages: the worked examples, round trips, decoding
// failures with their texts, and mutated inputs for every decoder.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "ruvel/raft/messages.h"
#include "ruvel/raft/records.h"
#include "ruvel/writeset.h"
#include "raft_test_util.h"
#include "mutator.h"
#include "test_util.h"

namespace ruvel::raft {
namespace {

using namespace test;

// Pins the byte layout of Raft records and messages from both directions. Fixed values are encoded
// and compared with hex strings, and hand-written hex is decoded to check which error comes back.
// Other tests encode a value, decode it and compare the two, so a change made to only one half of
// a codec shows up. The fuzz tests start from valid encodings, mutate them and require that
// whatever decodes survives a second trip. This helper supplies the normal entry they share, one
// put and one delete whose keys contain zero bytes, so a codec that stopped at a zero would fail.
Entry sample_normal(const LogId& id) {
  WriteSet ws{{WriteOp::Put{"t:x", hex("00 61 00"), hex("00")}},
              {WriteOp::Delete{"t:x", hex("00 62 00")}}};
  return normal_entry(id, encode_write_set(ws));
}

// Integers are varints: seven bits a byte, lowest first, with the high bit set while more follow.
// Index 300 is 2 * 128 + 44, so it becomes ac (44 with the high bit) and then 02. The membership
// entry reads as log id 01 01 01, payload tag 02, one config holding one id 01, then one node with
// id 01 and a 0e (14) byte address. In the normal entry the write set follows payload tag 01
// directly, starting with its operation count 02 and with no byte length of its own.
TEST(RaftRecordBytes, WorkedExamples) {
  const LogId id = lid(2, 1, 300);
  const std::string addr = "127.0.0.1:7001";  // 14 bytes
  struct Case {
    const char* name;
    Bytes got;
    std::string want;
  } cases[] = {
      {"log id", encode_log_id(id), "02 01 ac 02"},
      {"vote committed", encode_vote({{3, 1}, true}), "03 01 01"},
      {"optional log id", encode_opt_log_id(id), "01 02 01 ac 02"},
      {"absent log id", encode_opt_log_id(std::nullopt), "00"},
      {"blank entry", encode_entry({id, BlankPayload{}}), "02 01 ac 02 00"},
      {"blank entry 3/1/7", encode_entry({lid(3, 1, 7), BlankPayload{}}), "03 01 07 00"},
      {"membership entry",
       encode_entry({lid(1, 1, 1), MembershipPayload{one_voter(1, addr)}}),
       "01 01 01 02 01 01 01 01 01 0e " + to_hex(as_bytes(addr))},
      {"normal entry", encode_entry(sample_normal(lid(1, 2, 3))),
       "01 02 03 01 02 01 03 74 3a 78 03 00 61 00 01 00 02 03 74 3a 78 03 00 62 00"},
      {"stored membership empty", encode_stored_membership({}), "00 00 00"},
      {"stored membership", encode_stored_membership({lid(1, 1, 1), one_voter(2, "a")}),
       "01 01 01 01 01 01 02 01 02 01 61"},
      {"snapshot meta", encode_snapshot_meta(SnapshotMeta{id, StoredMembership{}, "300-1"}),
       "01 02 01 ac 02 00 00 00 05 33 30 30 2d 31"},
  };
  // Both sides go through to_hex, so the spacing of the expected strings doesn't matter and a
  // mismatch prints readable bytes.
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.got), to_hex(hex(c.want))) << c.name;
}

// Keys are a fixed eight bytes, unlike the varints inside records. Byte order has to equal numeric
// order for a scan by key to visit entries by index. 255 and 256 are the telling pair: with the
// low byte first they would start ff and 00, and 256 would sort ahead of 255.
TEST(RaftRecordBytes, LogKeysAreBigEndianSoByteOrderIsIndexOrder) {
  const auto k255 = log_key(255), k256 = log_key(256), k300 = log_key(300), k1 = log_key(1);
  EXPECT_EQ(to_hex(k300), "00 00 00 00 00 00 01 2c");
  EXPECT_EQ(to_hex(k256), "00 00 00 00 00 00 01 00");
  EXPECT_EQ(to_hex(k255), "00 00 00 00 00 00 00 ff");
  EXPECT_EQ(to_hex(k1), "00 00 00 00 00 00 00 01");
  EXPECT_LT(k255, k256);
  EXPECT_EQ(index_from_key(log_key(UINT64_MAX)), UINT64_MAX);
  EXPECT_EQ(index_from_key(k300), 300u);
}

TEST(RaftRecordBytes, RoundTripsAndTrailingBytesAreIgnored) {
  // Node 3 sits in both configs and node 9 is in neither, so the round trip covers overlapping
  // voter sets and a node that has an address but no vote.
  Membership joint;
  joint.configs = {{1, 2, 3}, {3, 4}};
  joint.nodes = {{1, {"h1:1"}}, {2, {"h2:2"}}, {3, {"h3:3"}}, {4, {"h4:4"}}, {9, {"learner:9"}}};
  // The indexes reach the edges of the varint: 0 takes one byte, 128 is the first value that needs
  // two (80 01), and UINT64_MAX needs all ten. The entry with an empty write set must come back as
  // a normal entry and not as a blank one.
  const std::vector<Entry> entries{
      {lid(0, 0, 0), BlankPayload{}},
      sample_normal(lid(UINT64_MAX, 7, UINT64_MAX)),
      normal_entry(lid(5, 1, 9), encode_write_set({})),
      {lid(4, 2, 128), MembershipPayload{joint}},
  };
  for (const Entry& e : entries) {
    Bytes b = encode_entry(e);
    auto d = decode_entry(b);
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(*d, e);
    b.push_back(0xff);
    EXPECT_EQ(must(decode_entry(b)), e);  // a record is read from the start; the rest is ignored
  }
  const StoredMembership sm{lid(4, 2, 128), joint};
  EXPECT_EQ(must(decode_stored_membership(encode_stored_membership(sm))), sm);
  const SnapshotMeta meta{lid(9, 1, 1042), sm, "1042-1"};
  EXPECT_EQ(must(decode_snapshot_meta(encode_snapshot_meta(meta))), meta);
  // The expected vote has its own parentheses because the macro would otherwise split its argument
  // at the comma inside the braces.
  EXPECT_EQ(must(decode_vote(encode_vote({{8, 3}, false}))), (Vote{{8, 3}, false}));
}

TEST(RaftRecordBytes, DecodingFailures) {
  using K = SerialError::Kind;
  // The decoders return different value types, so each is wrapped to yield just its error, or
  // nothing on success. That lets one table drive them all.
  struct Case {
    const char* name;
    std::function<std::optional<SerialError>(ByteView)> decode;
    const char* bytes;
    K kind;
  };
  auto entry = [](ByteView b) -> std::optional<SerialError> {
    auto r = decode_entry(b);
    return r ? std::nullopt : std::optional(r.error());
  };
  auto vote = [](ByteView b) -> std::optional<SerialError> {
    auto r = decode_vote(b);
    return r ? std::nullopt : std::optional(r.error());
  };
  auto opt = [](ByteView b) -> std::optional<SerialError> {
    auto r = decode_opt_log_id(b);
    return r ? std::nullopt : std::optional(r.error());
  };
  auto membership = [](ByteView b) -> std::optional<SerialError> {
    auto r = decode_membership(b);
    return r ? std::nullopt : std::optional(r.error());
  };
  // The kind depends on where reading stops. In 03 01 87 the last byte promises another that isn't
  // there, so the input has ended. An address length of 0e followed by the single byte 41 also
  // ends early. In c3 28 the first byte opens a two-byte character that 28 cannot continue. Nine
  // varint bytes carry 63 bits, so a tenth may add only bit 63, and 02 would be bit 64. The count
  // ff ff 03 is 65535 nodes with no bytes behind it, which must be reported as an ordinary end of
  // input.
  const Case cases[] = {
      {"empty entry", entry, "", K::UnexpectedEnd},
      {"truncated varint", entry, "03 01 87", K::UnexpectedEnd},
      {"payload variant 3", entry, "03 01 07 03", K::BadEnum},
      {"normal with bad write set", entry, "03 01 07 01 01 09", K::BadEnum},
      {"membership cut short", entry, "01 01 01 02 01 01 01 01 01 0e 41", K::UnexpectedEnd},
      {"address not utf-8", entry, "01 01 01 02 01 01 01 01 01 02 c3 28", K::BadUtf8},
      {"ten-byte varint ending 02", entry, "ff ff ff ff ff ff ff ff ff 02 01 01 00",
       K::BadVarint},
      {"vote committed byte 2", vote, "03 01 02", K::BadBool},
      {"vote cut short", vote, "03 01", K::UnexpectedEnd},
      {"option tag 2", opt, "02 01 01 01", K::BadOption},
      {"node count beyond input", membership, "00 ff ff 03", K::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    auto err = c.decode(hex(c.bytes));
    // Stops the test if a bad input decoded, since the next line reads the error.
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->kind, c.kind) << c.name << ": " << err->to_string();
  }
  // A ten-byte varint whose last byte is 01 is the top of the 64-bit range.
  auto big = decode_log_id(hex("ff ff ff ff ff ff ff ff ff 01 00 00"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->leader_id.term, UINT64_MAX);
}

// Results start with 00 for a response or 01 for an error. The higher-vote answer is therefore 00,
// response tag 03 and the vote 07 03 01. The snapshot mismatch is 01, two 00 tags, then each id
// with its length and offset, where 64 is 100. An append with no entries is the vote followed by
// three zeros: no previous log id, no entries, no commit index.
TEST(RaftMessageBytes, KnownAnswers) {
  const Vote leader{{1, 1}, true};
  RpcResult<InstallSnapshotResponse> mismatch =
      std::unexpected(RaftError{SnapshotMismatch{{"s1", 0}, {"s2", 100}}});
  RpcResult<VoteResponse> panicked = std::unexpected(RaftError{Fatal{Panicked{}}});
  struct Case {
    const char* name;
    Bytes got;
    const char* want;
  } cases[] = {
      {"vote request, empty log", encode_vote_request({{{5, 2}, false}, std::nullopt}),
       "05 02 00 00"},
      {"vote request with last log id", encode_vote_request({{{5, 2}, false}, lid(4, 1, 300)}),
       "05 02 00 01 04 01 ac 02"},
      {"empty append-entries", encode_append_entries_request({leader, {}, {}, {}}),
       "01 01 01 00 00 00"},
      {"append result, higher vote",
       encode_append_entries_result(AppendEntriesResponse{AppendHigherVote{{{7, 3}, true}}}),
       "00 03 07 03 01"},
      {"install result, mismatch", encode_install_snapshot_result(mismatch),
       "01 00 00 02 73 31 00 02 73 32 64"},
      {"vote result, panicked", encode_vote_result(panicked), "01 01 01"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.got), to_hex(hex(c.want))) << c.name;
}

TEST(RaftMessageBytes, RoundTrips) {
  const Vote v{{6, 2}, true};
  // Two entries with different payload kinds stand side by side. Entries carry no length, so the
  // second is readable only if decoding the first consumes exactly its own bytes.
  AppendEntriesRequest append{v, lid(5, 2, 10), {sample_normal(lid(6, 2, 11))}, lid(5, 2, 10)};
  append.entries.push_back({lid(6, 2, 12), MembershipPayload{one_voter(2, "x:1")}});
  EXPECT_EQ(must(decode_append_entries_request(encode_append_entries_request(append))), append);

  InstallSnapshotRequest snap{v, {lid(5, 2, 10), {lid(1, 1, 1), one_voter(1, "a")}, "10-3"},
                              4096, {std::byte{1}, std::byte{2}}, true};
  EXPECT_EQ(must(decode_install_snapshot_request(encode_install_snapshot_request(snap))), snap);

  const RpcResult<VoteResponse> vote_ok = VoteResponse{v, true, lid(6, 2, 12)};
  EXPECT_EQ(must(decode_vote_result(encode_vote_result(vote_ok))), vote_ok);

  // The top record points at a second one through a shared pointer. Decoding builds a new object,
  // so the comparison below holds only if equality looks at the records pointed to and not at the
  // pointers.
  ErrorRecord cause;
  cause.type_name = "ruvel::RuvelError";
  cause.message = "sqlite: disk I/O error";
  cause.context = {"a", "b"};
  ErrorRecord top;
  top.message = "append failed";
  top.source = std::make_shared<const ErrorRecord>(cause);
  top.backtrace = "bt";
  // The four errors vary the subject and the optional parts: an I/O error with a nested cause and
  // no trace, one with a trace and no cause, a range violation with an included and an excluded
  // bound, and a purge violation whose first log id is absent.
  const std::vector<StorageError> errors{
      StorageError{IoError{subject::Logs{}, ErrorVerb::write, top, std::nullopt}},
      StorageError{IoError{subject::Snapshot{SnapshotSignature{lid(1, 1, 4), std::nullopt, "4-1"}},
                           ErrorVerb::remove, cause, "trace"}},
      StorageError::defensive(subject::LogIndex{9},
                              violation::RangeNotHalfOpen{Included{3}, Excluded{9}}),
      StorageError::defensive(subject::Apply{lid(2, 2, 2)},
                              violation::PurgeUnapplied{std::nullopt, lid(2, 2, 5)}),
  };
  // Each error travels inside a fatal append result, so the enclosing result and error tags are
  // tested along with it.
  for (const auto& e : errors) {
    const RpcResult<AppendEntriesResponse> r = std::unexpected(RaftError{Fatal{e}});
    EXPECT_EQ(must(decode_append_entries_result(encode_append_entries_result(r))), r) << e.to_string();
  }
  const RpcResult<AppendEntriesResponse> partial =
      AppendEntriesResponse{AppendPartialSuccess{lid(3, 1, 7)}};
  EXPECT_EQ(must(decode_append_entries_result(encode_append_entries_result(partial))), partial);
}

TEST(RaftMessageBytes, DecodingFailuresAndTheirTexts) {
  struct Case {
    const char* name;
    std::optional<SerialError> err;
    const char* text;
  };
  // Takes any decoder's result, so the table can hold errors from decoders with unrelated value
  // types.
  auto e = [](auto r) -> std::optional<SerialError> {
    return r ? std::nullopt : std::optional(r.error());
  };
  // A null text means only the kind is checked, further down. In the entry case the bytes are vote
  // 01 01 01, no previous id, one entry, log id 01 01 01 and then payload tag 03, which no payload
  // uses. The snapshot mismatch bytes are valid in an install result, as the known answers show,
  // but a vote result must refuse them.
  const Case cases[] = {
      {"vote request without its option", e(decode_vote_request(hex("05 02 00"))),
       "Hit the end of buffer, expected more data"},
      {"vote request option 02", e(decode_vote_request(hex("05 02 00 02"))),
       "Found an Option discriminant that wasn't 0 or 1"},
      {"vote request flag 02", e(decode_vote_request(hex("05 02 02 00"))),
       "Found a bool that wasn't 0 or 1"},
      {"empty request", e(decode_append_entries_request({})),
       "Hit the end of buffer, expected more data"},
      {"entry payload variant 3",
       e(decode_append_entries_request(hex("01 01 01 00 01 01 01 01 03 00"))), nullptr},
      {"snapshot id not utf-8",
       e(decode_install_snapshot_request(hex("01 01 01 00 00 00 00 02 c3 28 00 00 01"))),
       "Tried to parse invalid utf-8"},
      {"vote result with a snapshot mismatch",
       e(decode_vote_result(hex("01 00 00 02 73 31 00 02 73 32 64"))), nullptr},
      {"unterminated varint", e(decode_vote_request(hex("ff ff ff ff ff ff ff ff ff 02"))),
       nullptr},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err.has_value()) << c.name;
    if (c.text) {
      EXPECT_EQ(wire_error_text(*c.err), c.text) << c.name;
    }
  }
  // These checks pick cases by position: 4 is the payload tag, 6 the mismatch and 7 the varint. A
  // case added ahead of them shifts the numbers, so add new ones at the end.
  EXPECT_EQ(cases[4].err->kind, SerialError::Kind::BadEnum);
  EXPECT_EQ(cases[6].err->kind, SerialError::Kind::BadEnum);
  EXPECT_EQ(cases[7].err->kind, SerialError::Kind::BadVarint);
  EXPECT_NE(wire_error_text(*cases[4].err), wire_error_text(*cases[7].err));
}

// ---- mutated inputs ----

// Runs the decoder over 100k mutated inputs. A value that decodes must encode to a form that
// decodes to the same value again.
template <class T>
void fuzz(std::uint64_t seed, std::vector<Bytes> seeds, Decoded<T> (*decode)(ByteView),
          Bytes (*encode)(const T&)) {
  ruvel::test::Mutator m(seed, std::move(seeds), 4, {0x00, 0x01, 0x02, 0x03, 0x7f, 0x80, 0xff, 0xc3, 0x0f});
  int decoded = 0;
  for (int i = 0; i < 100000; ++i) {
    const Bytes in = m.next(i);
    auto v = decode(in);
    // A refusal is an acceptable answer to a mutated input; the decoder only has to return.
    if (!v) continue;
    ++decoded;
    // Values are compared, not bytes, because a decoder may ignore trailing input and the new
    // encoding can then be shorter than what was read.
    auto again = decode(encode(*v));
    // A failed assertion leaves this function at once, so a broken codec gives one report instead
    // of thousands. The calling test still goes on to its next type.
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(*again == *v);
  }
  // Without this the test would pass even if every input were refused and nothing had been
  // compared.
  EXPECT_GT(decoded, 0);
}

TEST(RaftRecordFuzz, EveryStoredRecordType) {
  Membership joint;
  joint.configs = {{1, 2}, {2, 3}};
  joint.nodes = {{1, {"a:1"}}, {2, {"b:2"}}, {3, {"c:3"}}};
  // The seeds cover the blank, normal and membership payloads, so mutations start from valid bytes
  // of each kind.
  fuzz<Entry>(1,
              {encode_entry({lid(3, 1, 7), BlankPayload{}}), encode_entry(sample_normal(lid(2, 1, 300))),
               encode_entry({lid(1, 1, 1), MembershipPayload{joint}})},
              decode_entry, encode_entry);
  fuzz<Vote>(2, {encode_vote({{3, 1}, true}), encode_vote({{300, 2}, false})}, decode_vote,
             encode_vote);
  // Both states of the option are seeds, one with a log id after the tag and one that is the tag
  // alone.
  fuzz<OptLogId>(3, {encode_opt_log_id(lid(2, 1, 300)), encode_opt_log_id(std::nullopt)},
                 decode_opt_log_id, encode_opt_log_id);
  fuzz<LogId>(4, {encode_log_id(lid(2, 1, 300))}, decode_log_id, encode_log_id);
  fuzz<StoredMembership>(5, {encode_stored_membership({lid(1, 1, 1), joint})},
                         decode_stored_membership, encode_stored_membership);
  fuzz<SnapshotMeta>(6, {encode_snapshot_meta({lid(1, 1, 9), {lid(1, 1, 1), joint}, "9-1"})},
                     decode_snapshot_meta, encode_snapshot_meta);
}

TEST(RaftRecordFuzz, ErrorsAndMessages) {
  ErrorRecord cause;
  cause.type_name = "t";
  cause.message = "m";
  cause.context = {"c"};
  ErrorRecord top;
  top.message = "x";
  top.source = std::make_shared<const ErrorRecord>(cause);
  fuzz<StorageError>(
      7,
      {encode_storage_error(StorageError{IoError{subject::Log{lid(1, 1, 1)}, ErrorVerb::read, top, "b"}}),
       encode_storage_error(StorageError::defensive(
           subject::Snapshot{SnapshotSignature{lid(1, 1, 2), lid(1, 1, 1), "2-1"}},
           violation::RangeNotHalfOpen{Unbounded{}, Included{4}}))},
      decode_storage_error, encode_storage_error);
  fuzz<RaftError>(8,
                  {encode_raft_error(RaftError{SnapshotMismatch{{"s1", 0}, {"s2", 100}}}),
                   encode_raft_error(RaftError{Fatal{StorageError::io(subject::StateMachine{},
                                                                      ErrorVerb::write, "m")}})},
                  decode_raft_error, encode_raft_error);
  // Deeply nested causes are refused, not followed.
  SerialWriter w;
  // Each turn writes an absent option, a message and a present option that opens the next level,
  // giving a chain a thousand levels deep.
  for (int i = 0; i < 1000; ++i) {
    w.option(false);
    w.text("m");
    w.option(true);
  }
  EXPECT_FALSE(decode_storage_error(
      [&] {
        // The leading tags put the chain inside a storage error, so the decoder reaches it by the
        // same path as a real cause.
        SerialWriter head;
        head.variant(1);
        head.variant(2);
        head.variant(0);
        head.raw(w.data());
        return head.take();
      }()));
  AppendEntriesRequest append{{{1, 1}, true}, lid(1, 1, 1), {sample_normal(lid(1, 1, 2))}, {}};
  fuzz<AppendEntriesRequest>(9, {encode_append_entries_request(append)},
                             decode_append_entries_request, encode_append_entries_request);
}

}  // namespace
}  // namespace ruvel::raft
