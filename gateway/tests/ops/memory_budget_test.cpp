// The memory budget of request buffers over the wire: beyond the budget a request waits and is
// then refused with SlowDown, a client that stops sending or taking its body is cut and gives its
// room back, and requests that hold room always finish while others wait.

#include "base/log.h"
#include "base/memory_budget.h"
#include "gateway/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "testing/aws_chunked.h"
#include "support/http_test_util.h"
#include "support/stack_fixture.h"
#include "testing/run.h"
#include "testing/eventually.h"

namespace quorv::gw {
namespace {

using namespace std::chrono_literals;
using quorv::testing::S3Client;
using quorv::testing::S3Request;
using quorv::testing::pattern;
using testing::ListenerStack;
using testing::StackOptions;
using testing::RawClient;
using testing::must;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

using quorv::testing::eventually;

// A raw PUT by internal token: its body streams into stripes, whatever it holds.
std::string put_head(std::string_view key, std::uint64_t length) {
  return "PUT /b1/" + std::string(key) + " HTTP/1.1\r\nHost: s3.test\r\nx-quorv-internal: " +
         std::string(testing::kInternalToken) + "\r\nx-quorv-project: p1\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

std::string get_head(std::string_view key) {
  return "GET /b1/" + std::string(key) + " HTTP/1.1\r\nHost: s3.test\r\nx-quorv-internal: " +
         std::string(testing::kInternalToken) + "\r\nx-quorv-project: p1\r\n\r\n";
}

S3Request object_req(std::string method, std::string key) {
  S3Request r;
  r.method = std::move(method);
  r.bucket = "b1";
  r.key = std::move(key);
  return r;
}

StackOptions budgeted(std::uint64_t limit, std::chrono::milliseconds wait, std::uint64_t min_rate = 0,
                      std::chrono::milliseconds grace = 20s) {
  StackOptions options;
  options.memory = MemoryBudget::create(limit, wait);
  options.server_limits.min_rate = min_rate;
  options.server_limits.rate_grace = grace;
  return options;
}

// An upload that holds the whole budget makes others wait and then answers them 503 SlowDown,
// reads and writes alike; it finishes, and then the others are served.
TEST(MemoryBudgetOverTheWire, RequestsBeyondTheBudgetWaitAndAreRefusedWhileTheHolderFinishes) {
  ListenerStack gw(1, budgeted(16 * kMiB, 200ms));
  S3Client client = gw.client();
  const std::string small = pattern(1000);
  ASSERT_EQ(must(client.send(object_req("PUT", "small"), small)).status, 200u);

  const std::string big = pattern(16 * kMiB);
  RawClient holder(gw.port(), 60s);
  holder.send(put_head("big", big.size()));
  const std::size_t first = big.size() - kMiB / 2;
  holder.send(std::string_view(big).substr(0, first));
  ASSERT_TRUE(eventually([&] { return gw.state()->memory->stats().in_use == 16 * kMiB; }))
      << "the upload holds its stripe's room once it sent nearly all of it";

  // A body streamed into a stripe, a blob read out, a document read whole.
  S3Request batch_delete = object_req("POST", "");
  batch_delete.query = {{"delete", ""}};
  const std::string doc = "<Delete><Object><Key>gone</Key></Object></Delete>";
  const std::pair<S3Request, std::string> refused[] = {
      {object_req("PUT", "small"), small}, {object_req("GET", "small"), ""}, {batch_delete, doc}};
  for (const auto& [r0, body] : refused) {
    auto r = must(client.send(r0, body));
    EXPECT_EQ(r.status, 503u) << r0.method << ": " << r.body;
    EXPECT_NE(r.body.find("<Code>SlowDown</Code>"), std::string::npos) << r0.method;
    EXPECT_EQ(r.header("retry-after").value_or(""), "1") << r0.method;
  }

  holder.send(std::string_view(big).substr(first));
  auto done = holder.read();
  EXPECT_EQ(done.result_int(), 200) << done.body();
  EXPECT_EQ(gw.state()->memory->stats().in_use, 0u) << "the stored stripe gave its room back";
  auto g = must(client.send(object_req("GET", "big")));
  EXPECT_EQ(g.status, 200u);
  EXPECT_TRUE(g.body == big);
  EXPECT_EQ(must(client.send(object_req("PUT", "small"), small)).status, 200u);
}

// An upload's room follows the bytes it has sent, a window ahead at most: a client that sends
// little and stalls holds little, however large the body it declared.
TEST(MemoryBudgetOverTheWire, AnUploadHoldsRoomForTheBytesItSent) {
  ListenerStack gw(1, budgeted(64 * kMiB, 60s));
  const auto memory = gw.state()->memory;
  for (const std::uint64_t sent : {std::uint64_t{0}, kMiB / 2, 3 * kMiB, 9 * kMiB + 12345, 20 * kMiB}) {
    {
      RawClient uploader(gw.port(), 60s);
      uploader.send(put_head("declared-large", 64 * kMiB));
      if (sent > 0) uploader.send(pattern(sent));
      // Once it has read all that was sent (and stored the stripes it filled), the gateway holds
      // room for a window more than that.
      const std::uint64_t filling = sent % (16 * kMiB);
      EXPECT_TRUE(eventually([&] {
        const auto in_use = memory->stats().in_use;
        return in_use > filling && in_use <= filling + kMiB;
      })) << sent << " bytes sent, " << memory->stats().in_use << " held";
    }
    ASSERT_TRUE(eventually([&] { return memory->stats().in_use == 0; })) << sent;
  }
}

// A slow client's upload takes room ahead of what it sent by its pace, not a whole window. Once the
// budget nears the end of the room for large takes, it stores the piece it has filled rather than
// hold it there, so that large reads find room. Its body still comes out whole.
TEST(MemoryBudgetOverTheWire, ASlowUploadHoldsLittleAheadAndStoresItsPieceWhenRoomRunsLow) {
  ListenerStack gw(1, budgeted(64 * kMiB, 60s));
  const auto memory = gw.state()->memory;
  const std::string body = pattern(4 * kMiB);
  RawClient uploader(gw.port(), 60s);
  uploader.send(put_head("slow", body.size()));
  std::size_t sent = 0;
  const auto trickle = [&](std::size_t upto) {
    // About 320 KiB a second: a third of a window.
    for (; sent < upto; sent += 32 * 1024) {
      uploader.send(std::string_view(body).substr(sent, 32 * 1024));
      std::this_thread::sleep_for(100ms);
    }
  };
  trickle(kMiB + kMiB / 8);
  EXPECT_TRUE(eventually([&] {
    const auto in_use = memory->stats().in_use;
    return in_use >= sent && in_use - sent <= 3 * kMiB / 4;
  })) << memory->stats().in_use << " held for " << sent << " sent";
  EXPECT_EQ(gw.blob_server().count(quorv::testing::BlobOp::Put), 0u);

  // Others fill the budget up to where an eighth of it is left. The upload stores its piece when it
  // comes to the end of its window, wherever its pace put that: within a window's bytes.
  auto others = memory->try_take(memory->limit() * 7 / 8 - memory->stats().in_use);
  ASSERT_TRUE(others);
  const auto stored = [&] { return gw.blob_server().count(quorv::testing::BlobOp::Put) >= 1; };
  const std::size_t window_on = sent + kMiB;
  while (!stored() && sent < window_on) trickle(sent + 32 * 1024);
  EXPECT_TRUE(eventually(stored)) << "the filled piece is stored before the body ends";
  EXPECT_TRUE(eventually([&] { return memory->stats().in_use - others->bytes() <= kMiB; }));

  others.reset();
  uploader.send(std::string_view(body).substr(sent));
  auto done = uploader.read();
  EXPECT_EQ(done.result_int(), 200) << done.body();
  RawClient reader(gw.port(), 60s);
  reader.send(get_head("slow"));
  auto got = reader.read();
  EXPECT_EQ(got.result_int(), 200);
  EXPECT_TRUE(got.body() == body);
}

// An upload that finds no room before it has filled a piece of 1 MiB waits for room rather than
// store a smaller one: no piece but an object's last is under 1 MiB, however full the budget. Its
// wait is the budget's: once that runs out it is cut with SlowDown, having stored nothing.
TEST(MemoryBudgetOverTheWire, AnUploadWithoutRoomWaitsRatherThanStoreASmallPiece) {
  struct Case {
    const char* name;
    std::chrono::milliseconds wait;  // the budget's
    bool room_comes_back;
  };
  const Case cases[] = {
      {"room comes back within the wait", 60s, true},
      {"room does not come back", 500ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListenerStack gw(1, budgeted(16 * kMiB, c.wait));
    const auto memory = gw.state()->memory;
    const std::string body = pattern(3 * kMiB + 12345);
    // Room for the upload's first window only.
    auto others = memory->try_take(memory->limit() - 64 * 1024);
    ASSERT_TRUE(others);
    RawClient uploader(gw.port(), 60s);
    uploader.send(put_head("pressed", body.size()));
    const std::size_t first = 256 * 1024;
    uploader.send(std::string_view(body).substr(0, first));
    if (c.room_comes_back) {
      ASSERT_TRUE(eventually([&] { return memory->stats().waiting == 1; })) << "the upload waits for room";
      others.reset();
      uploader.send(std::string_view(body).substr(first));
      auto done = uploader.read();
      EXPECT_EQ(done.result_int(), 200) << done.body();
    } else {
      boost::system::error_code ec;
      auto cut = uploader.read(ec);
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(cut.result_int(), 503) << cut.body();
      EXPECT_EQ(testing::xml_text(cut.body(), "Code"), "SlowDown");
      others.reset();
    }
    std::vector<quorv::testing::BlobRequestRecord> puts = gw.blob_server().requests();
    std::erase_if(puts, [](const auto& r) { return r.op != quorv::testing::BlobOp::Put; });
    for (std::size_t i = 0; i + 1 < puts.size(); ++i) {
      EXPECT_GE(puts[i].len, kMiB) << "piece " << i << " of " << puts.size();
    }
    if (!c.room_comes_back) {
      EXPECT_TRUE(puts.empty()) << puts.size() << " pieces stored before the cut";
    }
    EXPECT_TRUE(eventually([&] { return memory->stats().in_use == 0; }));
  }
}

// A slow client's pace is timed over the windows it fills. The window cut short where the first
// window's room ends (1 MiB) fills at once from bytes sent with those before it: timed, it would
// pass the client for a fast one, which holds a whole window ahead and need not store its piece
// when room runs low.
TEST(MemoryBudgetOverTheWire, AWindowCutShortDoesNotPassASlowUploadForAFastOne) {
  ListenerStack gw(1, budgeted(64 * kMiB, 60s));
  const auto memory = gw.state()->memory;
  const std::string body = pattern(4 * kMiB);
  RawClient uploader(gw.port(), 60s);
  uploader.send(put_head("cut", body.size()));
  std::uint64_t sent = 0;
  // Nothing else holds room: what is in use ends the window the upload fills.
  const auto window_after = [&](std::uint64_t end) {
    std::uint64_t next = 0;
    EXPECT_TRUE(eventually([&] { return (next = memory->stats().in_use) > end; })) << end;
    return next;
  };
  // The client sends each window whole, after a pause that makes the next window `next` bytes
  // (the gateway's clock runs a little longer than the pause, so the window comes out no larger).
  const auto send_window = [&](std::uint64_t end, std::uint64_t bytes, std::uint64_t next, std::uint64_t extra = 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(bytes * 1000 / next));
    uploader.send(std::string_view(body).substr(sent, end + extra - sent));
    sent = end + extra;
  };
  const std::uint64_t first = window_after(0);
  send_window(first, first, 10 * first);
  const std::uint64_t second = window_after(first);
  ASSERT_LE(second, kMiB * 13 / 16) << "a first window sent in a tenth of a second";
  // The next window ends 1/8 MiB short of 1 MiB, and the one after it 1/32 MiB short: the room up to
  // 1 MiB is then a window cut short, sent in the same piece as the end of the one before.
  send_window(second, second - first, kMiB * 7 / 8 - second);
  const std::uint64_t third = window_after(second);
  send_window(third, third - second, kMiB * 31 / 32 - third);
  const std::uint64_t fourth = window_after(third);
  ASSERT_GT(fourth, kMiB - kMiB / 16) << "the window before 1 MiB ends close to it";
  ASSERT_LT(fourth, kMiB);
  // At a third of a MiB a second, with 1/64 MiB past 1 MiB in the same piece.
  send_window(fourth, fourth - third, kMiB / 3, kMiB - fourth + kMiB / 64);
  const std::uint64_t after = window_after(kMiB);
  EXPECT_LE(after - kMiB, kMiB / 2) << after << " held at 1 MiB: room ahead as for a fast client";
}

// While others wait for memory, an honest upload keeps its room and finishes through a pause of a
// few seconds: its client's (a retransmission, a busy client), or the server's own (a stripe store
// that lasts longer than a client may idle).
TEST(MemoryBudgetOverTheWire, AnUploadThatPausesUnderPressureFinishes) {
  struct Case {
    const char* name;
    std::uint64_t body;                    // over one window: a stripe is stored while it is sent
    std::chrono::milliseconds store;       // how long each blob store takes
    std::chrono::milliseconds client_pause;
  };
  const Case cases[] = {
      {"its client pauses", kMiB, 0ms, 3s},
      {"a store outlasts the idle time allowed", 2 * kMiB, 6s, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListenerStack gw(1, budgeted(2 * kMiB, 60s, 32 * 1024, 20s));
    const auto memory = gw.state()->memory;
    // A stalled upload holds half the budget, the honest one the other half, and a third waits.
    RawClient holder(gw.port(), 60s);
    holder.send(put_head("holder", 64 * kMiB));
    holder.send(pattern(kMiB / 2));
    ASSERT_TRUE(eventually([&] { return memory->stats().in_use == kMiB; }));
    const std::string body = pattern(c.body);
    RawClient honest(gw.port(), 60s);
    honest.send(put_head("honest", body.size()));
    honest.send(std::string_view(body).substr(0, kMiB / 2));
    ASSERT_TRUE(eventually([&] { return memory->stats().in_use == 2 * kMiB; }));
    RawClient waiter(gw.port(), 60s);
    waiter.send(put_head("waiter", 64 * kMiB));
    waiter.send(pattern(1024));
    ASSERT_TRUE(eventually([&] { return memory->stats().waiting == 1; }));

    gw.blob_server().set_delay(c.store);
    std::this_thread::sleep_for(c.client_pause);  // the pause is what is tested, not a wait for an event
    honest.send(std::string_view(body).substr(kMiB / 2));
    boost::system::error_code ec;
    auto done = honest.read(ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(done.result_int(), 200) << done.body();
  }
}

// A stream that waited on the server for seconds (for room, or for a blob read) is not idle: it is
// not asked for its room back the moment it has it, though others wait and its client took nothing
// meanwhile.
TEST(MemoryBudgetOverTheWire, AReaderWaitingOnTheServerIsNotAskedForItsRoom) {
  enum class Wait { Room, BlobRead };
  const std::pair<const char*, Wait> cases[] = {{"room", Wait::Room}, {"a blob read", Wait::BlobRead}};
  for (const auto& [name, wait] : cases) {
    SCOPED_TRACE(name);
    const std::uint64_t blob = 4 * kMiB;
    ListenerStack gw(1, budgeted(buffer_footprint(blob), 60s));
    const auto memory = gw.state()->memory;
    const std::string data = pattern(3 * blob);
    gw.stack().seed("b1", "large", data, blob);
    gw.stack().seed("b1", "small", pattern(1000));

    std::optional<MemoryBudget::Hold> all;
    if (wait == Wait::Room) {
      all = memory->try_take(memory->limit());
      ASSERT_TRUE(all);
    } else {
      gw.blob_server().set_delay(2500ms);
    }
    RawClient reader(gw.port(), 60s);
    reader.send(get_head("large"));
    if (wait == Wait::BlobRead) {
      ASSERT_TRUE(eventually([&] { return memory->stats().in_use == memory->limit(); }));
    }
    RawClient other(gw.port(), 60s);
    other.send(get_head("small"));
    ASSERT_TRUE(eventually([&] { return memory->stats().waiting >= 1; }));
    if (wait == Wait::Room) {
      std::this_thread::sleep_for(2200ms);  // the length of the wait is what is tested
      all->release();
    }
    // The reader's first bytes are on their way: its wait is over.
    ASSERT_TRUE(eventually([&] { return reader.socket().available() > 0; }, 30s));
    EXPECT_EQ(memory->stats().reclaims, 0u);
    gw.blob_server().set_delay(0ms);

    auto answer = reader.read();
    EXPECT_EQ(answer.result_int(), 200);
    EXPECT_TRUE(answer.body() == data);
    EXPECT_EQ(other.read().result_int(), 200);
  }
}

// When others wait and the room is taken, the budget takes it back from the upload whose client
// has sent nothing for longest, not from one that paused later; the others are then served. The
// cut upload is told to retry: the cut was the server's choice, not a fault of its body. A plain
// body and an aws-chunked one are read apart, so each is cut in its own case.
TEST(MemoryBudgetOverTheWire, RoomIsTakenBackFromTheUploadIdleLongest) {
  const std::string body = pattern(kMiB);
  const std::string framed = quorv::testing::read_all(
      quorv::testing::trailer_chunked_source(quorv::testing::view_source(body), 64 * 1024));
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "aws-chunked upload cut" : "plain upload cut");
    ListenerStack gw(1, budgeted(2 * kMiB, 60s));
    S3Client client = gw.client();
    const auto memory = gw.state()->memory;
    RawClient idle_longest(gw.port(), 60s);
    if (chunked) {
      const auto signed_put = client.signer().sign(object_req("PUT", "first"),
                                                   quorv::testing::Payload::streaming_trailer(body.size()));
      idle_longest.send(testing::wire_head(signed_put, signed_put.target));
      idle_longest.send(std::string_view(framed).substr(0, framed.size() / 2));
    } else {
      idle_longest.send(put_head("first", body.size()));
      idle_longest.send(std::string_view(body).substr(0, kMiB / 2));
    }
    ASSERT_TRUE(eventually([&] { return memory->stats().in_use == kMiB; })) << memory->stats().in_use;
    RawClient paused_later(gw.port(), 60s);
    paused_later.send(put_head("second", body.size()));
    paused_later.send(std::string_view(body).substr(0, kMiB / 2));
    ASSERT_TRUE(eventually([&] { return memory->stats().in_use == 2 * kMiB; }));

    // Waits until the first upload has been idle long enough to be asked, then is served.
    auto small = must(client.send(object_req("PUT", "small"), pattern(1000)));
    EXPECT_EQ(small.status, 200u) << small.body;
    boost::system::error_code ec;
    auto cut = idle_longest.read(ec);
    ASSERT_FALSE(ec) << "the upload idle longest is answered: " << ec.message();
    EXPECT_EQ(cut.result_int(), 503) << cut.body();
    EXPECT_EQ(testing::xml_text(cut.body(), "Code"), "SlowDown") << cut.body();
    EXPECT_EQ(cut[boost::beast::http::field::content_type], "application/xml");
    EXPECT_EQ(cut[boost::beast::http::field::retry_after], "1");
    EXPECT_EQ(cut[boost::beast::http::field::cache_control], "no-store");
    EXPECT_FALSE(cut.keep_alive()) << "the rest of its body is never read";
    EXPECT_FALSE(gw.index().get("b1", "first").value().has_value());

    paused_later.send(std::string_view(body).substr(kMiB / 2));
    auto done = paused_later.read(ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(done.result_int(), 200) << done.body();
  }
}

// An upload that stops sending, or trickles, is cut and gives its room back; a reader that stops
// taking its answer likewise. Others waiting for the room are then served.
TEST(MemoryBudgetOverTheWire, SlowClientsAreCutAndGiveTheirRoomBack) {
  ListenerStack gw(1, budgeted(8 * kMiB, 60s, kMiB, 1s));
  S3Client client = gw.client();
  const auto memory = gw.state()->memory;

  {
    RawClient uploader(gw.port(), 60s);
    uploader.send(put_head("trickled", 64 * kMiB));
    uploader.send(pattern(kMiB));
    ASSERT_TRUE(eventually([&] { return memory->stats().in_use > 0; }));
    // One byte at a time from here on, until the gateway gives up on it.
    bool closed = false;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!closed && std::chrono::steady_clock::now() < until) {
      closed = static_cast<bool>(uploader.try_send("x"));
      if (memory->stats().in_use == 0) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(eventually([&] { return memory->stats().in_use == 0; })) << "the trickled upload is cut";
  }

  // An object of many small stripes, larger than any socket buffers between the two.
  const std::string data = pattern(48 * kMiB);
  gw.stack().seed("b1", "large", data, kMiB);
  {
    log::Capture capture;
    RawClient reader(gw.port(), 60s);
    reader.send(get_head("large"));
    ASSERT_TRUE(eventually([&] { return memory->stats().in_use > 0; }));
    // Reads nothing: the gateway cuts it once the grace is spent and lets its blobs go. Its room
    // may come and go before (it holds none while it waits for the client to take what it has),
    // so the cut is seen as the gateway's close.
    const auto cut = [&] {
      for (const auto& e : capture.events())
        if (e.message.find("closing the connection") != std::string::npos) return true;
      return false;
    };
    EXPECT_TRUE(eventually(cut, 60s)) << "the stalled reader is cut";
    EXPECT_TRUE(eventually([&] { return memory->stats().in_use == 0; })) << "its room comes back";
    const std::string rest = reader.read_rest();
    EXPECT_LT(rest.size(), data.size()) << "its answer was cut short";
  }

  // The room is free again: a read that fits the socket buffers is served at once, however
  // slowly this client gets to take it on a loaded machine.
  S3Request head_of = object_req("GET", "large");
  head_of.headers = {{"range", "bytes=0-65535"}};
  auto g = must(client.send(head_of));
  EXPECT_EQ(g.status, 206u);
  EXPECT_TRUE(g.body == data.substr(0, 65536));
}

// Readers and writers that together need several times the budget all finish: whoever holds room
// gives it back without needing more, and the others wait their turn.
TEST(MemoryBudgetOverTheWire, RequestsHoldingRoomFinishWhileOthersWait) {
  ListenerStack gw(1, budgeted(2 * kMiB, 120s));
  const std::string data = pattern(6 * kMiB);
  gw.stack().seed("b1", "shared", data, kMiB);
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      S3Client c = gw.client();
      auto r = c.send(object_req("GET", "shared"));
      if (r && r->status == 200 && r->body == data) ++good;
    });
  }
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&, i] {
      S3Client c = gw.client();
      const std::string body = pattern(3 * kMiB / 2 + static_cast<std::size_t>(i));
      auto r = c.send(object_req("PUT", "w" + std::to_string(i)), body);
      if (r && r->status == 200 && r->header("etag").value_or("") == "\"" + hex_lower(md5(body)) + "\"") ++good;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 7);
  EXPECT_EQ(gw.state()->memory->stats().in_use, 0u);
  EXPECT_LE(gw.state()->memory->stats().peak, 2 * kMiB);
}

