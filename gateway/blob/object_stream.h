// The body of a GET: the bytes of one span of a stored object, fetched blob by blob from the blob
// servers and written to the client as it takes them. Only the blobs the span touches are read,
// and two blobs at most are held (the one going out and the next), whatever the object's size.
#pragma once

#include "gateway/blob/blobs.h"
#include "gateway/blob/manifest.h"
#include "base/memory_budget.h"
#include "gateway/http/request.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace quorv::gw {

// A piece handed out by BodySource::next() is a copy of at most this many bytes: a piece may wait
// on its client with no way to give its room back. send_to writes from the blob itself.
inline constexpr std::size_t kStreamPieceBytes = 64 * 1024;

// Texts that end a streamed body early (the client sees a response cut short).
inline constexpr std::string_view kObjectDataMissing = "object data is missing";
inline constexpr std::string_view kObjectDataUnreadable = "failed to read object data";
inline constexpr std::string_view kObjectDataNoRoom = "no memory for the object's data within the wait";

// The budget had no room for the first blob within its wait: nothing has been answered yet.
struct StreamBusy {};

// Starts the task that reads [start, end] (inclusive; 0 and 0 for an empty object, which reads
// nothing) of the object of `size` bytes stored as `manifest` and returns the body at once. A missing or unreadable blob fails the body
// after the pieces before it went out, so the client sees an answer cut short. Dropping the body
// ends the task at once, whatever it waits on, and releases every blob connection and buffer it
// held. Must be awaited inside the Asio runtime.
//
// Blob reads follow what the client takes: the blob after the current one is read, ahead or not,
// only once the client's TCP has acknowledged a real part of the current one (half of it, at most
// a MiB), or, once it has taken a blob's worth, everything before the current one. So a client
// that never reads costs one blob, and one that stops after its first MiB two.
//
// With a budget, each blob takes its room there before it is read, and gives it back once the
// client has taken its last byte: a stream holds one blob, and reads the next one ahead only with
// room to spare while nobody waits for it. Room for the first blob is taken before this returns
// (StreamBusy without it, or once `client_gone` completes); a later blob without room within the
// wait fails the body. A client that takes nothing for a while gives the room back when others
// wait for it; its blob is read again only once the client has taken everything it was sent, and
// that read ends once `client_gone` completes. The body is written through send_to on the strand
// this was called on. Its room counts against the share of `client` (Request::client;
// empty: none).
Task<std::expected<std::shared_ptr<BodySource>, StreamBusy>> stream_object(
    std::shared_ptr<const Blobs> blobs, std::vector<BlobRef> manifest, std::uint64_t size, std::uint64_t start,
    std::uint64_t end, std::shared_ptr<MemoryBudget> budget = nullptr, std::function<Task<void>()> client_gone = {},
    std::string client = {});

}  // namespace quorv::gw
