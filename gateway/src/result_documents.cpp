/*
 * Builds the XML answers for copies and multipart uploads. A document is opened with
 * xml_document_start, gets its fields and closing tag from the function that builds it, and goes
 * through xml_answer, which wraps it in a 200 response.
 */
#include "gateway/result_documents.h"

#include "gateway/s3_error.h"
#include "gateway/s3_time.h"

namespace quorv::gw {
namespace {

// LastModified then the ETag between two &quot; entities.
Response copy_result(std::string_view root, std::int64_t ns, std::string_view etag) {
  std::string body = xml_document_start(root);
  body += "<LastModified>";
  body += s3_timestamp(ns);
  body += "</LastModified><ETag>&quot;";
  // The escape covers only the etag text; the quotes around it are already written as entities.
  body += xml_escape(etag);
  body += "&quot;</ETag></";
  body += root;
  body += '>';
  return xml_answer(std::move(body));
}

}  // namespace

// Leaves the root element open: the caller must append the closing tag with the same name. The
// root is written unescaped, so it has to be a valid element name.
std::string xml_document_start(std::string_view root) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<";
  out += root;
  out += " xmlns=\"";
  out += kS3Namespace;
  out += "\">";
  return out;
}

Response xml_answer(std::string body) {
  Response r;
  r.status = 200;
  r.headers.emplace_back("content-type", "application/xml");
  r.body = std::move(body);
  return r;
}

Response copy_object_result(std::int64_t created_at_ns, std::string_view etag) {
  return copy_result("CopyObjectResult", created_at_ns, etag);
}

Response copy_part_result(std::int64_t now_ns, std::string_view etag) {
  return copy_result("CopyPartResult", now_ns, etag);
}

Response initiate_upload_result(std::string_view bucket, std::string_view key, std::string_view upload_id) {
  std::string body = xml_document_start("InitiateMultipartUploadResult");
  // Keys may contain markup characters; unescaped, a key such as a&b would break the document.
  body += "<Bucket>" + xml_escape(bucket) + "</Bucket><Key>" + xml_escape(key) + "</Key><UploadId>" +
          xml_escape(upload_id) + "</UploadId></InitiateMultipartUploadResult>";
  return xml_answer(std::move(body));
}

Response complete_upload_result(std::string_view bucket, std::string_view key, std::string_view multipart_etag) {
  // The location is a path without a host: bucket b and key x/y give /b/x/y.
  std::string location = "/";
  location += bucket;
  location += '/';
  location += key;
  std::string body = xml_document_start("CompleteMultipartUploadResult");
  body += "<Location>" + xml_escape(location) + "</Location><Bucket>" + xml_escape(bucket) + "</Bucket><Key>" +
          xml_escape(key) + "</Key><ETag>&quot;";
  body += multipart_etag;
  body += "&quot;</ETag></CompleteMultipartUploadResult>";
  return xml_answer(std::move(body));
}

}  // namespace quorv::gw
