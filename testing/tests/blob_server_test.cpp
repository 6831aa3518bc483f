#include "testing/blob_server.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <iterator>

#include "blobwire/client.h"
#include "blobwire/wire.h"
#include "child.h"
#include "testing/eventually.h"
#include "testing/run.h"

namespace quorv::testing {
namespace {

using blobwire::BlobClient;
using blobwire::Uuid;

std::filesystem::path temp_dir(std::string_view name) {
  auto p = std::filesystem::temp_directory_path() /
           (std::string(name) + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::remove_all(p);
  return p;
}

TEST(BlobServer, DirectoryStorageSurvivesARestart) {
  const auto dir = temp_dir("blobs");
  const Uuid id = Uuid::random_v4();
  const std::vector<std::uint8_t> data{1, 2, 3, 4};
  {
    auto s = std::move(*BlobServer::start({.dir = dir}));
    ASSERT_TRUE(run_sync(BlobClient(s->address()).put(2, id, data, 0)));
  }
  auto s = std::move(*BlobServer::start({.dir = dir}));
  const BlobClient client(s->address());
  auto got = run_sync(client.get(2, id));
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(std::ranges::equal((*got)->span(), data));
  auto listing = run_sync(client.list(2));
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ((*listing)[0].blob, id);
  EXPECT_EQ((*listing)[0].len, 4u);
  ASSERT_TRUE(run_sync(client.remove(2, id, 0)));
  EXPECT_FALSE(s->holds(2, id));
  std::filesystem::remove_all(dir);
}

TEST(BlobServer, RefusingAndListeningAgainOnTheSamePort) {
  auto s = std::move(*BlobServer::start());
  const auto port = s->port();
  const BlobClient client(s->address());
  s->set_fault(BlobFault::Refuse);
  EXPECT_FALSE(run_sync(client.list(0)));
  s->set_fault(BlobFault::None);
  EXPECT_EQ(s->port(), port);
  EXPECT_TRUE(run_sync(client.list(0)));
}

// A Put's data is read apart from the fields around it, stripe-sized data into pooled (or warm)
// buffers: whatever its size, it reads back exactly, also after a stored blob's buffer was reused.
TEST(BlobServer, PutDataOfAnySizeReadsBackExactly) {
  for (const std::size_t warm : {std::size_t{0}, std::size_t{2}}) {
    auto s = std::move(*BlobServer::start({.warm_stripes = warm}));
    const BlobClient client(s->address());
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{48}, (std::size_t{5} << 20) + 3,
                                   std::size_t{16} << 20, std::size_t{16} << 20}) {
      std::vector<std::uint8_t> data(size);
      for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + size);
      const Uuid id = Uuid::random_v4();
      ASSERT_TRUE(run_sync(client.put(1, id, data, 0))) << size;
      auto got = run_sync(client.get(1, id));
      ASSERT_TRUE(got && *got) << size;
      EXPECT_TRUE(std::ranges::equal((*got)->span(), data)) << "size " << size << " warm " << warm;
      ASSERT_TRUE(run_sync(client.remove(1, id, 0)));
    }
  }
}

// A Put frame whose data length does not match the frame is refused, and nothing is stored.
TEST(BlobServer, PutWithAMismatchedDataLengthIsRefused) {
  namespace asio = boost::asio;
  auto s = std::move(*BlobServer::start());
  const Uuid id = Uuid::random_v4();
  constexpr std::size_t kData = 10;
  std::vector<std::uint8_t> frame(4 + 48 + kData);
  blobwire::put_u32_be(frame.data(), static_cast<std::uint32_t>(frame.size() - 4));
  blobwire::put_le(frame.data() + 4, 0, 4);  // Put
  blobwire::put_le(frame.data() + 8, 3, 4);
  blobwire::put_le(frame.data() + 12, 16, 8);
  std::copy(id.bytes.begin(), id.bytes.end(), frame.begin() + 20);
  blobwire::put_le(frame.data() + 36, kData + 1, 8);  // one more than the frame carries

  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), s->port()});
  asio::write(sock, asio::buffer(frame));
  std::array<std::uint8_t, 4> prefix{};
  asio::read(sock, asio::buffer(prefix));
  std::vector<std::uint8_t> payload(blobwire::get_u32_be(prefix.data()));
  asio::read(sock, asio::buffer(payload));
  const auto answer = blobwire::decode_resp(payload);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<blobwire::resp::ServerError>(*answer));
  EXPECT_FALSE(s->holds(3, id));
}

