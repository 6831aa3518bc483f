/*
 * Pins down the text forms of Uuid, the bytes of requests and of selected responses, and the
 * wording of WireError. Expected bytes are written as spaced hex and converted by a helper, and
 * one id is kept both as a value and in its wire form. The response list checks that decoding
 * undoes encoding, so literal byte checks follow it to fix the layout itself. Malformed and random
 * payloads then exercise the error paths.
 */
#include "blobwire/wire.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace quorv::blobwire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Spaces are dropped before digits are paired, so they can separate fields anywhere. A lone last
// digit is ignored, and stoi throws on a pair such as "zz".
Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// All 16 bytes differ, so a swapped or shifted byte shows up in a comparison.
const Uuid kBlob = *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
// The first eight bytes are the length 16, low byte first, that precedes an encoded id.
constexpr std::string_view kBlobWire = "1000000000000000 00112233445566778899aabbccddeeff";

TEST(Uuid, TextForms) {
  EXPECT_EQ(kBlob.to_string(), "00112233-4455-6677-8899-aabbccddeeff");
  for (std::string_view form : {"00112233445566778899AABBCCDDEEFF", "{00112233-4455-6677-8899-aabbccddeeff}",
                                "urn:uuid:00112233-4455-6677-8899-AABBCCDDEEFF"})
    EXPECT_EQ(Uuid::parse(form), kBlob) << form;
  // The second and third are 35 characters long, which no accepted form is. The last has the right
  // shape and fails on the digit g.
  for (std::string_view bad : {"", "00112233-4455-6677-8899-aabbccddeef", "0011223344556677-8899-aabbccddeeff0",
                               "g0112233-4455-6677-8899-aabbccddeeff"})
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  const Uuid r = Uuid::random_v4();
  // The high half of byte 6 holds the version; the top two bits of byte 8 are 10, which reads as 2
  // after the shift.
  EXPECT_EQ(r.bytes[6] >> 4, 4);
  EXPECT_EQ(r.bytes[8] >> 6, 2);
  EXPECT_NE(r, Uuid::random_v4());
}

TEST(WireEncoding, RequestsByteForByte) {
  const Bytes data{'a', 'b', 'c'};
  // Two rows make the byte order visible: pg 0x01020304 must come out as 04 03 02 01, and epoch
  // 0x1122 as 22 11 and six zero bytes.
  struct Case {
    Req req;
    std::string want;
  } cases[] = {
      {req::Put{7, kBlob, data, 5},
       "00000000 07000000" + std::string(kBlobWire) + "0300000000000000 616263 0500000000000000"},
      {req::Get{0x01020304, kBlob}, "01000000 04030201" + std::string(kBlobWire)},
      {req::Delete{2, kBlob, 0x1122}, "02000000 02000000" + std::string(kBlobWire) + "2211000000000000"},
      {req::Stat{2, kBlob}, "03000000 02000000" + std::string(kBlobWire)},
      {req::List{9}, "04000000 09000000"},
      {req::Fence{9, 3}, "05000000 09000000 0300000000000000"},
  };
  for (const auto& c : cases) {
    const Bytes got = encode(c.req);
    EXPECT_EQ(got, hex(c.want)) << c.req.index();
    // Ties the sizes kept by hand to the real output: the Put row gives 48 + 3 = 51.
    EXPECT_EQ(got.size(), encoded_size(c.req));
    auto back = decode_req(got);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->index(), c.req.index());
  }
  EXPECT_EQ(encode(req::Put{0, kBlob, {}, 0}).size(), 48u);
}

