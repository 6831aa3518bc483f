// The blob servers' wire protocol: one request and one response per TCP connection, each a frame
// of a 4-byte big-endian payload length and the payload. Payloads are fixed-width little-endian
// binary: an enumeration is its variant index (u32) and its fields; byte strings, texts and
// sequences carry a u64 count; a UUID is a byte string of exactly 16 bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "blobwire/uuid.h"

namespace quorv::blobwire {

// The largest payload accepted in either direction (64 MiB + 4 KiB), inclusive.
inline constexpr std::uint64_t kMaxFrame = 67'112'960;

struct BlobEntry {
  Uuid blob;
  std::uint64_t len = 0;
  std::uint32_t crc = 0;  // CRC-32C of the blob's bytes
  bool operator==(const BlobEntry&) const = default;
};

// Requests, in wire order (the variant index is the position in `Req`).
namespace req {
struct Put {
  std::uint32_t pg = 0;
  Uuid blob;
  std::span<const std::uint8_t> data;  // borrowed: the caller keeps it alive
  std::uint64_t epoch = 0;
};
struct Get {
  std::uint32_t pg = 0;
  Uuid blob;
};
struct Delete {
  std::uint32_t pg = 0;
  Uuid blob;
  std::uint64_t epoch = 0;
};
// Asks for a blob's length and checksum without its data; the gateway never sends it.
struct Stat {
  std::uint32_t pg = 0;
  Uuid blob;
};
struct List {
  std::uint32_t pg = 0;
};
// Raises a group's epoch floor; the gateway never sends it.
struct Fence {
  std::uint32_t pg = 0;
  std::uint64_t epoch = 0;
};
}  // namespace req

using Req = std::variant<req::Put, req::Get, req::Delete, req::Stat, req::List, req::Fence>;

namespace resp {
struct Stored {
  std::uint32_t crc = 0;
  bool operator==(const Stored&) const = default;
};
struct Found {
  std::vector<std::uint8_t> data;
  std::uint32_t crc = 0;
  bool operator==(const Found&) const = default;
};
struct NotFound {
  bool operator==(const NotFound&) const = default;
};
struct Deleted {
  bool existed = false;
  bool operator==(const Deleted&) const = default;
};
struct StatResult {
  std::optional<std::pair<std::uint64_t, std::uint32_t>> len_crc;
  bool operator==(const StatResult&) const = default;
};
struct Listing {
  std::vector<BlobEntry> entries;
  bool operator==(const Listing&) const = default;
};
struct Epoch {
  std::uint64_t epoch = 0;
  bool operator==(const Epoch&) const = default;
};
struct EpochFenced {
  std::uint64_t floor = 0;
  bool operator==(const EpochFenced&) const = default;
};
struct ServerError {
  std::string message;
  bool operator==(const ServerError&) const = default;
};
}  // namespace resp

using Resp = std::variant<resp::Stored, resp::Found, resp::NotFound, resp::Deleted, resp::StatResult,
                          resp::Listing, resp::Epoch, resp::EpochFenced, resp::ServerError>;

struct WireError {
  enum class Kind { Io, Codec, FrameTooLarge, Server, Unexpected, CrcMismatch, Fenced };

  Kind kind = Kind::Io;
  std::error_code io;    // Io: the cause
  std::string text;      // Codec: the failure; Server: the server's message
  std::uint64_t length = 0;  // FrameTooLarge
  std::uint32_t got = 0;     // CrcMismatch
  std::uint32_t want = 0;    // CrcMismatch
  std::uint64_t current = 0; // Fenced: the group's floor on the server

  static WireError from_io(std::error_code ec) { return {.kind = Kind::Io, .io = ec}; }
  static WireError codec(std::string what) { return {.kind = Kind::Codec, .text = std::move(what)}; }
  static WireError too_large(std::uint64_t n) { return {.kind = Kind::FrameTooLarge, .length = n}; }
  static WireError server(std::string m) { return {.kind = Kind::Server, .text = std::move(m)}; }
  static WireError unexpected() { return {.kind = Kind::Unexpected}; }
  static WireError crc_mismatch(std::uint32_t got, std::uint32_t want) {
    return {.kind = Kind::CrcMismatch, .got = got, .want = want};
  }
  static WireError fenced(std::uint64_t floor) { return {.kind = Kind::Fenced, .current = floor}; }

  // "io: …", "encode/decode: …", "frame too large: N bytes (max 67112960)", "server: …",
  // "unexpected response", "blob crc mismatch: got xxxxxxxx, want xxxxxxxx",
  // "fenced: writer epoch below the PG floor N".
  std::string message() const;
};

// Payload bytes (without the length prefix).
std::vector<std::uint8_t> encode(const Req& request);
std::vector<std::uint8_t> encode(const Resp& response);
std::size_t encoded_size(const Req& request);

// Decodes from the start of `payload`; bytes after a complete message are ignored. Failures are
// Codec errors. A decoded Put borrows its data from `payload`.
std::expected<Req, WireError> decode_req(std::span<const std::uint8_t> payload);
std::expected<Resp, WireError> decode_resp(std::span<const std::uint8_t> payload);

// Little-endian and big-endian helpers for the frame code.
inline void put_u32_be(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline std::uint32_t get_u32_be(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline void put_le(std::uint8_t* p, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint64_t get_le(const std::uint8_t* p, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace quorv::blobwire
