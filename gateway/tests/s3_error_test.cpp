/*
 * Pins the answers given when a request fails, above all when an object write cannot be recorded.
 * s3_error builds the XML document, write_failure turns an index error into a display text plus a
 * typed fault, and write_fault maps that to a response, a log event and, for a stopped index, a
 * process exit scheduled through IndexExit. Apart from the death test, the tests hand IndexExit a
 * callback that merely counts, records or ignores the request, so the test process survives. The
 * death test lets a child process really exit.
 */
#include "frame/errors.h"

#include "base/log.h"
#include "ruvel/error.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

namespace quorv::gw {
namespace {

constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

TEST(S3Error, DocumentByteForByte) {
  const Response r = s3_error(404, "NoSuchBucket", "the specified bucket does not exist");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, std::string(kDecl) +
                        "<Error><Code>NoSuchBucket</Code><Message>the specified bucket does not exist</Message></Error>");
  // The size is asserted first because the next line indexes the list.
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
  // Input is treated as raw text, so an existing &amp; is escaped again, while UTF-8 and control
  // bytes pass through. Quotes and apostrophes are escaped here, unlike in the message of
  // s3_error.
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
  // The message is the text expected inside the XML, so it is written already escaped.
  std::string code, message;
  // When set, retry-after and cache-control join content-type, making three headers instead of
  // one.
  bool retry_headers;
  std::string log_message;
};

TEST(S3Error, WriteFaultAnswers) {
  // The leader's address appears in the failure but not in the expected answer, which is the same
  // whether or not the leader is known. An empty fault is a plain failure: its display text
  // follows the caller's prefix, as in "failed to record object: write did not commit within 10s".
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
    // A fresh capture for each case keeps the check for exactly one event from counting those of
    // earlier cases.
    log::Capture cap;
    int spawned = 0;
    IndexExit exit([&](std::chrono::milliseconds, std::function<void()>) { ++spawned; });
    // The value "0" turns the exit off, so even the shutdown case must leave spawned at zero.
    const Env env(std::map<std::string, std::string, std::less<>>{{"QUORV_S3_EXIT_ON_INDEX_FAILURE", "0"}});
    const Response r = write_fault(c.failure, "failed to record object", env, exit);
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
    EXPECT_EQ(spawned, 0) << c.name;
    const auto events = cap.find(c.log_message);
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].field("what"), "failed to record object");
  }
  log::Capture cap;
  IndexExit exit([](std::chrono::milliseconds, std::function<void()>) {});
  // A fault with no known leader still logs both leader fields, with "none" as their value.
  write_fault({"not leader", IndexNotLeader{}}, "x", Env(std::map<std::string, std::string, std::less<>>{}), exit);
  const auto warn = cap.find("object index write landed on a non-leader replica \xE2\x80\x94 answering SlowDown");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("leader"), "none");
  EXPECT_EQ(warn[0].field("leader_addr"), "none");
}

TEST(S3Error, IndexErrorsKeepTheirKind) {
  using ruvel::RuvelError;
  const WriteFailure nl = write_failure(RuvelError::NotLeader{2, "127.0.0.1:7000"});
  EXPECT_EQ(nl.display, "not leader (leader at 127.0.0.1:7000)");
  // The assertion must come before std::get, which throws when the variant holds another
  // alternative.
  ASSERT_TRUE(std::holds_alternative<IndexNotLeader>(nl.index_fault));
  EXPECT_EQ(std::get<IndexNotLeader>(nl.index_fault).leader, 2u);

  const WriteFailure sd = write_failure(RuvelError::Shutdown{"raft stopped"});
  EXPECT_EQ(sd.display, "shutdown: raft stopped");
  ASSERT_TRUE(std::holds_alternative<IndexShutdown>(sd.index_fault));
  EXPECT_EQ(std::get<IndexShutdown>(sd.index_fault).description, "raft stopped");

  // A time-out is a plain failure: 500 InternalError, never 503.
  IndexExit exit([](std::chrono::milliseconds, std::function<void()>) {});
  const Response r = write_fault(write_failure(RuvelError::Timeout{"write did not commit within 10s"}), "w",
                                 Env(std::map<std::string, std::string, std::less<>>{}), exit);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("<Code>InternalError</Code>"), std::string::npos);
}

