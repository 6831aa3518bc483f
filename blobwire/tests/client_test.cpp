#include "blobwire/client.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/checksum.h"
#include "testing/blob_server.h"
#include "testing/run.h"

namespace quorv::blobwire {
namespace {

using testing::BlobFault;
using testing::BlobOp;
using testing::BlobServer;
using quorv::testing::run_sync;

std::unique_ptr<BlobServer> start_server() {
  auto s = BlobServer::start();
  EXPECT_TRUE(s) << s.error();
  return std::move(*s);
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

const Uuid kBlob = *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");

// For a hand-written server: accepts one connection and reads its request (ignored).
boost::asio::ip::tcp::socket accept_one_request(boost::asio::ip::tcp::acceptor& acceptor) {
  boost::asio::ip::tcp::socket sock = acceptor.accept();
  std::array<std::uint8_t, 4> prefix{};
  boost::asio::read(sock, boost::asio::buffer(prefix));
  std::vector<std::uint8_t> request(get_u32_be(prefix.data()));
  boost::asio::read(sock, boost::asio::buffer(request));
  return sock;
}

TEST(BlobClient, PutGetListDelete) {
  auto server = start_server();
  const BlobClient client(server->address());
  const auto data = bytes_of("hello blob");

  ASSERT_TRUE(run_sync(client.put(3, kBlob, data, 1)));
  EXPECT_EQ(server->blob(3, kBlob), data);
  auto got = run_sync(client.get(3, kBlob));
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(std::ranges::equal((*got)->span(), data));

  auto listing = run_sync(client.list(3));
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ((*listing)[0], (BlobEntry{kBlob, data.size(), crc32c(data)}));
  EXPECT_TRUE(run_sync(client.list(4))->empty());

  ASSERT_TRUE(run_sync(client.remove(3, kBlob, 1)));
  EXPECT_FALSE(server->holds(3, kBlob));
  auto gone = run_sync(client.get(3, kBlob));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // Deleted(false) for a blob that is not there is still a success.
  EXPECT_TRUE(run_sync(client.remove(3, kBlob, 1)));

  const auto reqs = server->requests();
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].op, BlobOp::Put);
  EXPECT_EQ(reqs[0].pg, 3u);
  EXPECT_EQ(reqs[0].epoch, 1u);
  EXPECT_EQ(reqs[0].len, data.size());
  EXPECT_EQ(server->count(BlobOp::Delete), 2u);
}

TEST(BlobClient, EpochFloorFencesWritesOnly) {
  auto server = start_server();
  server->set_epoch_floor(5, 9);
  const BlobClient client(server->address());
  const auto data = bytes_of("x");
  auto put = run_sync(client.put(5, kBlob, data, 8));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "fenced: writer epoch below the PG floor 9");
  auto del = run_sync(client.remove(5, kBlob, 3));
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().kind, WireError::Kind::Fenced);
  EXPECT_TRUE(run_sync(client.put(5, kBlob, data, 9)));
  EXPECT_TRUE(run_sync(client.put(6, kBlob, data, 0)));  // other groups have no floor

  // An EpochFenced answer is only accepted by the writing operations.
  server->set_fault(BlobFault::AnswerFenced);
  EXPECT_EQ(run_sync(client.get(5, kBlob)).error().message(), "unexpected response");
  EXPECT_EQ(run_sync(client.list(5)).error().message(), "unexpected response");
  EXPECT_EQ(run_sync(client.put(5, kBlob, data, 20)).error().message(), "fenced: writer epoch below the PG floor 9");
}

