/*
 * Checks checksums, digests, HMAC, hex and Base64 against fixed expected values, so that a change
 * of algorithm, byte order or initial value shows at once. Digests are compared through hex_lower,
 * which makes the hex tests below part of the same chain. Checksums and Sha256 are also fed in
 * pieces, which must give the same result as one pass.
 */
#include "base/checksum.h"
#include "base/crypto.h"

#include <gtest/gtest.h>

namespace quorv {
namespace {

TEST(Checksum, KnownCheckValuesAndChaining) {
  const std::string_view check = "123456789";
  EXPECT_EQ(crc32c(as_bytes(check)), 0xE3069283u);
  EXPECT_EQ(crc32(as_bytes(check)), 0xCBF43926u);
  EXPECT_EQ(crc64nvme(as_bytes(check)), 0xae8b14860a799888ULL);
  // The checksum of "1234" goes in as the starting value for "56789". The result must equal the
  // one-pass value, so a caller can pass a returned checksum straight back without adjusting it.
  EXPECT_EQ(crc32c(as_bytes(check.substr(4)), crc32c(as_bytes(check.substr(0, 4)))), 0xE3069283u);
  EXPECT_EQ(crc32(as_bytes(check.substr(4)), crc32(as_bytes(check.substr(0, 4)))), 0xCBF43926u);
  EXPECT_EQ(crc64nvme(as_bytes(check.substr(4)), crc64nvme(as_bytes(check.substr(0, 4)))),
            0xae8b14860a799888ULL);
  EXPECT_EQ(crc32c({}), 0u);
}

TEST(Crypto, KnownVectors) {
  EXPECT_EQ(hex_lower(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_lower(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  // RFC 4231 test cases 1, 2 and 6 (a key longer than the block is hashed first), and a key of
  // exactly one block.
  const struct {
    std::string key, data, want;
  } macs[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(64, 'k'), "", "83026a325aaee70e36cfe607536aa1054104ad1077c36134810d4ccded1ccd3b"},
  };
  for (const auto& m : macs) EXPECT_EQ(hex_lower(hmac_sha256(m.key, m.data)), m.want) << m.data;
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(hex_lower(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, HexDecode) {
  // Both letter cases are accepted, but an odd length, a quote or a space fails the whole input.
  // The "00ff7F" result needs its explicit length of 3, because a plain C string would end at the
  // leading zero byte.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"", ""},
      {"00ff7F", std::string("\x00\xff\x7f", 3)},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"\"00\"", std::nullopt},
      {" 00", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hex_decode(in), want) << in;
  // Decoding and encoding again folds mixed-case hex to lower case.
  EXPECT_EQ(hex_lower(hex_decode("D41D8cd98f00b204e9800998ecf8427e").value()), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Crypto, Base64AndConstantTimeEqual) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (auto [in, want] : cases) EXPECT_EQ(base64_encode(as_bytes(in)), want) << in;
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  // A prefix is not a match: the length counts too.
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

}  // namespace
}  // namespace quorv