TEST(S3Error, ExitIsScheduledOnceUnlessDisabled) {
  using Vars = std::map<std::string, std::string, std::less<>>;
  const WriteFailure shutdown{"shutdown: stopped", IndexShutdown{"stopped"}};
  // Only the exact text "0" disables the exit; unset, empty, "false" and "00" all leave it on.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"0", false}, {"1", true}, {"", true}, {"false", true}, {"00", true}};
  for (const auto& [value, exits] : cases) {
    std::vector<std::chrono::milliseconds> delays;
    IndexExit exit([&](std::chrono::milliseconds d, std::function<void()>) { delays.push_back(d); });
    const Env env(value ? Vars{{"QUORV_S3_EXIT_ON_INDEX_FAILURE", *value}} : Vars{});
    // Both faults share one IndexExit and both answer 500, yet only the first may schedule an
    // exit, so delays ends with one entry rather than two.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(write_fault(shutdown, "w", env, exit).status, 500);
    EXPECT_EQ(delays.size(), exits ? 1u : 0u) << value.value_or("unset");
    if (exits) {
      EXPECT_EQ(delays[0], std::chrono::milliseconds(2000));
    }
  }
  // The variable is read at each fault: disabled first, enabled later still arms it.
  int spawned = 0;
  IndexExit exit([&](std::chrono::milliseconds, std::function<void()>) { ++spawned; });
  // A disabled fault must not use up the single exit, so the count goes from 0 here to 1 after the
  // next call.
  write_fault(shutdown, "w", Env(Vars{{"QUORV_S3_EXIT_ON_INDEX_FAILURE", "0"}}), exit);
  EXPECT_EQ(spawned, 0);
  write_fault(shutdown, "w", Env(Vars{}), exit);
  EXPECT_EQ(spawned, 1);
}

// The real process exit, in a child: status 70 about two seconds after the first fault.
TEST(S3ErrorDeathTest, IndexFailureEndsTheProcessWith70) {
  // This style runs the test binary afresh for the child instead of only forking, which avoids
  // inheriting a state left by other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child faults at about 0 s and 1 s and would leave by itself with code 0 at about 5 s. An
  // exit armed by the first fault ends it with 70 at about 2 s, before that.
  const auto child = [](const char* exit_setting) {
    ::dup2(2, 1);  // events go to stdout; death tests read stderr
    log::init_from_env();
    // The setting goes into the real environment before the first fault, because the calls below
    // pass no Env of their own.
    if (exit_setting) {
      setenv("QUORV_S3_EXIT_ON_INDEX_FAILURE", exit_setting, 1);
    } else {
      unsetenv("QUORV_S3_EXIT_ON_INDEX_FAILURE");
    }
    const WriteFailure shutdown{"shutdown: stopped", IndexShutdown{"stopped"}};
    const Response r = write_fault(shutdown, "failed to record object");
    // Code 3 keeps a wrong response apart from both expected endings, 70 and 0.
    if (r.status != 500) std::_Exit(3);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    write_fault(shutdown, "failed to record object");  // a second fault schedules nothing more
    std::this_thread::sleep_for(std::chrono::seconds(4));
    std::_Exit(0);
  };
  const auto start = std::chrono::steady_clock::now();
  // A null setting removes the variable, which leaves the exit enabled; the pattern must also
  // match what the child wrote to stderr.
  EXPECT_EXIT(child(nullptr), testing::ExitedWithCode(70),
              "exiting so the supervisor restarts the gateway with a working object index");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // No upper bound on the wall clock: re-running the test binary for the death test is slow on a
  // loaded machine. Exiting with 70 before the child's own exit at 5 s bounds the delay already.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1900));

  // With the exit disabled, the child outlives both faults and reaches its own exit with code 0;
  // the empty pattern accepts whatever it printed.
  EXPECT_EXIT(child("0"), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorv::gw