// Every operation against every fault switch: the exact error text (or its prefix for I/O).
TEST(BlobClient, FaultsGiveTheirWireErrors) {
  auto server = start_server();
  const auto data = bytes_of("payload");
  const std::uint32_t crc = crc32c(data);
  server->insert(1, kBlob, data);
  // The idle limit ends the hung case; the others must be answered within it on a loaded machine.
  const BlobClient client(server->address(), ClientLimits{std::chrono::milliseconds(2000), std::chrono::milliseconds(1000)});

  enum class Op { Put, Get, Delete, List };
  struct Case {
    BlobFault fault;
    Op op;
    std::string want;  // a trailing '*' matches any rest
  } cases[] = {
      {BlobFault::WrongCrc, Op::Put, fmt::format("blob crc mismatch: got {:08x}, want {:08x}", crc + 1, crc)},
      {BlobFault::WrongCrc, Op::Get, fmt::format("blob crc mismatch: got {:08x}, want {:08x}", crc, crc + 1)},
      {BlobFault::CorruptData, Op::Get,
       fmt::format("blob crc mismatch: got {:08x}, want {:08x}",
                   crc32c(bytes_of(std::string("\x8f") + "ayload")), crc)},
      {BlobFault::ServerError, Op::Put, "server: injected fault"},
      {BlobFault::ServerError, Op::Get, "server: injected fault"},
      {BlobFault::ServerError, Op::Delete, "server: injected fault"},
      {BlobFault::ServerError, Op::List, "server: injected fault"},
      {BlobFault::Oversized, Op::Get, "frame too large: 67112961 bytes (max 67112960)"},
      {BlobFault::UnknownVariant, Op::Put, "encode/decode: invalid variant index 9"},
      {BlobFault::EmptyFrame, Op::Delete, "encode/decode: *"},
      {BlobFault::WrongAnswer, Op::Put, "unexpected response"},
      {BlobFault::WrongAnswer, Op::Get, "unexpected response"},
      {BlobFault::WrongAnswer, Op::Delete, "unexpected response"},
      {BlobFault::WrongAnswer, Op::List, "unexpected response"},
      {BlobFault::Truncated, Op::Get, "io: *"},
      {BlobFault::Close, Op::Put, "io: *"},
      {BlobFault::Hang, Op::Get, "io: Connection timed out"},
      {BlobFault::Refuse, Op::List, "io: Connection refused"},
  };
  for (const auto& c : cases) {
    server->set_fault(c.fault);
    std::optional<WireError> err;
    switch (c.op) {
      case Op::Put:
        if (auto r = run_sync(client.put(1, kBlob, data, 0)); !r) err = r.error();
        break;
      case Op::Get:
        if (auto r = run_sync(client.get(1, kBlob)); !r) err = r.error();
        break;
      case Op::Delete:
        if (auto r = run_sync(client.remove(2, kBlob, 0)); !r) err = r.error();
        break;
      case Op::List:
        if (auto r = run_sync(client.list(1)); !r) err = r.error();
        break;
    }
    const std::string label = fmt::format("fault {} op {}", static_cast<int>(c.fault), static_cast<int>(c.op));
    ASSERT_TRUE(err) << label;
    if (c.want.ends_with('*'))
      EXPECT_TRUE(err->message().starts_with(c.want.substr(0, c.want.size() - 1))) << label << ": " << err->message();
    else
      EXPECT_EQ(err->message(), c.want) << label;
    if (err->kind == WireError::Kind::Io) {
      EXPECT_TRUE(err->io) << label;
    }
  }
  server->set_fault(BlobFault::None);
  EXPECT_TRUE(run_sync(client.get(1, kBlob)));
}

// Answers asked for ahead are read later, in any order; a large blob arrives in many reads, each
// summed into its checksum; a host name is looked up and connected to.
TEST(BlobClient, PendingGetsAreReadLaterInAnyOrder) {
  auto server = start_server();
  std::vector<std::uint8_t> big(3 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + (i >> 13));
  const Uuid other = *Uuid::parse("ffeeddcc-bbaa-9988-7766-554433221100");
  server->insert(1, kBlob, big);
  server->insert(1, other, bytes_of("small"));
  const std::string named = "localhost:" + server->address().substr(server->address().rfind(':') + 1);
  const BlobClient client(named);
  run_sync([&]() -> boost::asio::awaitable<void> {
    auto first = co_await client.start_get(1, kBlob);
    auto second = co_await client.start_get(1, other);
    auto missing = co_await client.start_get(2, kBlob);
    EXPECT_TRUE(first && second && missing);
    if (!first || !second || !missing) co_return;
    auto b = co_await second->receive();
    auto a = co_await first->receive();
    auto none = co_await missing->receive();
    EXPECT_TRUE(b && *b && std::ranges::equal((*b)->span(), bytes_of("small")));
    EXPECT_TRUE(a && *a && std::ranges::equal((*a)->span(), big));
    EXPECT_TRUE(none && !*none);
    // An answer is read once.
    auto again = co_await first->receive();
    EXPECT_FALSE(again);
  }());
}

