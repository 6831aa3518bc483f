// Cutting a stream of object data into the 16 MiB stripes that become blobs, with the MD5 ETag
// computed as the data passes. Fed the same bytes in any chunking, it yields the stripes of
// stripe_plan over the whole data, so streamed and buffered writes produce the same manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "gateway/blob/stripes.h"

namespace quorv::gw {

class StripeCutter {
 public:
  explicit StripeCutter(std::size_t stripe_size = kStripeSize);  // other sizes are for tests

  // Consumes bytes from the front of `input` until a stripe is full or `input` is used up. A full
  // stripe is handed out (exactly stripe_size bytes); call again with the rest of `input`.
  // Holds at most one stripe of its own.
  std::optional<std::string> push(std::string_view& input);

  struct Tail {
    std::optional<std::string> stripe;  // the last, shorter stripe; none when there is none
    std::string etag;                   // lower-case hex MD5 of all bytes pushed
    std::uint64_t size = 0;             // all bytes pushed
  };
  // Ends the stream. The cutter is spent afterwards.
  Tail finish();

 private:
  std::size_t stripe_size_;
  std::string pending_;
  Md5 md5_;
  std::uint64_t size_ = 0;
};

}  // namespace quorv::gw
