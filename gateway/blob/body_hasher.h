// The digests of a body taken off the request's strand: pieces are hashed in the order given, each
// digest on a strand of its own, while the request reads the next piece. One upload then runs at the speed
// of MD5 rather than at that of reading and hashing one after the other. Small pieces with nothing
// queued are hashed at once, as handing them over would cost more than hashing them.
#pragma once

#include "base/crypto.h"
#include "gateway/http/request.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace quorv::gw {

class BodyHasher {
 public:
  // `sha256`: also take the SHA-256 of the same bytes.
  BodyHasher(const boost::asio::any_io_executor& executor, bool sha256);

  // `piece` stays valid while `owner` lives and is not written to again: it is read on another
  // thread.
  void add(std::shared_ptr<const void> owner, std::span<const std::uint8_t> piece);
  // Waits until every piece added so far has been hashed.
  Task<void> drain();
  // After drain(), once: the digests of everything added.
  Md5Digest md5();
  std::optional<Sha256Digest> sha256();

 private:
  struct State;
  std::shared_ptr<State> state_;
  boost::asio::any_io_executor strand_;         // MD5
  boost::asio::any_io_executor sha256_strand_;  // SHA-256, when asked for
};

}  // namespace quorv::gw
