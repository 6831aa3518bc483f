#include "testing/blob_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>


#include "blobwire/client.h"
#include "child.h"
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

// The executable prints its address and serves until SIGTERM.
TEST(BlobServer, ExecutablePrintsItsAddress) {
  const auto dir = temp_dir("blobs-bin");
  Child child({QUORV_BLOB_SERVER_BIN, "--port", "0", "--dir", dir.string()});
  const std::string text = child.first_line();
  ASSERT_TRUE(text.starts_with("listening on 127.0.0.1:")) << text;
  const std::string address = text.substr(std::string_view("listening on ").size());
  const Uuid id = Uuid::random_v4();
  ASSERT_TRUE(run_sync(BlobClient(address).put(0, id, std::vector<std::uint8_t>{9}, 0)));
  EXPECT_TRUE(std::filesystem::exists(dir / "0" / id.to_string()));
  EXPECT_EQ(child.stop(), 0);
  std::filesystem::remove_all(dir);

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
