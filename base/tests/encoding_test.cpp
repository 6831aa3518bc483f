/*
 * Covers text decoding where input may be malformed, and the two styles of answer differ. Percent
 * decoding, lossy UTF-8 and trimming always return text, keeping or replacing what they cannot
 * read, whereas Base64 decoding refuses the whole input.
 */
#include "base/checksum.h"
#include "base/crypto.h"
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace quorv {
namespace {

TEST(Encoding, PercentDecodeLeavesBadEscapesAlone) {
  // A percent sign without two hex digits stays literal and scanning resumes right after it, so
  // "%%41" gives "%A". A plus sign is not turned into a space.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a%20b", "a b"}, {"a%zz%41", "a%zzA"}, {"%", "%"}, {"%4", "%4"}, {"%4a%4A", "JJ"},
      {"x+y%2B", "x+y+"}, {"100%", "100%"}, {"%%41", "%A"}, {"", ""}};
  for (auto [in, want] : cases) EXPECT_EQ(percent_decode(in), want) << in;
  EXPECT_EQ(percent_decode("%00%ff"), std::string("\0\xff", 2));
}

TEST(Encoding, Utf8LossyReplacesMaximalInvalidSubparts) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xff", fffd},
      {"a\xC3", "a" + fffd},                      // truncated two-byte sequence
      {"\xE2\x82", fffd},                         // truncated three-byte sequence: one replacement
      {"\xE2\x82x", fffd + "x"},
      {"\xC0\xAF", fffd + fffd},                  // overlong: each byte on its own
      {"\xED\xA0\x80", fffd + fffd + fffd},       // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(utf8_lossy(in), want);
    // Valid text is exactly the text that the lossy conversion leaves unchanged, which ties the
    // two functions together.
    EXPECT_EQ(is_utf8(in), in == want);
  }
}

TEST(Encoding, TrimUnicodeWhiteSpace) {
  // Stray bytes are not white space: a lone \xC2 stays, although it is the first byte of a
  // no-break space.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  a b  ", "a b"}, {"\t\r\n\v\fx\n", "x"}, {"\xC2\xA0x\xE3\x80\x80", "x"},  // NBSP, ideographic space
      {"   ", ""}, {"", ""}, {"\xff ", "\xff"}, {" \xC2", "\xC2"}};
  for (auto [in, want] : cases) EXPECT_EQ(trim(in), want) << in;
}

TEST(Encoding, Base64DecodeRoundTripsAndRejectsJunk) {
  for (std::string_view s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto back = base64_decode(base64_encode(as_bytes(s)));
    ASSERT_TRUE(back.has_value()) << s;
    EXPECT_EQ(*back, s);
  }
  // "Zh==" has the right shape, but h is 33, binary 100001, and its low four bits belong to no
  // byte and must be zero. "Zm9=" fails likewise on the low two bits of 9.
  for (std::string_view bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9=", "Zm9v!A==", "Zg==Zg==", "=Zg="})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  EXPECT_EQ(hex_lower(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace quorv
