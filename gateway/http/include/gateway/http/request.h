// The HTTP request and body interfaces between the S3 listener and its handlers. A handler sees
// the request head first and reads the body only if and when it wants it, piece by piece or
// whole; it may answer with a body produced piece by piece.
#pragma once

#include "gateway/http/response.h"

#include "base/async/task.h"
#include "base/memory_budget.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorv::gw {

// Header fields in received order, names as received.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A header value the gateway will read: only tab and visible ASCII (0x20-0x7E).
bool usable_header_value(std::string_view v);

// A header value an answer may carry: no control bytes other than tab (bytes from 0x80 up pass).
bool valid_header_value(std::string_view value);

// The first value of a header (name matched without regard to case) when it is usable text.
// None when the header is absent, when its first value is not usable text, and when `name` is
// not a valid header name at all (such a name can never have been received).
std::optional<std::string_view> first_usable_header(const HeaderList& headers, std::string_view name);

// How many times a header occurs (name matched without regard to case). HTTP/1.1 refuses a
// request with more than one Host: two front ends could each read another one.
std::size_t header_count(const HeaderList& headers, std::string_view name);

enum class BodyError {
  TooLarge,  // more bytes than the reader's limit
  Io,        // the connection failed or timed out, or the framing was broken
  Cut,       // the server gave up on it to free its memory for others (see cut()): not the client's fault
};

std::string_view to_string(BodyError e);

// The request body, read on demand. A client that sent "Expect: 100-continue" is told to go on
// by the first read; a body nobody reads is never asked for.
class BodyReader {
 public:
  virtual ~BodyReader() = default;

  // The next bytes of the body into `out` (not empty): their count, 0 at the end.
  virtual Task<std::expected<std::size_t, BodyError>> read(std::span<char> out) = 0;
  // The Content-Length the client declared; none for a chunked body or none at all.
  virtual std::optional<std::uint64_t> declared_length() const = 0;
  // True once the whole body has been read (at once for a request without a body).
  virtual bool finished() const = 0;
  // Call before reading: the body may hold at most `limit` bytes in all. A chunked body whose
  // chunk size line announces more fails the read that meets it with TooLarge at once, before
  // any of that chunk's data is awaited. Other bodies are left to their readers.
  virtual void set_limit(std::uint64_t /*limit*/) {}
  // Gives up on the body for good, from the reader's executor: a read under way and every later
  // one fail with Cut, and the connection closes after the answer. For a body whose room the memory
  // budget asked back.
  virtual void cut() {}

  // The rest of the body, failing with TooLarge as soon as it exceeds `limit` bytes (a declared
  // length over the limit fails before anything is read).
  Task<std::expected<std::string, BodyError>> read_all(std::uint64_t limit);
};

// A body already in memory (tests, internal calls).
class StringBodyReader final : public BodyReader {
 public:
  explicit StringBodyReader(std::string body, bool declared = true)
      : body_(std::move(body)), declared_(declared) {}
  Task<std::expected<std::size_t, BodyError>> read(std::span<char> out) override;
  std::optional<std::uint64_t> declared_length() const override;
  bool finished() const override { return pos_ == body_.size(); }

 private:
  std::string body_;
  std::size_t pos_ = 0;
  bool declared_;
};

// A piece of a response body: bytes kept alive by `owner`, so a piece of a large buffer goes out
// without being copied.
struct BodyPiece {
  std::shared_ptr<const void> owner;
  std::string_view bytes;

  static BodyPiece of(std::string text) {
    auto held = std::make_shared<const std::string>(std::move(text));
    return BodyPiece{held, *held};
  }
  bool empty() const { return bytes.empty(); }
};

// A response body produced piece by piece.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next piece; an empty piece ends the body. An error cuts the connection, since the status
  // line has gone out already; its text is logged.
  virtual Task<std::expected<BodyPiece, std::string>> next() = 0;

  // Whether send_to may move bytes itself; asked once the head has gone out, for a body of
  // declared length only.
  virtual bool sends_to_socket() const { return false; }
  // Whether send_to waits on the client alone (its own bytes, not a relay's), so that the
  // server's minimum-rate rule applies to it as to pieces.
  virtual bool sends_at_client_pace() const { return false; }
  // Gets ready what send_to writes next (data it reads from elsewhere), before send_to is timed:
  // the time it takes is the server's, never charged to the client under the minimum rate. The
  // error text cuts the connection as next()'s does.
  virtual Task<std::optional<std::string>> prepare_send() { co_return std::nullopt; }
  // Moves up to `max` body bytes straight into the client's socket (a relay passing them on
  // unseen); 0 when it cannot now, and next() goes on. An error cuts the connection as next()'s.
  virtual Task<std::expected<std::uint64_t, std::string>> send_to(boost::asio::ip::tcp::socket& /*client*/,
                                                                  std::uint64_t /*max*/,
                                                                  std::chrono::steady_clock::duration /*write_timeout*/) {
    co_return 0;
  }
};

// An answer's body held whole, as a body source of one piece: it is written under the same rules
// as streamed bodies, and its room in the memory budget is kept until the body is dropped.
// Declares its length.
void hold_whole_body(Response& res, MemoryBudget::Hold room);

// The room `taking` waits for, or nothing once its wait runs out or `client_gone` (may be empty)
// completes first, which also takes the request out of the queue.
Task<std::optional<MemoryBudget::Hold>> take_unless_gone(Task<std::optional<MemoryBudget::Hold>> taking,
                                                         std::function<Task<void>()> client_gone);

struct Request {
  std::string method;  // as received ("GET", "PATCH", ...)
  std::string target;  // origin-form target as received: path and raw query
  HeaderList headers;  // in received order, names as received
  BodyReader* body = nullptr;  // never null while a handler runs
  // Completes once the client has gone away (closed or broke its connection); otherwise it waits
  // until cancelled. Valid until the answer has been written: a handler, or its streamed body,
  // that may wait long on someone else races the wait against it. Empty for a request that has
  // no connection.
  std::function<Task<void>()> client_gone;
  // The client as shares of the process's caps count it (client_share_key of its address); empty
  // for a request that has no connection.
  std::string client;

  // The first value of a header, whatever its bytes (name without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
  // The first value when it is usable text (tab and 0x20-0x7E only), else none.
  std::optional<std::string_view> text_header(std::string_view name) const;
};

using Handler = std::function<Task<Response>(Request&)>;

// The text a client address is counted by: an IPv4 address as is (also when mapped into IPv6),
// an IPv6 address by its /64 network, which one host usually holds whole.
std::string client_share_key(const boost::asio::ip::address& address);

}  // namespace quorv::gw
