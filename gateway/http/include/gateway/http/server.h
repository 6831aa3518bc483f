// The HTTP/1.1 listener: keep-alive connections, each served by one coroutine on its own strand
// of a multi-threaded io_context. For every request the head is read first and handed to the
// handler together with a body reader, so the handler decides (and may refuse) before any body
// byte is read.
#pragma once

#include "gateway/http/request.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

namespace quorv::gw {

struct ServerLimits {
  // Request line and headers together; larger heads are answered 431 and the connection closed.
  std::size_t max_head_bytes = 64 * 1024;
  // A connection with no request under way is closed after this long.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
  // Limit on one read of a request head or body piece, and on one write.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(60)};
  // An unread body up to this size is read and dropped so the connection can stay open; a
  // larger one closes the connection after the answer.
  std::uint64_t max_drain_bytes = 256 * 1024;
};

// Accepts connections until the acceptor fails for good (or is closed), then returns the error
// text. Transient accept failures (a full descriptor table, an aborted handshake) are logged and
// retried after a short pause.
Task<std::expected<void, std::string>> serve_http(boost::asio::ip::tcp::acceptor& acceptor,
                                                  Handler handler, ServerLimits limits = {});

}  // namespace quorv::gw
