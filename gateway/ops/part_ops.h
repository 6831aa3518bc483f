// UploadPart, and the steps it shares with UploadPartCopy: the part number and upload checks and
// the recording of the part row.
#pragma once

#include "blob/stripe_writer.h"
#include "gateway/route/app_state.h"
#include "gateway/http/request.h"
#include "gateway/ops/dispatch.h"
#include "ops/write_frame.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace quorv::gw {

struct PartSlot {
  std::string upload_id;
  std::int64_t part_number = 0;
};

// The part number (1..10000) and an upload of the frame's bucket and key; else the answer.
std::expected<PartSlot, Response> part_slot(const AppState& state, const WriteFrame& frame, const QueryMap& query);

// Writes the part row for the stored data and settles its registration. Returns the answer on
// failure ("failed to record part").
Task<std::optional<Response>> record_part(const AppState& state, const PartSlot& slot, StripedData& stored);

Task<Response> upload_part(std::shared_ptr<const AppState> state, Request& req, const RequestView& view);

}  // namespace quorv::gw
