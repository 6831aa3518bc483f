// Server-side copies: CopyObject (a whole object under new blob ids) and UploadPartCopy (a byte
// range of an object as one part), both reading the source blob by blob.
#pragma once

#include "gateway/app_state.h"
#include "gateway/blob_striper.h"
#include "gateway/copy_source.h"
#include "gateway/http.h"

#include <memory>
#include <span>
#include <string>

namespace quorv::gw {

Task<Response> copy_object(std::shared_ptr<const AppState> state, Request& req);
Task<Response> upload_part_copy(std::shared_ptr<const AppState> state, Request& req);

struct RangeCopyError {
  enum class Kind { SourceRead, Store } kind;
  std::string message;  // SourceRead: the read error, or "source blob missing"
  BlobsError store;     // Store: the blob store's error
};

// Feeds the bytes `range` of the object with this manifest into `striper`. Only blobs that
// overlap the range are read, one at a time, and no more than one is held at once.
Task<std::expected<void, RangeCopyError>> copy_range(const Blobs& blobs, std::span<const BlobRef> manifest,
                                                     ByteRange range, BlobStriper& striper);

}  // namespace quorv::gw
