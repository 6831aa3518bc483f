// A slow link between two local services: a loopback TCP relay that passes every connection it
// accepts on to a target port, each direction of each connection paced to at most the given
// bytes per second. Neither side needs to know: TLS and HTTP/2 pass through unchanged.
//
// Pacing is per connection (a rate of 0 does not pace), so a bulk transfer on one connection
// does not delay the small messages of another. A connection whose target cannot be reached is
// closed at once.
#pragma once

#include <cstdint>
#include <memory>

namespace quorv::testing {

class ThrottleRelay {
 public:
  ThrottleRelay(std::uint16_t target_port, std::uint64_t bytes_per_second);
  ~ThrottleRelay();
  ThrottleRelay(const ThrottleRelay&) = delete;
  ThrottleRelay& operator=(const ThrottleRelay&) = delete;

  std::uint16_t port() const;
  // Bytes passed on toward the target and back, over all connections so far.
  std::uint64_t bytes_to_target() const;
  std::uint64_t bytes_from_target() const;
  std::uint64_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorv::testing
