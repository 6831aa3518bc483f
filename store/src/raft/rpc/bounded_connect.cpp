/*
 * Bounds a name lookup and the TCP connects after it by one deadline. A timer sets a flag and runs
 * whichever cancel action is armed at that moment. connect_tcp arms an action before each wait,
 * disarms it afterwards, and reads the flag before it looks at the result.
 */
#include "raft/rpc/bounded_connect.h"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ruvel::raft {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Deadline earliest(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

Cutoff::Cutoff(const asio::any_io_executor& strand, Deadline at)
    : state_(std::make_shared<State>()), timer_(strand) {
  if (!at) return;
  timer_.expires_at(*at);
  // The handler holds the shared state, not `this`, since a cancelled wait still completes later,
  // when the Cutoff may be gone.
  timer_.async_wait([state = state_](boost::system::error_code ec) {
    if (ec) return;
    state->fired = true;
    if (auto cut = std::exchange(state->cut, nullptr)) cut();
  });
}

Cutoff::~Cutoff() {
  // An expired timer's handler may already be queued, beyond the reach of cancel(); with no cut
  // left it cannot touch locals the lambda captured by reference.
  state_->cut = nullptr;
  timer_.cancel();
}

void Cutoff::arm(std::function<void()> cut) { state_->cut = std::move(cut); }

void Cutoff::disarm() { state_->cut = nullptr; }

bool Cutoff::fired() const { return state_->fired; }

asio::awaitable<std::expected<tcp::socket, std::string>> connect_tcp(std::string address,
                                                                     Deadline deadline) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  const std::string kTimedOut = "connect timed out";
  auto ex = co_await asio::this_coro::executor;
  // The last colon splits, so "[::1]:80" gives port "80" and host "[::1]", then "::1" without
  // brackets.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) co_return std::unexpected("invalid socket address " + address);
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  Cutoff cutoff(ex, deadline);
  boost::system::error_code not_numeric;
  asio::ip::make_address(host, not_numeric);
  tcp::resolver resolver(ex);
  // A name lookup runs on a thread of its own and cannot be stopped once it has begun; the
  // cutoff only spares the wait for one that has not.
  if (cutoff.fired()) co_return std::unexpected(kTimedOut);
  cutoff.arm([&resolver] { resolver.cancel(); });
  auto [rec, endpoints] = co_await resolver.async_resolve(
      host, port, not_numeric ? tcp::resolver::flags() : tcp::resolver::numeric_host, kTuple);
  cutoff.disarm();
  // Tested before `rec`, so a cancelled lookup reports the timeout, not an abort error.
  if (cutoff.fired()) co_return std::unexpected(kTimedOut);
  if (rec) co_return std::unexpected(rec.message());
  if (endpoints.empty()) co_return std::unexpected(std::string("could not resolve to any address"));

  boost::system::error_code last;
  for (const auto& entry : endpoints) {
    if (cutoff.fired()) co_return std::unexpected(kTimedOut);
    tcp::socket attempt(ex);
    cutoff.arm([&attempt] {
      boost::system::error_code ignored;
      attempt.close(ignored);
    });
    auto [cec] = co_await attempt.async_connect(entry.endpoint(), kTuple);
    cutoff.disarm();
    // Even a connect that succeeded is dropped here, because the cut has closed its socket.
    if (cutoff.fired()) co_return std::unexpected(kTimedOut);
    if (!cec) co_return std::move(attempt);
    last = cec;
  }
  // The list was not empty, so `last` holds a real failure.
  co_return std::unexpected(last.message());
}

}  // namespace ruvel::raft
