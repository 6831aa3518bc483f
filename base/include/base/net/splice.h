// Moving bytes from one TCP socket to another through a pipe with splice(2): the kernel hands the
// pages on, so a relayed body is neither copied into user space nor out of it again.
#pragma once

#include "base/async/task.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

namespace quorv {

struct SpliceLimits {
  // When the source must have delivered everything; none waits as long as it takes.
  std::optional<std::chrono::steady_clock::time_point> read_deadline;
  // How long the destination may refuse bytes before the move gives up.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(60);
};

// Moves exactly `count` bytes from `from` to `to`. Bytes moved before a failure are lost with
// the pipe, so either socket is unusable for framing afterwards. Errors: asio eof when `from`
// ends early, asio timed_out when a limit runs out, or what the system reported.
Task<std::expected<void, boost::system::error_code>> splice_between(boost::asio::ip::tcp::socket& from,
                                                                     boost::asio::ip::tcp::socket& to,
                                                                     std::uint64_t count, SpliceLimits limits);

}  // namespace quorv