// A reader that stops taking its answer gives its room back to a request that waits for it, and
// is not cut for the pause: once it reads again its blob is read anew from where it got to. A
// waiter whose client leaves gives up its place in the queue.
TEST(MemoryBudgetOverTheWire, AStalledReaderGivesItsRoomBackAndResumes) {
  const std::uint64_t blob = 4 * kMiB;
  ListenerStack gw(1, budgeted(buffer_footprint(blob), 60s));
  S3Client client = gw.client();
  const auto memory = gw.state()->memory;
  const std::string data = pattern(48 * kMiB);
  gw.stack().seed("b1", "large", data, blob);
  const std::string small = pattern(1000);
  gw.stack().seed("b1", "small", small);

  RawClient reader(gw.port(), 60s);
  reader.send(get_head("large"));
  ASSERT_TRUE(eventually([&] { return memory->stats().in_use == memory->limit(); }));

  auto r = must(client.send(object_req("GET", "small")));
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, small);
  EXPECT_GE(memory->stats().reclaims, 1u);

  auto answer = reader.read();
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_TRUE(answer.body() == data) << "the whole answer, its dropped blob read again";

  // A waiter whose client leaves gives up its place at once, not when its wait runs out.
  auto all = memory->try_take(memory->limit());
  ASSERT_TRUE(all);
  {
    RawClient gone(gw.port(), 60s);
    gone.send(get_head("small"));
    ASSERT_TRUE(eventually([&] { return memory->stats().waiting == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return memory->stats().waiting == 0; }, 30s));
  EXPECT_EQ(memory->stats().refused, 1u);
}

