// The gateway stack (gateway/stack) for the tests: started or the test fails. `StackTest` drives
// it through the entry points, as project "p1" by internal token unless told otherwise;
// `ListenerStack` serves it on a loopback port for the test clients.
#pragma once

#include "gateway/blob/stripes.h"
#include "gateway/index/index_store.h"
#include "gateway/stack/gateway_stack.h"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "testing/body.h"
#include "testing/http_client.h"
#include "testing/s3_client.h"

namespace quorv::gw::testing {

using quorv::testing::pattern;

inline std::unique_ptr<GatewayStack> must_start(StackOptions options) {
  auto started = GatewayStack::start(std::move(options));
  if (!started) {
    ADD_FAILURE() << "gateway stack: " << started.error();
    return nullptr;
  }
  return std::move(*started);
}

class StackTest : public ::testing::Test {
 protected:
  // `tables`: false leaves the node without index tables, so every index read fails.
  explicit StackTest(bool tables = true) {
    StackOptions options;
    options.index_tables = tables;
    stack_ = must_start(std::move(options));
  }

  template <class T>
  T run(Task<T> task) {
    return stack_->run(std::move(task));
  }

  Response send(std::string method, std::string target, std::string body = {}, HeaderList extra = {},
                std::string project = "p1") {
    return stack_->send(std::move(method), std::move(target), std::move(body), std::move(extra), std::move(project));
  }

  S3Object seed(std::string bucket, std::string key, std::string_view data, std::size_t stripe = kStripeSize,
                std::string content_type = "text/plain") {
    auto row = stack_->seed(std::move(bucket), std::move(key), data, stripe, std::move(content_type));
    EXPECT_TRUE(row.has_value()) << row.error();
    return row.value_or(S3Object{});
  }

  std::string data_of(const std::vector<BlobRef>& manifest) const { return stack_->data_of(manifest); }

  std::optional<S3Object> object(std::string_view bucket, std::string_view key) const {
    return stack_->index().get(bucket, key).value();
  }

  static std::string md5_hex(std::string_view data) { return hex_lower(md5(data)); }

  std::unique_ptr<GatewayStack> stack_;
};

// The stack behind its S3 listener.
class ListenerStack {
 public:
  explicit ListenerStack(int blob_servers = 1, StackOptions options = {}) {
    options.blob_servers = blob_servers;
    options.listener = true;
    stack_ = must_start(std::move(options));
  }

  GatewayStack& stack() const { return *stack_; }
  const std::shared_ptr<AppState>& state() const { return stack_->state(); }
  IndexStore& index() const { return stack_->index(); }
  quorv::testing::BlobServer& blob_server(std::size_t i = 0) const { return stack_->blob_server(i); }
  template <class T>
  T run(Task<T> task) {
    return stack_->run(std::move(task));
  }

  std::uint16_t port() const { return stack_->port(); }
  quorv::testing::Endpoint endpoint() const {
    quorv::testing::Endpoint e;
    e.port = stack_->port();
    return e;
  }
  // A client signing as the tenant of project p1.
  quorv::testing::S3Client client(quorv::testing::HttpClientOptions options = {}) const {
    quorv::testing::Credentials c;
    c.access_key = std::string(kTenantKey);
    c.secret = std::string(kTenantSecret);
    return quorv::testing::S3Client(endpoint(), c, options);
  }
  // Unsigned requests.
  quorv::testing::HttpClient http() const { return quorv::testing::HttpClient("127.0.0.1", stack_->port()); }

 private:
  std::unique_ptr<GatewayStack> stack_;
};

// The answer of a test client's request, which must have been sent and answered.
inline quorv::testing::HttpResponse must(std::expected<quorv::testing::HttpResponse, quorv::testing::HttpError> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : quorv::testing::HttpResponse{};
}

// Text of one element of an XML answer (first occurrence), or "".
inline std::string xml_text(std::string_view doc, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  const auto a = doc.find(open);
  if (a == std::string_view::npos) return {};
  const auto b = doc.find(close, a);
  if (b == std::string_view::npos) return {};
  return std::string(doc.substr(a + open.size(), b - a - open.size()));
}

}  // namespace quorv::gw::testing
