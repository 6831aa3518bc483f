// Client of one blob server: one TCP connection per call, closed after the single exchange.
// No retries and no pooling; choosing replicas is the caller's business.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/buffer.h"
#include "blobwire/wire.h"

namespace quorv::blobwire {

// A server that stops answering must not hold a caller forever. A call fails with Io
// (timed out) when connecting takes longer than `connect`, or when no byte moves in either
// direction for `idle` while sending or receiving.
struct ClientLimits {
  std::chrono::milliseconds connect{5'000};
  std::chrono::milliseconds idle{30'000};
};

// A Get whose request has gone out; receive() reads the answer, once. Asking for the next blob
// before reading this one hides the connection set-up and the server's latency behind the
// transfer under way; until it is read, the answer waits in the socket's receive buffer (a few
// MiB at most).
class PendingGet {
 public:
  PendingGet(PendingGet&&) noexcept;
  PendingGet& operator=(PendingGet&&) noexcept;
  ~PendingGet();

  // As BlobClient::get.
  boost::asio::awaitable<std::expected<std::optional<ByteBuffer>, WireError>> receive();

 private:
  friend class BlobClient;
  struct State;
  explicit PendingGet(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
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
  // None when the server does not hold the blob. Returned bytes have had their checksum verified;
  // they are read straight into a pooled buffer, summed as they arrive.
  boost::asio::awaitable<std::expected<std::optional<ByteBuffer>, WireError>> get(std::uint32_t pg,
                                                                                 Uuid blob) const;
  // Connects and sends a Get; the answer is read by the result's receive().
  boost::asio::awaitable<std::expected<PendingGet, WireError>> start_get(std::uint32_t pg, Uuid blob) const;
  boost::asio::awaitable<std::expected<void, WireError>> remove(std::uint32_t pg, Uuid blob,
                                                               std::uint64_t epoch) const;
  boost::asio::awaitable<std::expected<std::vector<BlobEntry>, WireError>> list(std::uint32_t pg) const;

 private:
  std::string address_;
  ClientLimits limits_;
};

}  // namespace quorv::blobwire
