/*
 * Tests AnswerParser against whole HTTP answers held in strings. A helper plays the read loop,
 * moving bytes from the answer through a bounded buffer into the parser and gathering status,
 * fields, body and error. One test stays just inside the limits, the other breaks them one at a
 * time and checks both the error and how much input was taken before the parser gave up.
 */
#include "base/net/answer_parser.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace quorv {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

struct Parsed {
  error_code ec;
  unsigned status = 0;
  AnswerParser::Fields fields;
  std::string body;
  std::size_t fed = 0;  // bytes of the answer that entered the buffer
};

// Feeds `wire` through the parser the way a read loop with a bounded buffer does: reads of at
// most 4 KiB into a buffer of answer_buffer_limit() bytes, which fails once full.
Parsed parse(std::string_view wire, const AnswerLimits& limits = {}) {
  Parsed out;
  AnswerParser parser(limits);
  const std::size_t cap = answer_buffer_limit(limits);
  std::string buffer;
  char piece[1024];
  while (!parser.is_done()) {
    // The output piece is handed over anew before each put, and got() then tells how much of it
    // was filled.
    parser.set_output(piece);
    error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(buffer), ec);
    buffer.erase(0, used);
    out.body.append(piece, parser.got());
    // The piece is full but the body goes on: the next round offers it again, without reading more
    // input.
    if (ec == http::error::need_buffer) continue;
    if (ec && ec != http::error::need_more) {
      out.ec = parser.answer_read_error(ec);
      break;
    }
    // Progress without an error means the buffer may hold more to parse, so nothing is read yet.
    if (!ec && used > 0) continue;
    // The input has run out before the parser was done; put_eof decides whether that is a proper
    // end or an error.
    if (out.fed == wire.size()) {
      parser.put_eof(ec);
      out.ec = ec;
      break;
    }
    // The parser wants more but the buffer has no room left. Without this check the read size
    // below would be 0 and the loop would never end.
    if (buffer.size() == cap) {
      out.ec = parser.answer_read_error(http::error::buffer_overflow);
      break;
    }
    const std::size_t n = std::min({std::size_t{4096}, cap - buffer.size(), wire.size() - out.fed});
    buffer.append(wire.substr(out.fed, n));
    out.fed += n;
  }
  out.status = parser.status();
  out.fields = parser.fields();
  return out;
}

// Header lines of about 1 KiB each, stopping at the first that reaches `total`: 60 KiB asked for
// gives 61 lines and 61539 bytes.
std::string fields_of(std::size_t total) {
  std::string out;
  for (std::size_t i = 0; out.size() < total; ++i) out += "x-f" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
  return out;
}

const std::string kChunked = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";

TEST(AnswerParser, WithinTheLimits) {
  const auto plain = parse("HTTP/1.1 404 Not Found\r\nX-One: a\r\nx-one: b\r\ncontent-length: 5\r\n\r\nhello");
  EXPECT_FALSE(plain.ec) << plain.ec.message();
  EXPECT_EQ(plain.status, 404u);
  // Names keep their case, and two that differ only in case stay separate, in order of arrival.
  EXPECT_EQ(plain.fields, (AnswerParser::Fields{{"X-One", "a"}, {"x-one", "b"}, {"content-length", "5"}}));
  EXPECT_EQ(plain.body, "hello");

  // Extensions and trailer just within their limits; the trailer is not among the fields.
  const std::string near_trailer = "x-t: " + std::string(60 * 1024, 't') + "\r\n";
  const auto chunked = parse(kChunked + "5;e=" + std::string(4000, 'e') + "\r\nhello\r\n6\r\n world\r\n0\r\n" +
                             near_trailer + "\r\n");
  EXPECT_FALSE(chunked.ec) << chunked.ec.message();
  EXPECT_EQ(chunked.body, "hello world");
  // Only transfer-encoding counts; the trailer's x-t must not show up here.
  EXPECT_EQ(chunked.fields.size(), 1u);

  const auto near_head = parse("HTTP/1.1 200 OK\r\n" + fields_of(60 * 1024) + "content-length: 2\r\n\r\nok");
  EXPECT_FALSE(near_head.ec) << near_head.ec.message();
  EXPECT_EQ(near_head.body, "ok");
}

// Whatever breaks a limit is an error value (never an exception), and the parser gives up once
// the bounded buffer is full rather than after the whole answer.
TEST(AnswerParser, PastTheLimits) {
  // 3 MiB, so that a parser which took in the whole answer would fail the check on `fed` below.
  const std::size_t many = 3u << 20;
  struct Case {
    std::string name;
    std::string wire;
    AnswerError want;
  } cases[] = {
      {"one trailer field over 64 KiB", kChunked + "5\r\nhello\r\n0\r\nx-big: " + std::string(70 * 1024, 't') + "\r\n\r\n",
       AnswerError::TrailerTooLarge},
      {"trailer fields far past the limit", kChunked + "5\r\nhello\r\n0\r\n" + fields_of(many) + "\r\n",
       AnswerError::ChunkFramingTooLarge},
      {"chunk extension over the limit", kChunked + "5;e=" + std::string(5000, 'e') + "\r\nhello\r\n0\r\n\r\n",
       AnswerError::ChunkExtensionTooLarge},
      {"chunk extension of the last chunk", kChunked + "5\r\nhello\r\n0;e=" + std::string(5000, 'e') + "\r\n\r\n",
       AnswerError::ChunkExtensionTooLarge},
      {"chunk extension far past the limit", kChunked + "5;e=" + std::string(many, 'e') + "\r\nhello\r\n0\r\n\r\n",
       AnswerError::ChunkFramingTooLarge},
      {"one head field over 64 KiB", "HTTP/1.1 200 OK\r\nx-big: " + std::string(70 * 1024, 'h') + "\r\n\r\n",
       AnswerError::HeadTooLarge},
      {"head fields far past the limit", "HTTP/1.1 200 OK\r\n" + fields_of(many) + "\r\n", AnswerError::HeadTooLarge},
      {"reason phrase past the limit", "HTTP/1.1 200 " + std::string(70 * 1024, 'r') + "\r\n\r\n",
       AnswerError::HeadTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Left empty if parse throws, so the ASSERT below ends the test before `got` is read.
    std::optional<Parsed> got;
    EXPECT_NO_THROW(got = parse(c.wire));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ec, make_error_code(c.want)) << got->ec.message();
    EXPECT_TRUE(breaks_answer_limits(got->ec));
    // Bytes the parser has consumed make room for others, so `fed` may pass the buffer's size a
    // little; one read of slack allows for that.
    EXPECT_LE(got->fed, answer_buffer_limit({}) + 4096);
  }
  // Smaller limits are kept as given.
  const auto small = parse(kChunked + "5\r\nhello\r\n0\r\nx-t: " + std::string(200, 't') + "\r\n\r\n",
                           AnswerLimits{.max_head = 1024, .max_trailer = 100, .max_chunk_extension = 16});
  // The 200-byte trailer value passes only the limit of 100 given here, as the first test accepts
  // a far longer one by default.
  EXPECT_EQ(small.ec, make_error_code(AnswerError::TrailerTooLarge));
  // Other errors of the HTTP library, such as a cut-off message, must not be taken for a broken
  // limit.
  EXPECT_FALSE(breaks_answer_limits(http::error::partial_message));
  EXPECT_FALSE(breaks_answer_limits(http::error::body_limit));
}

}  // namespace
}  // namespace quorv
