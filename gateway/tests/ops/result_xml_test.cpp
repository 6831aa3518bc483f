/*
 * Checks the XML builder's whole output: the root gets the namespace, element text goes in as
 * already escaped, and the ETag helper escapes its value and adds the quotes.
 */
#include "ops/result_xml.h"

#include <gtest/gtest.h>

namespace quorv::gw {
namespace {

TEST(ResultXml, DocumentShape) {
  ResultXml doc("Root");
  doc.open("A");
  doc.element("B", "x&amp;y");
  doc.close("A");
  doc.etag_element("ETag", "ab\"c");
  doc.element("Empty", "");
  const Response r = xml_ok(doc.finish());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/xml");
  EXPECT_EQ(r.body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Root xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><A><B>x&amp;y</B></A>"
            "<ETag>&quot;ab&quot;c&quot;</ETag><Empty></Empty></Root>");
}

}  // namespace
}  // namespace quorv::gw
