// Body streams for tests: scripted input items, and a reader that drains a stream item by item.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proxy/body_stream.h"
#include "testing/run.h"

namespace quorv::proxy::test {

// Yields the given items in order, then the error if one is given, else the end.
class ScriptedStream final : public ByteStream {
 public:
  explicit ScriptedStream(std::vector<std::string> items, std::optional<std::string> error = std::nullopt)
      : items_(items.begin(), items.end()), error_(std::move(error)) {}

  Task<StreamItem> next() override {
    ++polls_;
    if (!items_.empty()) {
      std::string item = std::move(items_.front());
      items_.pop_front();
      co_return item;
    }
    if (error_) co_return std::unexpected(StreamError{*std::exchange(error_, std::nullopt)});
    co_return std::nullopt;
  }

  // How often next() was called: shows whether a consumer read further than it needed.
  int polls() const { return polls_; }

 private:
  std::deque<std::string> items_;
  std::optional<std::string> error_;
  int polls_ = 0;
};

inline BoxedStream scripted(std::vector<std::string> items, std::optional<std::string> error = std::nullopt) {
  return std::make_unique<ScriptedStream>(std::move(items), std::move(error));
}

// `bytes` cut into items of `piece` bytes.
inline std::vector<std::string> pieces(const std::string& bytes, std::size_t piece) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < bytes.size(); at += piece) out.push_back(bytes.substr(at, piece));
  return out;
}

struct Drained {
  std::vector<std::string> items;    // every piece, in order
  std::optional<std::string> error;  // the error text the stream ended with
  std::string bytes() const {
    std::string all;
    for (const std::string& i : items) all += i;
    return all;
  }
};

// Reads until the end or the first error; `max_items` guards against a stream that never ends.
inline Drained drain(ByteStream& stream, std::size_t max_items = 1u << 20) {
  return quorv::testing::run_sync([&]() -> Task<Drained> {
    Drained out;
    while (out.items.size() < max_items) {
      StreamItem item = co_await stream.next();
      if (!item) {
        out.error = item.error().text;
        break;
      }
      if (!*item) break;
      out.items.push_back(std::move(**item));
    }
    co_return out;
  }());
}

}  // namespace quorv::proxy::test