// A list page held whole while a client that does not read it takes it counts against the budget
// like any other buffer, and its room comes back when that client goes.
TEST(MemoryBudgetOverTheWire, AnUnreadListPageHoldsItsRoomUntilItsClientGoes) {
  ListenerStack gw(1, budgeted(16 * kMiB, 60s));
  S3Client client = gw.client();
  const auto memory = gw.state()->memory;
  // Keys full of "&" come out five times as long: about 5 MB of page, more than sockets hold.
  for (int i = 0; i < 1000; ++i) gw.stack().seed("b1", std::to_string(1000 + i) + std::string(1000, '&'), "");
  {
    RawClient lister(gw.port(), 60s);
    lister.send("GET /b1?list-type=2 HTTP/1.1\r\nHost: s3.test\r\nx-quorv-internal: " +
                std::string(testing::kInternalToken) + "\r\nx-quorv-project: p1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return memory->stats().in_use >= 4 * kMiB; }))
        << "in use: " << memory->stats().in_use;
    const std::string small = pattern(1000);
    gw.stack().seed("b1", "small", small);
    auto r = must(client.send(object_req("GET", "small")));
    EXPECT_EQ(r.status, 200u) << r.body;
  }
  EXPECT_TRUE(eventually([&] { return memory->stats().in_use == 0; }, 30s));
}

// The body length an answer received so far declares, once its head is in; none before.
std::optional<std::uint64_t> declared_body(const std::string& answer, std::size_t* head_end) {
  const auto end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  std::string head = answer.substr(0, end);
  for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const auto at = head.find("content-length: ");
  if (at == std::string::npos) return std::nullopt;
  *head_end = end + 4;
  return std::stoull(head.substr(at + 16));
}

std::string list_head() {
  return "GET /b1?list-type=2 HTTP/1.1\r\nHost: s3.test\r\nx-quorv-internal: " + std::string(testing::kInternalToken) +
         "\r\nx-quorv-project: p1\r\n\r\n";
}

// Room under contention goes to the address that holds least: one address whose GETs never read,
// however many and however early they queued, does not keep another address's large GET waiting
// past its wait. Its readers are asked for their room and its own waiters come after.
TEST(MemoryBudgetOverTheWire, StalledReadersOfOneAddressDoNotKeepAnotherWaiting) {
  const std::uint64_t blob = 4 * kMiB;
  ListenerStack gw(1, budgeted(2 * buffer_footprint(blob), 6s));
  const auto memory = gw.state()->memory;
  const std::string data = pattern(48 * kMiB);
  gw.stack().seed("b1", "large", data, blob);

  std::vector<std::unique_ptr<RawClient>> stalled;
  const auto stall = [&] {
    stalled.push_back(std::make_unique<RawClient>(gw.port(), 60s, "127.0.0.2"));
    stalled.back()->send(get_head("large"));
  };
  for (int i = 0; i < 2; ++i) stall();
  ASSERT_TRUE(eventually([&] { return memory->stats().in_use == memory->limit(); }));
  // Queued ahead of the reader: for room, or (with nothing to vouch for them) for a read slot.
  for (int i = 0; i < 6; ++i) stall();
  ASSERT_TRUE(eventually([&] { return memory->stats().waiting >= 1; }));

  RawClient reader(gw.port(), 60s, "127.0.0.1");
  reader.send(get_head("large"));
  boost::system::error_code ec;
  auto answer = reader.read(ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(answer.result_int(), 200) << answer.body();
  EXPECT_TRUE(answer.body() == data) << "the whole object, " << answer.body().size() << " bytes";
}

// The room kept for small requests is not for the windows of uploads, however many: uploads that
// stall stop where large takes stop, and a small request is still served at once.
TEST(MemoryBudgetOverTheWire, UploadWindowsLeaveTheSmallReserveAlone) {
  ListenerStack gw(1, budgeted(128 * kMiB, 60s));
  S3Client client = gw.client();
  const auto memory = gw.state()->memory;
  const std::string small = pattern(1000);
  gw.stack().seed("b1", "small", small);
  const std::string sent = pattern(14 * kMiB);
  std::vector<std::unique_ptr<RawClient>> uploads;
  std::vector<std::size_t> offsets(9, 0);
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    uploads.push_back(std::make_unique<RawClient>(gw.port(), 60s, "127.0.0.2"));
    uploads.back()->send(put_head("u" + std::to_string(i), 64 * kMiB));
  }
  // Together they would hold more than the whole budget. Fed as the gateway takes their bytes: a
  // send that blocked on an upload waiting for room would keep the test from seeing it wait. A wait
  // may be short (room comes back as pieces are stored), so the budget's count of waits tells.
  const std::uint64_t waited_before = memory->stats().waited;
  ASSERT_TRUE(eventually([&] {
    for (std::size_t i = 0; i < uploads.size(); ++i) {
      offsets[i] += uploads[i]->send_available(std::string_view(sent).substr(offsets[i]));
    }
    return memory->stats().waited > waited_before;
  })) << "the last uploads wait for room; held " << memory->stats().in_use << ", refused "
      << memory->stats().refused;
  EXPECT_LE(memory->stats().in_use, memory->limit() - memory->limit() / 8);
  auto r = must(client.send(object_req("GET", "small")));
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, small);
}