// Get answers count the blob bytes they read. Within a read capacity a blob goes out no faster
// than the capacity allows.
TEST(BlobServer, GetsCountTheBytesTheyRead) {
  struct Case {
    double mib_per_s;
    std::size_t size;
    std::chrono::milliseconds at_least;
  };
  for (const Case c : {Case{0, (std::size_t{3} << 20) + 5, {}}, Case{0, 0, {}},
                       Case{8, (std::size_t{2} << 20) + 5, std::chrono::milliseconds(250)}}) {
    auto s = std::move(*BlobServer::start({.read_mib_per_s = c.mib_per_s}));
    const BlobClient client(s->address());
    const std::vector<std::uint8_t> data(c.size, 0x5a);
    const Uuid id = Uuid::random_v4();
    ASSERT_TRUE(run_sync(client.put(1, id, data, 0)));
    EXPECT_EQ(s->bytes_read(), 0u) << "a put reads nothing";
    for (std::uint64_t round = 1; round <= 2; ++round) {
      const auto start = std::chrono::steady_clock::now();
      auto got = run_sync(client.get(1, id));
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_TRUE(got && *got) << c.mib_per_s;
      EXPECT_TRUE(std::ranges::equal((*got)->span(), data)) << c.mib_per_s;
      EXPECT_EQ(s->bytes_read(), round * c.size) << c.mib_per_s;
      EXPECT_GE(took, c.at_least) << c.mib_per_s;
    }
  }
}

// Within a read capacity, a blob is read only as its client takes it: a client that takes 1 MiB of
// 16 MiB and leaves costs that and what the sockets between hold, not the whole blob.
TEST(BlobServer, AReadCapacityReadsOnlyWhatTheClientTakes) {
  namespace asio = boost::asio;
  constexpr std::size_t kBlob = std::size_t{16} << 20;
  constexpr std::size_t kTaken = std::size_t{1} << 20;
  auto s = std::move(*BlobServer::start({.read_mib_per_s = 32}));
  const Uuid id = Uuid::random_v4();
  s->insert(0, id, std::vector<std::uint8_t>(kBlob, 1));

  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.open(asio::ip::tcp::v4());
  sock.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  sock.connect({asio::ip::make_address("127.0.0.1"), s->port()});
  const auto payload = blobwire::encode(blobwire::Req{blobwire::req::Get{0, id}});
  std::array<std::uint8_t, 4> head{};
  blobwire::put_u32_be(head.data(), static_cast<std::uint32_t>(payload.size()));
  const std::array<asio::const_buffer, 2> frame{asio::buffer(head), asio::buffer(payload)};
  asio::write(sock, frame);
  std::vector<std::uint8_t> taken(kTaken);
  asio::read(sock, asio::buffer(taken));
  sock.close();
  ASSERT_TRUE(eventually([&] { return s->open_connections() == 0; }));
  // The server's send buffer grows to 4 MiB at most on loopback.
  EXPECT_LT(s->bytes_read(), kTaken + (std::size_t{6} << 20));
}

// The executable prints its address, keeps its counts in the stats file and serves until SIGTERM.
TEST(BlobServer, ExecutablePrintsItsAddress) {
  const auto dir = temp_dir("blobs-bin");
  const auto stats = temp_dir("blobs-stats");
  Child child({QUORV_BLOB_SERVER_BIN, "--port", "0", "--dir", dir.string(), "--stats", stats.string()});
  const std::string text = child.first_line();
  ASSERT_TRUE(text.starts_with("listening on 127.0.0.1:")) << text;
  const std::string address = text.substr(std::string_view("listening on ").size());
  const Uuid id = Uuid::random_v4();
  ASSERT_TRUE(run_sync(BlobClient(address).put(0, id, std::vector<std::uint8_t>{9, 8}, 0)));
  EXPECT_TRUE(std::filesystem::exists(dir / "0" / id.to_string()));
  ASSERT_TRUE(run_sync(BlobClient(address).get(0, id)));
  const auto stats_text = [&] {
    std::ifstream in(stats);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string counted = "gets=1 bytes_read=2 connections=2 puts=2:1\n";
  EXPECT_TRUE(eventually([&] { return stats_text() == counted; })) << stats_text();
  EXPECT_EQ(child.stop(), 0);
  EXPECT_EQ(stats_text(), counted);
  std::filesystem::remove_all(dir);
  std::filesystem::remove(stats);

  // A slow replica: every answer comes at least the delay after its request.
  Child slow({QUORV_BLOB_SERVER_BIN, "--port", "0", "--delay-ms", "300"});
  const std::string slow_text = slow.first_line();
  ASSERT_TRUE(slow_text.starts_with("listening on ")) << slow_text;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_sync(BlobClient(slow_text.substr(13)).put(0, id, std::vector<std::uint8_t>{9}, 0)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(slow.stop(), 0);
}

}  // namespace
}  // namespace quorv::testing
