/*
 * Builds the XML answers for copies and for starting and completing a multipart upload. Each
 * function fills a ResultXml in a fixed element order and hands the finished text to xml_ok, so
 * all of them answer 200.
 */
#include "ops/result_documents.h"

#include "s3/errors.h"
#include "s3/time_forms.h"
#include "ops/result_xml.h"

#include <string>

namespace quorv::gw {
namespace {

// Both copy answers share this body and differ only in the root name and in which time the caller
// passes.
Response copy_result(std::string_view root, std::int64_t ns, std::string_view etag) {
  ResultXml doc(root);
  doc.element("LastModified", s3_timestamp(ns));
  doc.etag_element("ETag", etag);
  return xml_ok(doc.finish());
}

}  // namespace

Response copy_object_result(std::int64_t created_at_ns, std::string_view etag) {
  return copy_result("CopyObjectResult", created_at_ns, etag);
}

Response copy_part_result(std::int64_t now_ns, std::string_view etag) {
  return copy_result("CopyPartResult", now_ns, etag);
}

Response initiate_upload_result(std::string_view bucket, std::string_view key, std::string_view upload_id) {
  ResultXml doc("InitiateMultipartUploadResult");
  doc.element("Bucket", xml_escape(bucket));
  doc.element("Key", xml_escape(key));
  doc.element("UploadId", xml_escape(upload_id));
  return xml_ok(doc.finish());
}

Response complete_upload_result(std::string_view bucket, std::string_view key, std::string_view multipart_etag) {
  std::string location = "/";
  location += bucket;
  location += '/';
  location += key;
  ResultXml doc("CompleteMultipartUploadResult");
  // The joined path is escaped as a whole, so a key "a&b" in bucket "x" reads "/x/a&amp;b".
  doc.element("Location", xml_escape(location));
  doc.element("Bucket", xml_escape(bucket));
  doc.element("Key", xml_escape(key));
  // Written through element with the quotes already as entities, because etag_element would escape
  // the ETag.
  doc.element("ETag", "&quot;" + std::string(multipart_etag) + "&quot;");
  return xml_ok(doc.finish());
}

}  // namespace quorv::gw