// A server that sends a blob's checksum a little after its data and keeps the connection open:
// the few bytes of the checksum must end the read at once, not when the connection times out.
TEST(BlobClient, ChecksumArrivingLateAfterBulkDataIsReadAtOnce) {
  namespace asio = boost::asio;
  std::vector<std::uint8_t> data(2 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
  asio::io_context server_io;
  asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::thread server([&] {
    asio::ip::tcp::socket sock = accept_one_request(acceptor);
    std::array<std::uint8_t, 16> head{};
    put_u32_be(head.data(), static_cast<std::uint32_t>(12 + data.size() + 4));
    put_le(head.data() + 4, 1, 4);
    put_le(head.data() + 8, data.size(), 8);
    asio::write(sock, std::array{asio::buffer(head), asio::buffer(data)});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::array<std::uint8_t, 4> tail{};
    put_le(tail.data(), crc32c(data), 4);
    asio::write(sock, asio::buffer(tail));
    // Held open until the client has gone.
    boost::system::error_code ec;
    std::array<std::uint8_t, 16> sink{};
    sock.read_some(asio::buffer(sink), ec);
  });
  const BlobClient client(fmt::format("127.0.0.1:{}", port),
                          ClientLimits{std::chrono::milliseconds(2000), std::chrono::milliseconds(10000)});
  const auto start = std::chrono::steady_clock::now();
  auto got = run_sync(client.get(1, kBlob));
  const auto took = std::chrono::steady_clock::now() - start;
  server.join();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  EXPECT_TRUE(std::ranges::equal((*got)->span(), data));
  // Waiting for the connection to time out would take over ten seconds.
  EXPECT_LT(took, std::chrono::milliseconds(8000));
}

// Answers are read in as large pieces as have arrived: however the server splits its answer, and
// whether the blob is shorter or longer than what one read takes in, the client decodes the same.
TEST(BlobClient, AnswersSplitAnywhereDecodeTheSame) {
  namespace asio = boost::asio;
  struct Case {
    std::size_t blob;   // bytes of a Found answer's data; 0: a Put and its Stored answer
    std::size_t piece;  // the server writes its answer in pieces of this many bytes
  } cases[] = {{100, 1 << 20}, {100, 1}, {20000, 3000}, {20000, 1 << 20}, {8190, 7}, {0, 1}, {0, 1 << 20}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> data(c.blob);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::vector<std::uint8_t> answer;
    if (c.blob == 0) {
      const auto payload = encode(Resp{resp::Stored{crc32c(bytes_of("stored"))}});
      answer.resize(4);
      put_u32_be(answer.data(), static_cast<std::uint32_t>(payload.size()));
      answer.insert(answer.end(), payload.begin(), payload.end());
    } else {
      answer.resize(16);
      put_u32_be(answer.data(), static_cast<std::uint32_t>(12 + data.size() + 4));
      put_le(answer.data() + 4, 1, 4);
      put_le(answer.data() + 8, data.size(), 8);
      answer.insert(answer.end(), data.begin(), data.end());
      std::array<std::uint8_t, 4> tail{};
      put_le(tail.data(), crc32c(data), 4);
      answer.insert(answer.end(), tail.begin(), tail.end());
    }
    asio::io_context server_io;
    asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
    std::thread server([&] {
      asio::ip::tcp::socket sock = accept_one_request(acceptor);
      boost::system::error_code ec;
      sock.set_option(asio::ip::tcp::no_delay(true), ec);
      for (std::size_t at = 0; at < answer.size() && !ec; at += c.piece)
        asio::write(sock, asio::buffer(answer.data() + at, std::min(c.piece, answer.size() - at)), ec);
      std::array<std::uint8_t, 16> sink{};
      sock.read_some(asio::buffer(sink), ec);  // held open until the client has gone
    });
    const BlobClient client(fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port()));
    if (c.blob == 0) {
      const std::vector<std::uint8_t> put_data = bytes_of("stored");
      auto put = run_sync(client.put(1, kBlob, put_data, 1));
      EXPECT_TRUE(put) << c.piece << ": " << put.error().message();
    } else {
      auto got = run_sync(client.get(1, kBlob));
      ASSERT_TRUE(got) << c.blob << "/" << c.piece << ": " << got.error().message();
      ASSERT_TRUE(*got) << c.blob << "/" << c.piece;
      EXPECT_TRUE(std::ranges::equal((*got)->span(), data)) << c.blob << "/" << c.piece;
    }
    server.join();
  }
}

TEST(BlobClient, NotFoundFaultAndUnreachableServer) {
  auto server = start_server();
  server->insert(1, kBlob, bytes_of("x"));
  server->set_fault(BlobFault::NotFound, BlobOp::Get);
  const BlobClient client(server->address());
  auto r = run_sync(client.get(1, kBlob));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(run_sync(client.list(1)));  // the switch is limited to gets

  for (std::string_view addr : {"127.0.0.1", "127.0.0.1:notaport", "no-such-host.invalid:1"}) {
    auto bad = run_sync(BlobClient(std::string(addr)).list(0));
    ASSERT_FALSE(bad) << addr;
    EXPECT_EQ(bad.error().kind, WireError::Kind::Io) << addr;
  }
}

TEST(BlobClient, FrameLimitInBothDirections) {
  auto server = start_server();
  const BlobClient client(server->address());
  // A request payload of exactly the limit is sent; one byte more is refused before writing.
  std::vector<std::uint8_t> big(kMaxFrame - 48, 0x5a);
  ASSERT_TRUE(run_sync(client.put(0, kBlob, big, 0)));
  big.push_back(1);
  const auto conns = server->connections();
  auto over = run_sync(client.put(0, kBlob, big, 0));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "frame too large: 67112961 bytes (max 67112960)");
  EXPECT_EQ(server->count(BlobOp::Put), 1u);
  // The connection was opened all the same; the server may count it after the client gave up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server->connections() < conns + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(server->connections(), conns + 1);

  // An answer of exactly the limit is read: Found adds 16 bytes around the data.
  const Uuid other = Uuid::random_v4();
  server->insert(0, other, std::vector<std::uint8_t>(kMaxFrame - 16, 0x33));
  auto got = run_sync(client.get(0, other));
  ASSERT_TRUE(got && *got) << (got ? "" : got.error().message());
  EXPECT_EQ((*got)->size(), kMaxFrame - 16);
}

}  // namespace
}  // namespace quorv::blobwire
