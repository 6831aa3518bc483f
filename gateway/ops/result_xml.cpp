/*
 * Appends an XML document to one string. The constructor writes the declaration and opens the
 * root, the element calls add content, and finish closes the root and gives the string away.
 * Nesting is not tracked, so callers must pair open and close themselves.
 */
#include "ops/result_xml.h"

#include "s3/errors.h"

namespace quorv::gw {

ResultXml::ResultXml(std::string_view root) : root_(root) {
  out_.reserve(512);
  out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<";
  out_ += root_;
  out_ += " xmlns=\"";
  out_ += kS3Namespace;
  out_ += "\">";
}

// std::string::reserve takes a total capacity, so the length already written is added.
void ResultXml::reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }

void ResultXml::open(std::string_view name) {
  out_ += '<';
  out_ += name;
  out_ += '>';
}

void ResultXml::close(std::string_view name) {
  out_ += "</";
  out_ += name;
  out_ += '>';
}

void ResultXml::element(std::string_view name, std::string_view text) {
  open(name);
  out_ += text;
  close(name);
}

void ResultXml::etag_element(std::string_view name, std::string_view etag) {
  open(name);
  out_ += "&quot;";
  out_ += xml_escape(etag);
  out_ += "&quot;";
  close(name);
}

std::string ResultXml::finish() {
  close(root_);
  // Moves the buffer out, which leaves this object without its document.
  return std::move(out_);
}

Response xml_ok(std::string document) {
  Response r;
  r.status = 200;
  r.headers.emplace_back("content-type", "application/xml");
  r.body = std::move(document);
  return r;
}

}  // namespace quorv::gw
