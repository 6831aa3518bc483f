/*
 * Pins the edge behaviour of overflow-aware integer arithmetic and of strict decimal parsing. The
 * checked forms give an empty optional when the true result does not fit the type, while the
 * saturating forms clamp to the limit it passed. The parser tests are tables of input and expected
 * result, in which a stray character or a value one past the limit gives nullopt, not a shortened
 * or wrapped number.
 */
#include "base/checked.h"
#include "base/decimal.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace quorv {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(Checked, SignedEdges) {
  EXPECT_EQ(checked_add<std::int64_t>(kMax - 1, 1), kMax);
  EXPECT_EQ(checked_add<std::int64_t>(kMax, 1), std::nullopt);
  EXPECT_EQ(checked_add<std::int64_t>(kMin, -1), std::nullopt);
  // The true result is 2^63, one more than kMax: kMin has no positive counterpart, so negating it
  // overflows.
  EXPECT_EQ(checked_sub<std::int64_t>(0, kMin), std::nullopt);
  EXPECT_EQ(checked_mul<std::int64_t>(kMax / 2, 3), std::nullopt);
  EXPECT_EQ(checked_mul<std::int64_t>(-1, kMin), std::nullopt);

  EXPECT_EQ(saturating_add<std::int64_t>(kMax, 5), kMax);
  EXPECT_EQ(saturating_add<std::int64_t>(kMin, -5), kMin);
  EXPECT_EQ(saturating_sub<std::int64_t>(kMin, 1), kMin);
  EXPECT_EQ(saturating_sub<std::int64_t>(kMax, -1), kMax);
  // The product is 10^20, well past the limit of about 9.22 * 10^18. Its sign picks the limit,
  // which is why the negative twin below lands on kMin.
  EXPECT_EQ(saturating_mul<std::int64_t>(100'000'000'000, 1'000'000'000), kMax);
  EXPECT_EQ(saturating_mul<std::int64_t>(-100'000'000'000, 1'000'000'000), kMin);
  EXPECT_EQ(saturating_mul<std::int64_t>(-3, -4), 12);
}

TEST(Checked, UnsignedAndCasts) {
  constexpr auto kU = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(saturating_add<std::uint64_t>(kU, 1), kU);
  // Below zero the unsigned floor applies; plain subtraction would wrap to 2^64 - 1.
  EXPECT_EQ(saturating_sub<std::uint64_t>(1, 2), 0u);
  EXPECT_EQ(checked_cast<std::int64_t>(std::uint64_t{1} << 63), std::nullopt);
  EXPECT_EQ(checked_cast<std::int64_t>(std::uint64_t{42}), 42);
  EXPECT_EQ(checked_cast<std::uint64_t>(std::int64_t{-1}), std::nullopt);
}

TEST(Checked, SumStopsAtOverflow) {
  const std::array<std::int64_t, 3> fits = {kMax - 10, 4, 6};
  EXPECT_EQ(checked_sum<std::int64_t>(fits), kMax);
  // The second term already reaches kMax + 1, although the full sum, kMax - 99, would fit.
  const std::array<std::int64_t, 3> over = {kMax - 10, 11, -100};  // later terms never rescue it
  EXPECT_EQ(checked_sum<std::int64_t>(over), std::nullopt);
  EXPECT_EQ(checked_sum<std::int64_t>({}), 0);
}

TEST(Decimal, Unsigned) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"+7", 7},
      {"0042", 42},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (auto [in, want] : cases) EXPECT_EQ(parse_u64_decimal(in), want) << in;
}

TEST(Decimal, Signed) {
  // The negative side reaches one further, so 9223372036854775808 is valid with a minus and
  // refused without. Reading the magnitude into an int64 and negating it afterwards would lose
  // kMin.
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"-5", -5},
      {"+5", 5},
      {"-0", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"word", std::nullopt},
  };
  for (auto [in, want] : cases) EXPECT_EQ(parse_i64_decimal(in), want) << in;
}

TEST(Decimal, DigitsAndPorts) {
  // Unlike parse_u64_decimal, the digits form takes no sign, so "+7" fails here.
  const std::pair<std::string_view, std::optional<std::uint64_t>> digits[] = {
      {"0", 0}, {"0042", 42}, {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt}, {"+7", std::nullopt}, {"", std::nullopt}, {"7 ", std::nullopt},
  };
  for (auto [in, want] : digits) EXPECT_EQ(parse_u64_digits(in), want) << in;

  // Length counts as well as value: "00080" has five digits and passes, "000080" has six and fails
  // though it also means 80. Port 0 parses here; parse_http_url refuses it separately.
  const std::pair<std::string_view, std::optional<std::uint16_t>> ports[] = {
      {"0", 0},           {"80", 80},         {"00080", 80},          {"65535", 65535},
      {"65536", std::nullopt}, {"000080", std::nullopt}, {"99999", std::nullopt}, {"+80", std::nullopt},
      {"-1", std::nullopt},    {"", std::nullopt},       {"8 0", std::nullopt},   {"http", std::nullopt},
  };
  for (auto [in, want] : ports) EXPECT_EQ(parse_port(in), want) << in;
}

}  // namespace
}  // namespace quorv
