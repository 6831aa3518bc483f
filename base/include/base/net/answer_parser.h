// Reading HTTP answers of services the gateway calls (providers, the control plane) with the limits
// its own listener puts on requests. Nothing an answer holds may throw or grow memory without
// bound: the head is counted whole against one limit, the trailer of a chunked body against
// another and then dropped, a chunk's extensions against a third, and no field goes into Beast's
// field container (whose insert throws on a value over 64 KiB).
//
// The read buffer must be bounded too: Beast needs a whole head, chunk-size line or trailer in the
// buffer before any callback sees it, so only a buffer of answer_buffer_limit() bytes keeps a
// runaway line from being read whole. Such a buffer fails the read with buffer_overflow;
// answer_read_error() names that failure.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorv {

struct AnswerLimits {
  std::size_t max_head = 64 * 1024;            // status line and header fields together
  std::size_t max_trailer = 64 * 1024;         // the trailer fields of a chunked body together
  std::size_t max_chunk_extension = 4 * 1024;  // the extensions of one chunk-size line
};

enum class AnswerError {
  HeadTooLarge = 1,
  TrailerTooLarge,
  ChunkExtensionTooLarge,
  ChunkFramingTooLarge,  // a chunk-size line or trailer that does not fit the read buffer
  Unparsable,            // the parser itself failed (out of memory)
};

const boost::system::error_category& answer_error_category();
boost::system::error_code make_error_code(AnswerError e);

// The bytes a read buffer needs for every head, trailer and chunk-size line within `limits`.
std::size_t answer_buffer_limit(const AnswerLimits& limits);

// True for an error that says the answer broke the limits, rather than that it was cut short,
// malformed or late.
bool breaks_answer_limits(const boost::system::error_code& ec);

class AnswerParser final : public boost::beast::http::basic_parser<false> {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  // No body limit is set; callers that need one set it with body_limit().
  explicit AnswerParser(const AnswerLimits& limits = {});

  unsigned status() const { return status_; }
  const Fields& fields() const { return fields_; }  // as received, in order, trailer excluded

  // Where the next body bytes go; got() counts what arrived there. With no room left the read
  // stops with need_buffer, and the rest stays in the read buffer.
  void set_output(std::span<char> out) {
    out_ = out;
    got_ = 0;
  }
  std::size_t got() const { return got_; }

  // The error of a read with this parser as the caller should see it: a full read buffer is
  // named as the limit it stands for.
  boost::system::error_code answer_read_error(const boost::system::error_code& ec) const;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::system::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view reason, int version,
                        boost::system::error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_text,
                     boost::beast::string_view value, boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view bytes, boost::system::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::system::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view bytes,
                                 boost::system::error_code& ec) override;
  void on_finish_impl(boost::system::error_code&) override {}

  std::size_t take(boost::beast::string_view bytes, boost::system::error_code& ec);

  AnswerLimits limits_;
  std::size_t head_bytes_ = 0;
  std::size_t trailer_bytes_ = 0;
  unsigned status_ = 0;
  Fields fields_;
  std::span<char> out_;
  std::size_t got_ = 0;
};

}  // namespace quorv

template <>
struct boost::system::is_error_code_enum<quorv::AnswerError> : std::true_type {};
