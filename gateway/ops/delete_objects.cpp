/*
 * Finds the keys of a batch delete by plain text search and builds the result document as the keys
 * are handled. DeleteKeyReader holds a view and a position that moves only forward, so the body
 * must outlive it and a second pass needs a new reader. DeleteResultWriter is told the outcome of
 * each key and is used up by finish.
 */
#include "ops/delete_objects.h"

#include "base/encoding.h"
#include "base/log.h"
#include "s3/errors.h"

namespace quorv::gw {
namespace {

constexpr std::string_view kTarget = "quorv_s3::handlers";

// The search goes on in the old text, so what was just put in is not matched again within the same
// call. `from` must not be empty, or the position would never advance. Text without a match is
// left as it is, with no allocation.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  std::size_t hit = text.find(from);
  if (hit == std::string::npos) return;
  out.reserve(text.size());
  while (hit != std::string::npos) {
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
    hit = text.find(from, pos);
  }
  out.append(text, pos);
  text = std::move(out);
}

}  // namespace

std::optional<std::string> DeleteKeyReader::next() {
  static constexpr std::string_view open = "<Key>";
  static constexpr std::string_view close = "</Key>";
  // The tags are ASCII and UTF-8 resynchronises at every ASCII byte, so the raw body can be
  // searched and each key repaired on its own, with the result of repairing the whole body first.
  const std::size_t start = body_.find(open, pos_);
  if (start == std::string_view::npos) {
    pos_ = body_.size();
    return std::nullopt;
  }
  const std::size_t text = start + open.size();
  const std::size_t end = body_.find(close, text);
  if (end == std::string_view::npos) {
    // An opening tag that is never closed ends the walk and its text is not returned as a key. The
    // position moves to the end, so further calls find nothing either.
    pos_ = body_.size();
    return std::nullopt;
  }
  pos_ = end + close.size();
  const std::string repaired = utf8_lossy(body_.substr(text, end - text));
  std::string key(trim(repaired));
  replace_all(key, "&lt;", "<");
  replace_all(key, "&gt;", ">");
  replace_all(key, "&quot;", "\"");
  replace_all(key, "&apos;", "'");
  replace_all(key, "&amp;", "&");
  return key;
}

std::vector<std::string> parse_delete_keys(std::string_view body) {
  std::vector<std::string> keys;
  DeleteKeyReader reader(body);
  while (auto key = reader.next()) keys.push_back(std::move(*key));
  return keys;
}

bool quiet_requested(std::string_view body) {
  return body.find("<Quiet>true</Quiet>") != std::string_view::npos ||
         body.find("<Quiet>TRUE</Quiet>") != std::string_view::npos;
}

DeleteResultWriter::DeleteResultWriter(bool quiet) : quiet_(quiet), doc_("DeleteResult") {}

void DeleteResultWriter::deleted(std::string_view key) {
  if (quiet_) return;
  doc_.open("Deleted");
  // The reader unescaped the key, so it is escaped again here: "a&amp;b" in the request is handled
  // as "a&b" and written back as "a&amp;b".
  doc_.element("Key", xml_escape(key));
  doc_.close("Deleted");
}

void DeleteResultWriter::failed(std::string_view key, std::string_view error) {
  log::error(kTarget, "batch delete of a key failed", {{"error", error}, {"key", key}});
  doc_.open("Error");
  doc_.element("Key", xml_escape(key));
  doc_.element("Code", "InternalError");
  doc_.element("Message", "failed to delete");
  doc_.close("Error");
}

Response DeleteResultWriter::finish() && { return xml_ok(doc_.finish()); }

Response batch_delete_without_bucket() {
  return s3_error(400, "InvalidRequest", "could not determine bucket");
}

}  // namespace quorv::gw