// An answer held whole (a list page of megabytes) counts against its client's share and is a
// holder like the others: when others wait, it is cut once its client has acknowledged nothing for
// the grace, though the kernel took megabytes of it at once; a client that takes it, however
// slowly, gets it whole.
TEST(MemoryBudgetOverTheWire, AnUnreadWholeAnswerIsCutWhileOthersWait) {
  struct Case {
    const char* name;
    std::size_t piece;  // read at a time, then a pause; 0: reads nothing
    bool cut;
  };
  const Case cases[] = {
      {"its client reads nothing", 0, true},
      {"its client reads slowly", 256 * 1024, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListenerStack gw(1, budgeted(16 * kMiB, 30s, 0, 1s));
    const auto memory = gw.state()->memory;
    // Keys full of "&" come out five times as long: about 5 MB of page, more than sockets hold.
    for (int i = 0; i < 1000; ++i) gw.stack().seed("b1", std::to_string(1000 + i) + std::string(1000, '&'), "");
    const std::string big = pattern(12 * kMiB);
    gw.stack().seed("b1", "big", big, 12 * kMiB);

    RawClient lister(gw.port(), 60s, "127.0.0.2");
    lister.send(list_head());
    ASSERT_TRUE(eventually([&] { return memory->stats().in_use >= 4 * kMiB; }));
    // Another address's GET waits for room the page holds.
    std::optional<quorv::testing::HttpResponse> got;
    std::thread other([&] {
      S3Client client = gw.client();
      got = must(client.send(object_req("GET", "big")));
    });
    ASSERT_TRUE(eventually([&] { return memory->stats().waiting == 1; }));

    std::string page;
    if (c.piece > 0) {
      std::vector<char> chunk(c.piece);
      for (;;) {
        boost::system::error_code ec;
        const std::size_t n = lister.socket().read_some(boost::asio::buffer(chunk), ec);
        if (ec) break;
        page.append(chunk.data(), n);
        std::size_t head_end = 0;
        if (const auto length = declared_body(page, &head_end); length && page.size() >= head_end + *length) break;
        std::this_thread::sleep_for(100ms);  // the pace is what is tested
      }
    } else {
      ASSERT_TRUE(eventually([&] { return memory->stats().waiting == 0; })) << "the page is cut";
      page = lister.read_rest();
    }
    other.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200u);
    EXPECT_TRUE(got->body == big);
    ASSERT_TRUE(page.starts_with("HTTP/1.1 200")) << page.substr(0, 200);
    std::size_t head_end = 0;
    const auto length = declared_body(page, &head_end);
    ASSERT_TRUE(length);
    EXPECT_GT(*length, 4 * kMiB);
    if (c.cut) {
      EXPECT_LT(page.size() - head_end, *length) << "the page was cut short";
    } else {
      EXPECT_EQ(page.size() - head_end, *length) << "the whole page";
    }
  }
}

}  // namespace
}  // namespace quorv::gw
