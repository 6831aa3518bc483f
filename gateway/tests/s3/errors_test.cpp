#include "s3/errors.h"

#include "base/log.h"
#include "ruvel/error.h"

#include <gtest/gtest.h>

namespace quorv::gw {
namespace {

constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

TEST(S3Error, DocumentByteForByte) {
  const Response r = s3_error(404, "NoSuchBucket", "the specified bucket does not exist");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, std::string(kDecl) +
                        "<Error><Code>NoSuchBucket</Code><Message>the specified bucket does not exist</Message></Error>");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"content-type", "application/xml"}));

  // Client-chosen text cannot open markup; fixed texts (apostrophes, quotes) stay as they are.
  EXPECT_EQ(s3_error(403, "AccessDenied", "missing signed header: <x>&y").body,
            std::string(kDecl) +
                "<Error><Code>AccessDenied</Code><Message>missing signed header: &lt;x&gt;&amp;y</Message></Error>");
  EXPECT_EQ(s3_error(503, "SlowDown", "cannot verify the access key right now; retry \"now\"'s").body,
            std::string(kDecl) +
                "<Error><Code>SlowDown</Code><Message>cannot verify the access key right now; retry \"now\"'s"
                "</Message></Error>");
}

TEST(S3Error, XmlEscape) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
      {"&amp;", "&amp;amp;"},
      {"caf\xC3\xA9\x01\t", "caf\xC3\xA9\x01\t"},
      {"", ""}};
  for (auto [in, want] : cases) EXPECT_EQ(xml_escape(in), want);
}

struct FaultCase {
  std::string name;
  WriteFailure failure;
  std::uint16_t status;
  std::string code, message;
  bool retry_headers;
  std::string log_message;
};

TEST(S3Error, WriteFaultAnswers) {
  const std::vector<FaultCase> cases = {
      {"not leader", {"not leader (leader at 127.0.0.1:7000)", IndexNotLeader{2, "127.0.0.1:7000"}}, 503, "SlowDown",
       "failed to record object: this gateway's object index is not currently the leader; retry", true,
       "object index write landed on a non-leader replica \xE2\x80\x94 answering SlowDown"},
      {"not leader, leader unknown", {"not leader", IndexNotLeader{}}, 503, "SlowDown",
       "failed to record object: this gateway's object index is not currently the leader; retry", true,
       "object index write landed on a non-leader replica \xE2\x80\x94 answering SlowDown"},
      {"shutdown", {"shutdown: raft stopped", IndexShutdown{"raft stopped"}}, 500, "IndexUnavailable",
       "failed to record object: the object index has stopped accepting writes (raft stopped); the gateway must be "
       "restarted",
       false, "object index is out of service \xE2\x80\x94 the gateway must be restarted"},
      {"timeout", {"write did not commit within 10s", {}}, 500, "InternalError",
       "failed to record object: write did not commit within 10s", false, "write failed"},
      {"blob quorum", {"quorum not reached: 1 of 3 <replicas>", {}}, 500, "InternalError",
       "failed to record object: quorum not reached: 1 of 3 &lt;replicas&gt;", false, "write failed"},
  };
  for (const FaultCase& c : cases) {
    log::Capture cap;
    int hooked = 0;
    const Response r = write_fault(c.failure, "failed to record object", [&] { ++hooked; });
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, std::string(kDecl) + "<Error><Code>" + c.code + "</Code><Message>" + c.message +
                          "</Message></Error>")
        << c.name;
    EXPECT_EQ(r.header("content-type"), "application/xml") << c.name;
    EXPECT_EQ(r.headers.size(), c.retry_headers ? 3u : 1u) << c.name;
    if (c.retry_headers) {
      EXPECT_EQ(r.header("retry-after"), "1");
      EXPECT_EQ(r.header("cache-control"), "no-store");
    }
    EXPECT_EQ(hooked, std::holds_alternative<IndexShutdown>(c.failure.index_fault) ? 1 : 0) << c.name;
    const auto events = cap.find(c.log_message);
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].field("what"), "failed to record object");
  }
  log::Capture cap;
  write_fault({"not leader", IndexNotLeader{}}, "x", IndexFailureHook{});
  const auto warn = cap.find("object index write landed on a non-leader replica \xE2\x80\x94 answering SlowDown");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("leader"), "none");
  EXPECT_EQ(warn[0].field("leader_addr"), "none");
}

TEST(S3Error, IndexErrorsKeepTheirKind) {
  using ruvel::RuvelError;
  const WriteFailure nl = write_failure(RuvelError::NotLeader{2, "127.0.0.1:7000"});
  EXPECT_EQ(nl.display, "not leader (leader at 127.0.0.1:7000)");
  ASSERT_TRUE(std::holds_alternative<IndexNotLeader>(nl.index_fault));
  EXPECT_EQ(std::get<IndexNotLeader>(nl.index_fault).leader, 2u);

  const WriteFailure sd = write_failure(RuvelError::Shutdown{"raft stopped"});
  EXPECT_EQ(sd.display, "shutdown: raft stopped");
  ASSERT_TRUE(std::holds_alternative<IndexShutdown>(sd.index_fault));
  EXPECT_EQ(std::get<IndexShutdown>(sd.index_fault).description, "raft stopped");

  // A time-out is a plain failure: 500 InternalError, never 503, and the index stays in service.
  int hooked = 0;
  const Response r = write_fault(write_failure(RuvelError::Timeout{"write did not commit within 10s"}), "w",
                                 [&] { ++hooked; });
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(hooked, 0);
  EXPECT_NE(r.body.find("<Code>InternalError</Code>"), std::string::npos);
}

// Writes without a hook of their own reach the process's installed one, and only that.
TEST(S3Error, WriteFaultCallsTheInstalledHook) {
  const WriteFailure shutdown{"shutdown: stopped", IndexShutdown{"stopped"}};
  EXPECT_EQ(write_fault(shutdown, "w").status, 500);  // none installed: nothing more happens
  int hooked = 0;
  set_index_failure_hook([&] { ++hooked; });
  EXPECT_EQ(write_fault(shutdown, "w").status, 500);
  EXPECT_EQ(write_fault({"not leader", IndexNotLeader{}}, "w").status, 503);
  EXPECT_EQ(hooked, 1);
  set_index_failure_hook({});
  write_fault(shutdown, "w");
  EXPECT_EQ(hooked, 1);
}

}  // namespace
}  // namespace quorv::gw
