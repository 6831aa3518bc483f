// DeleteObjects (batch delete) without the I/O: the keys and the quiet flag of the request body,
// and the DeleteResult document.
#pragma once

#include "gateway/http/response.h"
#include "ops/result_xml.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::gw {

// Walks the keys of a request body one at a time, so a large body never becomes a second,
// larger list in memory. The body is not parsed as XML: each text between "<Key>" and the next
// "</Key>" is one key, wherever it stands. A key is repaired as UTF-8 (invalid sequences become
// U+FFFD), trimmed of white space and unescaped for the five predefined entities only ("&amp;"
// last, so "&amp;lt;" gives "&lt;"); character references stay as written. Empty keys are kept.
class DeleteKeyReader {
 public:
  explicit DeleteKeyReader(std::string_view body) : body_(body) {}
  // The next key in document order; none at the end.
  std::optional<std::string> next();

 private:
  std::string_view body_;
  std::size_t pos_ = 0;
};

// Every key of the body, in document order, duplicates kept.
std::vector<std::string> parse_delete_keys(std::string_view body);

// True when the body holds "<Quiet>true</Quiet>" or "<Quiet>TRUE</Quiet>" anywhere.
bool quiet_requested(std::string_view body);

// The DeleteResult document, one entry per key in the order the keys are handled.
class DeleteResultWriter {
 public:
  explicit DeleteResultWriter(bool quiet);
  // A key that is gone (or never existed); no entry in quiet mode.
  void deleted(std::string_view key);
  // A key that could not be deleted: logs ERROR "batch delete of a key failed" with `error` and
  // the key, and adds an InternalError entry, also in quiet mode.
  void failed(std::string_view key, std::string_view error);
  // 200 with the document, whatever the entries say.
  Response finish() &&;

 private:
  bool quiet_;
  ResultXml doc_;
};

// 400 InvalidRequest "could not determine bucket".
Response batch_delete_without_bucket();

}  // namespace quorv::gw
