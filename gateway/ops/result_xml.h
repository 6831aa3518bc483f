// S3 result documents: the XML declaration, one line feed, then the root element in the S3
// namespace, with no white space between elements. Texts are placed as given: callers escape
// (xml_escape) or encode them first, since some elements hold percent-encoded text instead.
#pragma once

#include "gateway/http/response.h"

#include <string>
#include <string_view>

namespace quorv::gw {

inline constexpr std::string_view kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

class ResultXml {
 public:
  explicit ResultXml(std::string_view root);

  // Room for `bytes` more, so that a large document is not copied as it grows.
  void reserve(std::size_t bytes);
  void open(std::string_view name);
  void close(std::string_view name);
  // <name>text</name>, text written unchanged.
  void element(std::string_view name, std::string_view text);
  // <name>&quot;etag&quot;</name> with the ETag escaped.
  void etag_element(std::string_view name, std::string_view etag);

  // The document with the root closed. Call once.
  std::string finish();

 private:
  std::string root_;
  std::string out_;
};

// 200 with "content-type" "application/xml" and the document.
Response xml_ok(std::string document);

}  // namespace quorv::gw
