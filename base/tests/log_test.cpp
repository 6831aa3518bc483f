/*
 * Checks the text format_event builds, the verdict enabled gives under a spec, and the events a
 * Capture records. The filter is shared state that set_filter replaces as a whole, so the tests
 * that change it end by setting the empty spec again.
 */
#include "base/log.h"

#include <gtest/gtest.h>

namespace quorv::log {
namespace {

TEST(Log, FormatsFieldsAndQuotesWhereNeeded) {
  // A value is quoted when it is empty or holds a space, a quote or a newline, the last two
  // escaped; 4 and false stay bare.
  EXPECT_EQ(format_event(Level::warn, "quorv_s3::placement", "refresh failed",
                         {{"error", "timed out"}, {"groups", 4}, {"ok", false}, {"empty", ""},
                          {"q", "a\"b\nc"}}),
            "WARN quorv_s3::placement: refresh failed error=\"timed out\" groups=4 ok=false "
            "empty=\"\" q=\"a\\\"b\\nc\"");
}

TEST(Log, FilterMatchesTargetPrefixesAtPathBoundaries) {
  struct Case {
    std::string_view spec;
    Level level;
    std::string_view target;
    bool want;
  };
  // The longer matching prefix wins: ruvel::raft=trace beats ruvel=error for
  // ruvel::raft::log_store. A prefix must end at a path boundary, so ruvelx falls back to warn and
  // its debug is off.
  const Case cases[] = {
      {"", Level::info, "quorv_s3::handlers", true},
      {"", Level::debug, "quorv_s3::handlers", false},
      {"debug", Level::debug, "anything", true},
      {"warn,ruvel=debug", Level::debug, "ruvel::raft::log_store", true},
      {"warn,ruvel=debug", Level::info, "quorv_s3::handlers", false},
      {"warn,ruvel=debug", Level::debug, "ruvelx", false},
      {"ruvel=error,ruvel::raft=trace", Level::trace, "ruvel::raft::log_store", true},
      {"ruvel=error,ruvel::raft=trace", Level::warn, "ruvel::store", false},
      {"bogus,x=alsobogus", Level::info, "x", true},
  };
  for (const Case& c : cases) {
    set_filter(c.spec);
    EXPECT_EQ(enabled(c.level, c.target), c.want) << c.spec << " " << c.target;
  }
  set_filter("");
}

TEST(Log, CaptureSeesEveryLevelWithFields) {
  // At error the filter would turn the debug event below away; the capture has to see it all the
  // same.
  set_filter("error");
  Capture capture;
  debug("ruvel::raft::log_store", "purged", {{"upto", 42}});
  auto events = capture.find("purged");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::debug);
  EXPECT_EQ(events[0].target, "ruvel::raft::log_store");
  EXPECT_EQ(events[0].field("upto"), "42");
  EXPECT_EQ(events[0].field("missing"), std::nullopt);
  set_filter("");
}

}  // namespace
}  // namespace quorv::log