TEST(WireEncoding, ResponsesRoundTrip) {
  // Deleted and StatResult appear in both states, because the tag byte differs and an absent
  // StatResult ends right after it.
  const Resp cases[] = {
      resp::Stored{0xdeadbeef},
      resp::Found{{1, 2, 3}, 7},
      resp::NotFound{},
      resp::Deleted{true},
      resp::Deleted{false},
      resp::StatResult{},
      resp::StatResult{std::pair{std::uint64_t{5}, std::uint32_t{6}}},
      resp::Listing{{{kBlob, 10, 11}, {Uuid{}, 0, 0}}},
      resp::Epoch{4},
      resp::EpochFenced{9},
      resp::ServerError{"disk full"},
  };
  for (const auto& r : cases) {
    auto back = decode_resp(encode(r));
    ASSERT_TRUE(back) << r.index() << ": " << back.error().message();
    EXPECT_EQ(*back, r) << r.index();
  }
  // Variant 1, a length of 1, the byte aa, then the crc with its low byte first.
  EXPECT_EQ(encode(Resp{resp::Found{{0xaa}, 0x01020304}}), hex("01000000 0100000000000000 aa 04030201"));
  EXPECT_EQ(encode(Resp{resp::StatResult{std::pair{std::uint64_t{1}, std::uint32_t{2}}}}),
            hex("04000000 01 0100000000000000 02000000"));
}

TEST(WireEncoding, DecodeFailuresAreCodecErrors) {
  // In the found row the length claims 2^64 - 1 bytes where one is left. In the text row c3 opens
  // a two-byte sequence that 28 cannot continue.
  struct Case {
    std::string_view name;
    std::string payload;
  } cases[] = {
      {"empty", ""},
      {"short variant", "0000"},
      {"unknown variant", "09000000"},
      {"truncated crc", "00000000 0102"},
      {"bad boolean", "03000000 02"},
      {"bad option tag", "04000000 02"},
      {"found data longer than payload", "01000000 ffffffffffffffff 00"},
      {"listing count beyond payload", "05000000 ffffffffffffff0f"},
      {"uuid of 15 bytes", "05000000 0100000000000000 0f00000000000000 000000000000000000000000000000 0000000000000000 00000000"},
      {"invalid utf-8 text", "08000000 0200000000000000 c328"},
  };
  for (const auto& c : cases) {
    auto got = decode_resp(hex(c.payload));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, WireError::Kind::Codec) << c.name;
    EXPECT_TRUE(got.error().message().starts_with("encode/decode: ")) << c.name;
  }
  EXPECT_EQ(decode_resp(hex("09000000")).error().message(), "encode/decode: invalid variant index 9");
  // Bytes after a complete answer are ignored.
  auto extra = decode_resp(hex("00000000 04030201 ffff"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(std::get<resp::Stored>(*extra).crc, 0x01020304u);
  // 6 is one past Fence, the last request number.
  EXPECT_FALSE(decode_req(hex("06000000 00000000")));
}

// Arbitrary bytes either decode or fail with Codec; they never crash or allocate what is not there.
TEST(WireEncoding, ArbitraryPayloads) {
  // The fixed seed gives the same payloads on each run, so a failing round can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    Bytes payload(rng() % 64);
    // On average three bytes in four come from 0 to 9, which makes small variants, lengths and
    // tags far likelier than uniform bytes would.
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : rng() % 10);
    if (auto r = decode_resp(payload); !r) {
      EXPECT_EQ(r.error().kind, WireError::Kind::Codec);
    }
    if (auto q = decode_req(payload); !q) {
      EXPECT_EQ(q.error().kind, WireError::Kind::Codec);
    }
  }
}

TEST(WireError, MessageTexts) {
  // The io row relies on the platform's wording for a refused connection. The size row is one byte
  // above the maximum.
  struct Case {
    WireError err;
    std::string_view want;
  } cases[] = {
      {WireError::from_io(std::make_error_code(std::errc::connection_refused)), "io: Connection refused"},
      {WireError::codec("x"), "encode/decode: x"},
      {WireError::too_large(67112961), "frame too large: 67112961 bytes (max 67112960)"},
      {WireError::server("disk full"), "server: disk full"},
      {WireError::unexpected(), "unexpected response"},
      {WireError::crc_mismatch(0xab, 0x12345678), "blob crc mismatch: got 000000ab, want 12345678"},
      {WireError::fenced(9), "fenced: writer epoch below the PG floor 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.want);
}

}  // namespace
}  // namespace quorv::blobwire
