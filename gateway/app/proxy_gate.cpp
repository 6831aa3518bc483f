#include "gateway/app/proxy_gate.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace quorv::gw {
namespace {

// A proxied body is held to the same limit as one the gateway keeps.
static_assert(proxy::kMaxBodyBytes == kMaxBodyBytes);

using namespace boost::asio::experimental::awaitable_operators;

// The tenant's body as the proxy reads it, read on demand: the first read tells a client that
// expects it to go on. Pieces are read straight into storage the outbound writer hands back.
class TenantBody final : public proxy::ByteStream {
 public:
  explicit TenantBody(BodyReader& reader) : reader_(reader) {}

  Task<proxy::StreamItem> next() override {
    if (done_) co_return std::nullopt;
    std::string piece = std::exchange(spare_, {});
    piece.resize(kPiece);
    auto n = co_await reader_.read(piece);
    if (!n) {
      done_ = true;
      co_return std::unexpected(proxy::StreamError{std::string("reading the request body failed: ") +
                                                   std::string(to_string(n.error()))});
    }
    if (*n == 0) {
      done_ = true;
      co_return std::nullopt;
    }
    piece.resize(*n);
    co_return piece;
  }

  void give_back(std::string spent) override {
    if (!done_ && spent.capacity() > spare_.capacity()) spare_ = std::move(spent);
  }

 private:
  static constexpr std::size_t kPiece = 256 * 1024;
  BodyReader& reader_;
  std::string spare_;
  bool done_ = false;
};

// A streamed provider body as the HTTP layer writes it. A provider that stalls mid-body must not
// keep the permit of a client that has hung up, so each wait for the provider also watches the
// client.
class RelayedBody final : public BodySource {
 public:
  RelayedBody(proxy::BoxedStream stream, std::function<Task<void>()> client_gone)
      : stream_(std::move(stream)), client_gone_(std::move(client_gone)) {}

  Task<std::expected<BodyPiece, std::string>> next() override {
    recycle();
    proxy::StreamItem item = std::unexpected(proxy::StreamError{"the client went away"});
    if (client_gone_) {
      auto first = co_await (stream_->next() || client_gone_());
      if (first.index() == 0) item = std::move(std::get<0>(first));
    } else {
      item = co_await stream_->next();
    }
    if (!item) {
      stream_ = std::make_unique<proxy::EmptyStream>();  // the provider's connection and the permit go now
      co_return std::unexpected(std::move(item.error().text));
    }
    if (!*item) co_return BodyPiece{};
    last_ = std::make_shared<std::string>(std::move(**item));
    co_return BodyPiece{last_, *last_};
  }

  bool sends_to_socket() const override { return stream_->sends_to_socket(); }

  Task<std::expected<std::uint64_t, std::string>> send_to(boost::asio::ip::tcp::socket& client, std::uint64_t max,
                                                          std::chrono::steady_clock::duration write_timeout) override {
    recycle();
    std::expected<std::uint64_t, proxy::StreamError> moved = std::unexpected(proxy::StreamError{"the client went away"});
    if (client_gone_) {
      auto first = co_await (stream_->send_to(client, max, write_timeout) || client_gone_());
      if (first.index() == 0) moved = std::move(std::get<0>(first));
    } else {
      moved = co_await stream_->send_to(client, max, write_timeout);
    }
    if (!moved) {
      stream_ = std::make_unique<proxy::EmptyStream>();  // the provider's connection and the permit go now
      co_return std::unexpected(std::move(moved.error().text));
    }
    co_return *moved;
  }

 private:
  // The piece handed out last goes back to the provider's stream once the HTTP layer has let go
  // of it (it has, by the time it asks for the next one).
  void recycle() {
    if (last_ && last_.use_count() == 1) stream_->give_back(std::move(*last_));
    last_.reset();
  }

  proxy::BoxedStream stream_;
  std::shared_ptr<std::string> last_;
  std::function<Task<void>()> client_gone_;
};

Response to_response(proxy::ProxyResponse r, const std::function<Task<void>()>& client_gone) {
  Response out;
  out.status = r.status;
  out.headers = std::move(r.headers);
  out.body = std::move(r.body);
  if (r.stream) {
    out.stream = std::make_shared<RelayedBody>(std::move(r.stream), client_gone);
    out.head_before_body = true;
  }
  return out;
}

Response to_response(proxy::ForwardResult result, const std::function<Task<void>()>& client_gone) {
  if (result) return to_response(std::move(*result), client_gone);
  return to_response(proxy::ProxyResponse::from(std::move(result.error()).into_response()), client_gone);
}

class Gate final : public ProxyGate {
 public:
  explicit Gate(std::shared_ptr<proxy::ProxyState> state) : state_(std::move(state)) {}

  bool serves(std::string_view bucket) const override { return state_->snapshot()->bucket(bucket) != nullptr; }

  Task<Response> forward(Request& req, const RequestView& view) override {
    // The router's one reading of the target is the proxy's: bucket, key, path and query alike.
    proxy::ProxyRequest pr;
    pr.method = req.method;
    pr.path = view.path;
    pr.raw_query = view.raw_query;
    if (view.target) pr.where = proxy::Target{view.target->bucket, view.raw_key};
    pr.headers = req.headers;
    pr.body = std::make_unique<TenantBody>(*req.body);
    pr.client = req.client;
    // Arguments bound before the await, for GCC 12.
    Task<proxy::ForwardResult> forwarding = proxy::forward(state_, std::move(pr));
    if (!req.client_gone) {
      proxy::ForwardResult result = co_await std::move(forwarding);
      co_return to_response(std::move(result), {});
    }
    auto first = co_await (std::move(forwarding) || req.client_gone());
    // Nobody reads the answer to a client that went away.
    if (first.index() == 1) co_return Response{.status = 499};
    co_return to_response(std::move(std::get<0>(first)), req.client_gone);
  }

 private:
  std::shared_ptr<proxy::ProxyState> state_;
};

}  // namespace

std::shared_ptr<ProxyGate> make_proxy_gate(std::shared_ptr<proxy::ProxyState> state) {
  return std::make_shared<Gate>(std::move(state));
}

}  // namespace quorv::gw
