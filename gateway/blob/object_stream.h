// The body of a GET: the bytes of one span of a stored object, fetched blob by blob from the blob
// servers and handed to the connection as they arrive. Only the blobs the span touches are read;
// at most four pieces wait for the client, so memory per request stays at one blob being read plus
// that queue, whatever the object's size.
#pragma once

#include "gateway/blob/blobs.h"
#include "gateway/blob/manifest.h"
#include "base/memory_budget.h"
#include "gateway/http/request.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

namespace quorv::gw {

inline constexpr std::size_t kStreamQueueChunks = 4;
// A queued piece is at most this long (a contiguous piece of one blob): a whole stripe fits the
// queue, so the next blob is fetched while the connection writes out this one.
inline constexpr std::size_t kStreamChunkBytes = 4 << 20;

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
// With a budget, each blob takes its room there before it is read, and gives it back once the
// connection has written out its last piece. Room for the first blob is taken before this
// returns (StreamBusy without it); a later blob without room within the wait fails the body.
Task<std::expected<std::shared_ptr<BodySource>, StreamBusy>> stream_object(
    std::shared_ptr<const Blobs> blobs, std::vector<BlobRef> manifest, std::uint64_t size, std::uint64_t start,
    std::uint64_t end, std::shared_ptr<MemoryBudget> budget = nullptr);

}  // namespace quorv::gw
