// Client of one blob server: one TCP connection per call, closed after the single exchange.
// No retries and no pooling; choosing replicas is the caller's business.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "blobwire/wire.h"

namespace quorv::blobwire {

// A server that stops answering must not hold a caller forever. A call fails with Io
// (timed out) when connecting takes longer than `connect`, or when no byte moves in either
// direction for `idle` while sending or receiving.
struct ClientLimits {
  std::chrono::milliseconds connect{5'000};
  std::chrono::milliseconds idle{30'000};
};

class BlobClient {
 public:
  // `address` is "host:port" ("[v6]:port" for IPv6 literals).
  explicit BlobClient(std::string address, ClientLimits limits = {})
      : address_(std::move(address)), limits_(limits) {}

  const std::string& address() const { return address_; }

  // One exchange. Borrowed data in `request` must outlive the call.
  boost::asio::awaitable<std::expected<Resp, WireError>> call(const Req& request) const;

  // `data` must stay alive until the call completes. `crc`, when given, is the CRC-32C of `data`
  // already computed by the caller (a blob written to several replicas is summed once).
  boost::asio::awaitable<std::expected<void, WireError>> put(std::uint32_t pg, Uuid blob,
                                                            std::span<const std::uint8_t> data,
                                                            std::uint64_t epoch,
                                                            std::optional<std::uint32_t> crc = std::nullopt) const;
  // None when the server does not hold the blob. Returned bytes have had their checksum verified.
  boost::asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, WireError>> get(
      std::uint32_t pg, Uuid blob) const;
  boost::asio::awaitable<std::expected<void, WireError>> remove(std::uint32_t pg, Uuid blob,
                                                               std::uint64_t epoch) const;
  boost::asio::awaitable<std::expected<std::vector<BlobEntry>, WireError>> list(std::uint32_t pg) const;

 private:
  std::string address_;
  ClientLimits limits_;
};

}  // namespace quorv::blobwire
