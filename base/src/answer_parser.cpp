/*
 * Turns the callbacks Beast makes while parsing an answer into a status, a list of head fields and
 * body bytes copied to the caller's span. Head and trailer lines add to running totals, and a
 * total past its limit stops the parse through the callback's error code. Plain and chunked bodies
 * end in the same copy routine, which fills the span last given to set_output().
 * answer_read_error() then tells from the parse's progress which limit a full read buffer stands
 * for.
 */
#include "base/net/answer_parser.h"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

namespace quorv {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

class AnswerErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "answer"; }
  std::string message(int e) const override {
    switch (static_cast<AnswerError>(e)) {
      case AnswerError::HeadTooLarge:
        return "answer head too large";
      case AnswerError::TrailerTooLarge:
        return "answer trailer too large";
      case AnswerError::ChunkExtensionTooLarge:
        return "chunk extension too large";
      case AnswerError::ChunkFramingTooLarge:
        return "chunk-size line or trailer too large";
      case AnswerError::Unparsable:
        return "answer could not be parsed";
    }
    return "unknown answer error";
  }
};

// Callbacks run inside Beast's read operations, whose completion handlers run on the event loop:
// anything thrown there would leave through the runtime, so it is turned into an error here.
template <class F>
void guarded(error_code& ec, F&& f) noexcept {
  try {
    f();
  } catch (...) {
    ec = AnswerError::Unparsable;
  }
}

}  // namespace

const boost::system::error_category& answer_error_category() {
  // An error_code keeps a pointer to its category, so this one instance must outlive the codes
  // made from it.
  static const AnswerErrorCategory category;
  return category;
}

error_code make_error_code(AnswerError e) { return {static_cast<int>(e), answer_error_category()}; }

// With the default limits: max(65536, 65536 + 4096) + 4096 = 73728 bytes.
std::size_t answer_buffer_limit(const AnswerLimits& limits) {
  // Room past the largest head or trailer for the line that announces it and for body bytes that
  // arrive in the same read.
  return std::max(limits.max_head, limits.max_trailer + limits.max_chunk_extension) + 4096;
}

// Beast's own two codes count too, so the result is the same before and after answer_read_error().
bool breaks_answer_limits(const error_code& ec) {
  return ec.category() == answer_error_category() || ec == http::error::header_limit ||
         ec == http::error::buffer_overflow;
}

AnswerParser::AnswerParser(const AnswerLimits& limits) : limits_(limits) {
  // Beast takes this limit in 32 bits; without the clamp a max_head of 2^32 would turn into 0.
  header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_head, std::numeric_limits<std::uint32_t>::max())));
  body_limit(boost::none);
}

error_code AnswerParser::answer_read_error(const error_code& ec) const {
  if (ec == http::error::header_limit || (ec == http::error::buffer_overflow && !is_header_done()))
    return AnswerError::HeadTooLarge;
  if (ec == http::error::buffer_overflow) return AnswerError::ChunkFramingTooLarge;
  return ec;
}

// A reason of "OK" counts as 2 + 15 = 17 bytes.
void AnswerParser::on_response_impl(int code, boost::beast::string_view reason, int, error_code& ec) {
  // "HTTP/1.1 SP code SP reason CRLF" around the reason.
  head_bytes_ += reason.size() + 15;
  if (head_bytes_ > limits_.max_head) {
    ec = AnswerError::HeadTooLarge;
    return;
  }
  status_ = static_cast<unsigned>(code);
}

void AnswerParser::on_field_impl(http::field, boost::beast::string_view name_text, boost::beast::string_view value,
                                 error_code& ec) {
  const std::size_t line = name_text.size() + value.size() + 4;  // ": " and CRLF
  // Trailer fields arrive through this same callback; only the finished head tells them apart.
  if (is_header_done()) {
    trailer_bytes_ += line;
    if (trailer_bytes_ > limits_.max_trailer) ec = AnswerError::TrailerTooLarge;
    return;
  }
  head_bytes_ += line;
  if (head_bytes_ > limits_.max_head) {
    ec = AnswerError::HeadTooLarge;
    return;
  }
  guarded(ec, [&] { fields_.emplace_back(std::string(name_text), std::string(value)); });
}

void AnswerParser::on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions, error_code& ec) {
  if (extensions.size() > limits_.max_chunk_extension) ec = AnswerError::ChunkExtensionTooLarge;
}

std::size_t AnswerParser::on_body_impl(boost::beast::string_view bytes, error_code& ec) { return take(bytes, ec); }

std::size_t AnswerParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view bytes, error_code& ec) {
  return take(bytes, ec);
}

std::size_t AnswerParser::take(boost::beast::string_view bytes, error_code& ec) {
  // got_ never passes out_.size(), so the subtraction cannot wrap. With room for 10 bytes, 3
  // filled and 12 arriving, 7 are copied and need_buffer says that 5 are left; an exact fit sets
  // no error.
  const std::size_t n = std::min(bytes.size(), out_.size() - got_);
  if (n > 0) std::memcpy(out_.data() + got_, bytes.data(), n);
  got_ += n;
  if (n < bytes.size()) ec = http::error::need_buffer;
  return n;
}

}  // namespace quorv
