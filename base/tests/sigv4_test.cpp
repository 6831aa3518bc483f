/*
 * Follows one request through the signing steps: the scope and the canonical text go into the
 * string to sign, which the derived key then signs. Each step is compared with a fixed result, so
 * a mismatch shows at the step that caused it.
 */
#include "base/sigv4.h"

#include <gtest/gtest.h>

namespace quorv::sigv4 {
namespace {

// The key-derivation example and the GET Object example of the protocol's documentation.
TEST(SigV4Core, PublishedExamples) {
  // This secret has a + where the one further down has a /, so the two must not be merged into one
  // constant.
  EXPECT_EQ(hex_lower(signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");

  const std::string scope = credential_scope("20130524", "us-east-1", "s3");
  EXPECT_EQ(scope, "20130524/us-east-1/s3/aws4_request");
  // The empty line after the path is the empty query string; the last line is the hash of an empty
  // body, the same digest as sha256_hex("") gives.
  const std::string_view canonical =
      "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
      "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
      "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string sts = string_to_sign(canonical, "20130524T000000Z", scope);
  EXPECT_EQ(sts,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  // Date, region and service must be those of the scope above, or the signature differs.
  const Sha256Digest key = signing_key("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "20130524", "us-east-1", "s3");
  EXPECT_EQ(hmac_hex(key, sts), "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(hex_lower(hmac(key, sts)), hmac_hex(key, sts));
}

TEST(SigV4Core, Sha256HexOfEmptyAndNonEmpty) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quorv::sigv4
