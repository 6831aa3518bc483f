#include "accept_loop.h"

#include <sys/socket.h>

namespace quorv::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::expected<void, std::string> AcceptLoop::start(const tcp::endpoint& at, OnAccept on_accept) {
  error_code ec;
  acceptor_.open(at.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  on_accept_ = std::move(on_accept);
  thread_ = std::thread([this] {
    while (!stopping_) {
      error_code ec;
      tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      if (ec) {
        if (stopping_) return;
        continue;
      }
      ++accepted_;
      s.set_option(tcp::no_delay(true), ec);
      on_accept_(std::move(s));
    }
  });
  return {};
}

void AcceptLoop::stop() {
  if (stopping_.exchange(true)) return;
  if (acceptor_.is_open()) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  error_code ec;
  acceptor_.close(ec);
}

tcp::endpoint any_loopback_port() { return {asio::ip::make_address_v4("127.0.0.1"), 0}; }

}  // namespace quorv::testing
