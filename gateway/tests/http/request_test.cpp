#include "gateway/http/request.h"

#include <gtest/gtest.h>

#include "gateway/route/router.h"
#include "support/http_test_util.h"

namespace quorv::gw {
namespace {

TEST(BodyReader, ReadAllStopsAtTheLimit) {
  StringBodyReader fits(std::string(10, 'x'), false);
  EXPECT_EQ(testing::run_task(fits.read_all(10)), std::string(10, 'x'));
  StringBodyReader over(std::string(11, 'x'), false);
  EXPECT_EQ(testing::run_task(over.read_all(10)), std::unexpected(BodyError::TooLarge));
  StringBodyReader declared_over(std::string(11, 'x'), true);
  EXPECT_EQ(testing::run_task(declared_over.read_all(10)), std::unexpected(BodyError::TooLarge));
  EXPECT_FALSE(declared_over.finished());
}

// Declares a length, then delivers only a few bytes.
class ShortBody final : public BodyReader {
 public:
  explicit ShortBody(std::uint64_t declared) : declared_(declared) {}
  Task<std::expected<std::size_t, BodyError>> read(std::span<char> out) override {
    if (sent_) co_return 0;
    sent_ = true;
    out[0] = 'x';
    co_return 1;
  }
  std::optional<std::uint64_t> declared_length() const override { return declared_; }
  bool finished() const override { return sent_; }

 private:
  std::uint64_t declared_;
  bool sent_ = false;
};

TEST(BodyReader, ReadAllDoesNotReserveAClaimedLengthUpFront) {
  // A head claiming the largest allowed body, followed by one byte, must not cost that much memory.
  ShortBody body(kMaxBodyBytes);
  const auto got = testing::run_task(body.read_all(kMaxBodyBytes));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "x");
  EXPECT_LE(got->capacity(), std::size_t{4} << 20);
}

}  // namespace
}  // namespace quorv::gw
