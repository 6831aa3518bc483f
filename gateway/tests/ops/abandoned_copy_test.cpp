// Copies over the wire: one whose client goes away stops in the wait under way at its next blob,
// gives its room and read slots back and records nothing; one whose client only waits for the
// answer, however long, is copied whole.

#include "base/memory_budget.h"
#include "gateway/blob/blob_slots.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "support/http_test_util.h"
#include "support/stack_fixture.h"
#include "testing/blob_server.h"
#include "testing/eventually.h"
#include "testing/run.h"

namespace quorv::gw {
namespace {

using namespace std::chrono_literals;
using quorv::testing::eventually;
using quorv::testing::pattern;
using testing::ListenerStack;
using testing::RawClient;
using testing::StackOptions;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// Over the size whose reads need a slot at their server.
constexpr std::uint64_t kBlob = 4 * kMiB;
// Another client's, holding the server's read slots while the copy waits.
constexpr std::string_view kOther = "10.0.0.9";

// `body`: the head announces a body, which is never sent (nor read).
std::string copy_head(std::string_view target, bool body) {
  return "PUT " + std::string(target) + " HTTP/1.1\r\nHost: s3.test\r\nx-quorv-internal: " +
         std::string(testing::kInternalToken) + "\r\nx-quorv-project: p1\r\nx-amz-copy-source: b1/src\r\n" +
         (body ? "Content-Length: 10\r\n" : "") + "\r\n";
}

StackOptions with_budget() {
  StackOptions options;
  // Waits that outlast the test's: a copy that goes on after its client left is still waiting.
  options.memory = MemoryBudget::create(64 * kMiB, 300s);
  return options;
}

TEST(CopiesOverTheWire, ACopyEndsWithItsClientAtItsNextBlob) {
  // The other client's queued take runs here. Its grant is posted from the thread that frees a
  // slot, which still holds work on this context afterwards: the context outlives the stack and
  // every take, also one left queued by a failed assertion.
  boost::asio::io_context helper;
  auto helper_work = boost::asio::make_work_guard(helper);
  std::jthread helper_thread([&helper] { helper.run(); });
  ListenerStack gw(1, with_budget());
  const struct Stopped {
    boost::asio::io_context& io;
    std::jthread& thread;
    ~Stopped() {
      io.stop();
      thread.join();
    }
  } stopped{helper, helper_thread};
  const auto state = gw.state();
  BlobSlots& slots = state->blob_store->read_slots();
  const auto memory = state->memory;
  quorv::testing::BlobServer& blob_server = gw.blob_server();
  const std::string data = pattern(3 * kBlob);
  const auto source = gw.stack().seed("b1", "src", data, kBlob);
  ASSERT_TRUE(source) << source.error();
  const std::string server = state->blob_store->first_replica(source->manifest()[0].pg);

  struct Case {
    const char* name;
    bool part;
    bool leaves;
    bool body = false;
  };
  const Case cases[] = {
      {"object copy, its client leaves", false, true},
      {"part copy, its client leaves", true, true},
      {"object copy announcing a body it never sends, its client leaves", false, true, true},
      {"object copy, its client waits", false, false},
      {"part copy, its client waits", true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "dst-" + std::to_string(n++);
    std::string upload;
    std::string target = "/b1/" + key;
    if (c.part) {
      const Response created = gw.stack().send("POST", target + "?uploads");
      ASSERT_EQ(created.status, 200) << created.body;
      upload = testing::xml_text(created.body, "UploadId");
      target += "?partNumber=1&uploadId=" + upload;
    }
    const std::uint64_t gets_before = blob_server.count(quorv::testing::BlobOp::Get);

    // Another client holds every read slot of the server: the copy's first read waits.
    std::vector<BlobSlots::Slot> others;
    for (std::size_t i = 0; i < BlobSlots::kDefaultPerServer; ++i) {
      others.push_back(*quorv::testing::run_sync(slots.take(server, std::string(kOther))));
    }
    std::optional<RawClient> client(std::in_place, gw.port(), 120s);
    client->send(copy_head(target, c.body));
    ASSERT_TRUE(eventually([&] { return slots.waiting(server) == 1; }));
    // A slot given back goes to the copy, which has no read in flight there; the copy's, once its
    // first blob is in, goes to the other client's read queued behind it. So the copy then waits
    // at its second blob, its first one copied.
    auto another = boost::asio::co_spawn(helper, slots.take(server, std::string(kOther)), boost::asio::use_future);
    ASSERT_TRUE(eventually([&] { return slots.waiting(server) == 2; }));
    others.pop_back();
    ASSERT_TRUE(eventually([&] { return another.wait_for(0s) == std::future_status::ready && slots.waiting(server) == 1; }));
    others.push_back(std::move(*another.get()));
    EXPECT_EQ(blob_server.count(quorv::testing::BlobOp::Get) - gets_before, 1u);
    EXPECT_GT(memory->stats().in_use, 0u);

    if (c.leaves) {
      client.reset();
      EXPECT_TRUE(eventually([&] {
        return slots.waiting(server) == 0 && memory->stats().in_use == 0 && state->inflight->active_count() == 0;
      }, 30s)) << "waiting " << slots.waiting(server) << ", in use " << memory->stats().in_use << ", in flight "
               << state->inflight->active_count();
      // Its blobs are left to maintenance as any failed write's: no longer protected.
      EXPECT_EQ(state->inflight->lingering_count(), 0u);
      others.clear();
      EXPECT_EQ(blob_server.count(quorv::testing::BlobOp::Get) - gets_before, 1u);
      EXPECT_FALSE(gw.index().get("b1", key).value().has_value());
      if (c.part) {
        EXPECT_TRUE(gw.index().list_parts(upload).value().empty());
      }
    } else {
      others.clear();
      const auto answer = client->read();
      EXPECT_EQ(answer.result_int(), 200) << answer.body();
      EXPECT_EQ(blob_server.count(quorv::testing::BlobOp::Get) - gets_before, 3u);
      if (c.part) {
        const auto parts = gw.index().list_parts(upload).value();
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(gw.stack().data_of(parts[0].manifest()), data);
      } else {
        const auto row = gw.index().get("b1", key).value();
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(gw.stack().data_of(row->manifest()), data);
      }
    }
    EXPECT_TRUE(eventually([&] { return memory->stats().in_use == 0; }));
  }
}

}  // namespace
}  // namespace quorv::gw
