/*
 * Runs one blocking accept thread and one thread per connection for the loopback servers.
 * AcceptLoop passes each accepted socket to a callback, and ConnectionThreads keeps the sockets it
 * is given in a list guarded by a mutex. Both stop the same way: set a flag, shut the socket down
 * to wake the blocked call, then join.
 */
#include "accept_loop.h"

#include <sys/socket.h>

#include <algorithm>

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
        // The flag is set before the listener is shut down, so the accept that this wakes ends the
        // loop; other accept errors are retried.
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
  // Closed only after the join, so the accept thread never uses a closed descriptor.
  acceptor_.close(ec);
}

tcp::endpoint any_loopback_port() { return {asio::ip::make_address_v4("127.0.0.1"), 0}; }

void ConnectionThreads::start(tcp::socket socket, Serve serve) {
  std::lock_guard lock(mu_);
  if (stopped_) {
    error_code ec;
    socket.close(ec);
    return;
  }
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->closed) {
      // A thread sets `closed` as its last step under mu_, so joining it with mu_ held cannot
      // deadlock.
      it->thread.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
  // The thread keeps a reference to this element; list nodes stay put when others are added,
  // erased or spliced.
  Conn& c = conns_.emplace_back(std::move(socket));
  c.thread = std::thread([this, &c, serve = std::move(serve)] {
    serve(c.socket);
    std::lock_guard lock(mu_);
    error_code ec;
    c.socket.shutdown(tcp::socket::shutdown_both, ec);
    c.socket.close(ec);
    c.closed = true;
  });
}

void ConnectionThreads::stop() {
  std::list<Conn> done;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (Conn& c : conns_)
      if (!c.closed) ::shutdown(c.socket.native_handle(), SHUT_RDWR);
    // Moved out so that the joins run without mu_, which each ending thread needs to mark itself
    // closed.
    done.splice(done.end(), conns_);
  }
  for (Conn& c : done)
    if (c.thread.joinable()) c.thread.join();
}

std::size_t ConnectionThreads::open() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) { return !c.closed; }));
}

}  // namespace quorv::testing
