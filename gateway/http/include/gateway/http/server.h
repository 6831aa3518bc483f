// The HTTP/1.1 listener: keep-alive connections, each served by one coroutine on its own strand
// of a multi-threaded io_context. For every request the head is read first and handed to the
// handler together with a body reader, so the handler decides (and may refuse) before any body
// byte is read.
#pragma once

#include "gateway/http/connection_budget.h"
#include "gateway/http/request.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace quorv::gw {

struct ServerLimits {
  // Request line and headers together; larger heads are answered 431 and the connection closed.
  // A chunked body's trailer has the same limit (a larger one fails the body read).
  std::size_t max_head_bytes = 64 * 1024;
  // A connection with no request under way is closed after this long.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
  // Limit on one read of a request head or body piece, and on one write.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(60)};
  // The slowest a client may send a request body or take a streamed answer, in bytes a second
  // (0: no floor). Time the server spends waiting on the client costs credit, bytes moved earn
  // it at this rate, and the credit never exceeds `rate_grace`: a client that falls behind for
  // longer is cut, so that it cannot keep the buffers of its request for as long as it likes.
  // Time the server spends on its own work (blob servers, the index) costs nothing.
  std::uint64_t min_rate = 32 * 1024;
  std::chrono::milliseconds rate_grace{std::chrono::seconds(20)};
  // Where an answer's body held whole takes room while it is written, when it is larger than a
  // socket's buffers would take at once (none: not counted). A body that brings its room along
  // (hold_whole_body) is not counted twice.
  std::shared_ptr<MemoryBudget> memory;
  // An unread body up to this size is read and dropped so the connection can stay open; a
  // larger one closes the connection after the answer.
  std::uint64_t max_drain_bytes = 256 * 1024;
  // The cap on open connections, shared with the other listeners of the process that hold the
  // same budget. None: a budget of this listener's own, of `max_connections`, or when that is 0
  // of the listener share of the descriptor limit at start (plan_descriptors). At the cap a
  // waiting client takes the place of the connection idle for longest, or waits until one closes.
  std::shared_ptr<ConnectionBudget> budget;
  std::size_t max_connections = 0;
};

// Accepts connections until the acceptor fails for good (or is closed), then returns the error
// text. Transient accept failures (a full descriptor table, an aborted handshake) are retried after
// a short pause; a spell of them is logged once, as is reaching the connection cap and leaving it.
// Nothing a client sends makes it throw: malformed input gets 400 or 431 and a closed connection.
Task<std::expected<void, std::string>> serve_http(boost::asio::ip::tcp::acceptor& acceptor,
                                                  Handler handler, ServerLimits limits = {});

}  // namespace quorv::gw
