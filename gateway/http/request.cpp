/*
 * Checks and looks up header fields, collects request bodies, wraps finished answers as streams
 * and derives the key a client is counted by. BodyReader::read_all() works through the virtual
 * read(), so any reader gets it and its errors pass unchanged to the caller. hold_whole_body()
 * moves an answer's text and memory room into a WholeBody, which is then drained through next().
 * Header lookups return views into the request's own strings, so those must outlive the result.
 */
#include "gateway/http/request.h"

#include "base/async/unless.h"
#include "base/encoding.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace quorv::gw {
namespace {

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_header_name(std::string_view name) {
  // The empty name needs its own test, as all_of is true for an empty range.
  return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

}  // namespace

bool usable_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and wrongly count as control
    // bytes without this cast.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

std::optional<std::string_view> first_usable_header(const HeaderList& headers, std::string_view name) {
  if (!is_header_name(name)) return std::nullopt;
  for (const auto& [k, v] : headers) {
    if (!iequals_ascii(k, name)) continue;
    // An unusable first value ends the search; a later duplicate is not taken in its place.
    if (!usable_header_value(v)) return std::nullopt;
    return std::string_view(v);
  }
  return std::nullopt;
}

std::size_t header_count(const HeaderList& headers, std::string_view name) {
  return static_cast<std::size_t>(
      std::ranges::count_if(headers, [&](const auto& h) { return iequals_ascii(h.first, name); }));
}

std::string_view to_string(BodyError e) {
  switch (e) {
    case BodyError::TooLarge: return "request body too large";
    case BodyError::Io: return "request body could not be read";
    case BodyError::Cut: return "request body cut to free memory for other requests";
  }
  return "request body error";
}

Task<std::expected<std::string, BodyError>> BodyReader::read_all(std::uint64_t limit) {
  if (auto n = declared_length(); n && *n > limit) co_return std::unexpected(BodyError::TooLarge);
  std::string out;
  // The declared length is the client's word, not bytes received: reserve no more than a bounded
  // head start, so a head alone cannot pin a limit-sized buffer per connection.
  constexpr std::uint64_t kMaxUpfront = 1 << 20;
  // A declared 10 MiB reserves 1 MiB here, and the loop grows the rest as bytes arrive.
  if (auto n = declared_length()) out.reserve(static_cast<std::size_t>(std::min(*n, kMaxUpfront)));
  // Bytes are read straight into the string's spare room, never through a staging copy; the
  // room grows with what arrived (twice the size at most, never zero-filled).
  constexpr std::size_t kMinRoom = 64 * 1024;
  std::size_t used = 0;
  while (true) {
    // The string's size is the room and `used` the bytes received. From 0 the room becomes 64 KiB;
    // once that is full, 128 KiB, then 256 KiB. Read() thus gets at least 64 KiB, never an empty
    // span that would make 0 ambiguous.
    if (out.size() - used < kMinRoom) {
      out.resize_and_overwrite(used + std::max(kMinRoom, used), [](char*, std::size_t n) { return n; });
    }
    auto got = co_await read(std::span<char>(out.data() + used, out.size() - used));
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) {
      // Cuts off the tail that no read has filled.
      out.resize(used);
      co_return out;
    }
    // Covers bodies without a declared length. With a limit of 100, exactly 100 bytes pass and one
    // more fails, dropping what was collected.
    if (used + *got > limit) co_return std::unexpected(BodyError::TooLarge);
    used += *got;
  }
}

Task<std::expected<std::size_t, BodyError>> StringBodyReader::read(std::span<char> out) {
  // pos_ never passes the body's size, so the subtraction cannot wrap, and at the end it yields
  // the 0 that means finished.
  const std::size_t n = std::min(out.size(), body_.size() - pos_);
  if (n > 0) std::memcpy(out.data(), body_.data() + pos_, n);
  pos_ += n;
  co_return n;
}

std::optional<std::uint64_t> StringBodyReader::declared_length() const {
  if (!declared_) return std::nullopt;
  // The full size, however much has been read already.
  return body_.size();
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals_ascii(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::string_view> Request::text_header(std::string_view name) const {
  return first_usable_header(headers, name);
}

namespace {

// Gives the whole text as one piece, then an empty one to end the body. The piece shares ownership
// of the text, but the memory room is tied to this object and is held until it is destroyed.
class WholeBody final : public BodySource {
 public:
  WholeBody(std::string body, MemoryBudget::Hold room)
      : body_(std::make_shared<const std::string>(std::move(body))), room_(std::move(room)) {}

  Task<std::expected<BodyPiece, std::string>> next() override {
    if (given_) co_return BodyPiece{};
    given_ = true;
    co_return BodyPiece{body_, *body_};
  }

 private:
  std::shared_ptr<const std::string> body_;
  MemoryBudget::Hold room_;
  bool given_ = false;
};

}  // namespace

void hold_whole_body(Response& res, MemoryBudget::Hold room) {
  // Drops any earlier length so that two cannot go out. The exact match relies on response header
  // names being in lower case.
  std::erase_if(res.headers, [](const auto& h) { return h.first == "content-length"; });
  // The size has to be taken before the next statement moves the body away.
  res.headers.emplace_back("content-length", std::to_string(res.body.size()));
  res.stream = std::make_shared<WholeBody>(std::move(res.body), std::move(room));
  res.body.clear();
}

Task<std::optional<MemoryBudget::Hold>> take_unless_gone(Task<std::optional<MemoryBudget::Hold>> taking,
                                                         std::function<Task<void>()> client_gone) {
  auto got = co_await async::unless(std::move(taking), std::move(client_gone));
  // Two optionals are nested: the outer is empty when the client went first, the inner when the
  // wait ran out. The caller sees none for both.
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

std::string client_share_key(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  const auto v6 = address.to_v6();
  // A client gets the same key whether it arrives over IPv4 or in mapped form.
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  // The first 8 of the 16 bytes are the /64 network, so addresses differing only in the rest share
  // a key. Rebuilding from bytes also leaves out any scope id.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace quorv::gw
