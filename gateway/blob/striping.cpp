/*
 * Cuts a byte stream into full stripes while hashing and counting it; push is repeated until its
 * input is empty, then finish hands over the remainder.
 */
#include "gateway/blob/striping.h"

#include <algorithm>
#include <utility>

namespace quorv::gw {

StripeCutter::StripeCutter(std::size_t stripe_size) : stripe_size_(std::max<std::size_t>(stripe_size, 1)) {}

std::optional<std::string> StripeCutter::push(std::string_view& input) {
  // pending_ stays shorter than a stripe between calls, so this cannot wrap.
  const std::size_t take = std::min(input.size(), stripe_size_ - pending_.size());
  const std::string_view bytes = input.substr(0, take);
  input.remove_prefix(take);
  md5_.update(bytes);
  size_ += take;
  // A whole stripe arriving at once skips the buffer.
  if (pending_.empty() && take == stripe_size_) return std::string(bytes);
  if (pending_.empty() && take > 0) pending_.reserve(stripe_size_);
  pending_.append(bytes);
  if (pending_.size() < stripe_size_) return std::nullopt;
  return std::exchange(pending_, std::string{});
}

StripeCutter::Tail StripeCutter::finish() {
  Tail tail;
  if (!pending_.empty()) tail.stripe = std::exchange(pending_, std::string{});
  tail.etag = etag_hex(md5_.finish());
  tail.size = size_;
  return tail;
}

}  // namespace quorv::gw
