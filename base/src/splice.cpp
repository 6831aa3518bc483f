#include "base/net/splice.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorv {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto use = asio::as_tuple(asio::use_awaitable);
// A larger pipe moves more per system call; the default of 64 KiB stays when the system refuses.
constexpr int kPipeSize = 1024 * 1024;

class Pipe {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }

  error_code open() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return {errno, boost::system::system_category()};
    const int size = ::fcntl(fds_[1], F_SETPIPE_SZ, kPipeSize);
    capacity_ = size > 0 ? static_cast<std::size_t>(size) : 64 * 1024;
    return {};
  }

  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  std::size_t capacity() const { return capacity_; }

 private:
  int fds_[2] = {-1, -1};
  std::size_t capacity_ = 0;
};

error_code last_error() { return {errno, boost::system::system_category()}; }

// How much the source must hold before a wait for it ends. A relay that drains its source faster
// than the sender fills it would otherwise be woken, and wake the sender's side of the kernel, for
// every small write; on loopback that wake-up cost lands on the sender and halves its rate.
constexpr std::size_t kReadLowWater = 256 * 1024;
// How long a wait for the low-water mark may last: the bytes of a slow source still go on
// promptly, and only a fast one is gathered into larger moves.
constexpr auto kGatherFor = std::chrono::milliseconds(2);

// SO_RCVLOWAT of a socket for the length of one move; the socket goes back to the default after,
// as its owner may read from it again.
class LowWater {
 public:
  explicit LowWater(int fd) : fd_(fd) {}
  LowWater(const LowWater&) = delete;
  LowWater& operator=(const LowWater&) = delete;
  ~LowWater() {
    if (current_ != 1) apply(1);
  }

  void set(std::size_t bytes) {
    const int want = static_cast<int>(std::clamp<std::size_t>(bytes, 1, kReadLowWater));
    if (want != current_ && apply(want)) current_ = want;
  }

 private:
  bool apply(int value) const { return ::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0; }

  int fd_;
  int current_ = 1;
};

// splice(2) into a socket whose peer has gone raises SIGPIPE, which would end the process, and it
// has no MSG_NOSIGNAL: the signal is held back for the call and one it raised is taken away.
ssize_t splice_to_socket(int pipe_fd, int socket_fd, std::size_t n) {
  sigset_t pipe_only;
  sigset_t old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t m = ::splice(pipe_fd, nullptr, socket_fd, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  const int err = errno;
  if (m < 0 && err == EPIPE) {
    const timespec now{};
    while (::sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return m;
}

// Waits until `socket` is ready for `what` or the deadline passes.
Task<error_code> wait_ready(tcp::socket& socket, tcp::socket::wait_type what,
                            std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) {
    auto [ec] = co_await socket.async_wait(what, use);
    co_return ec;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  auto done = co_await (socket.async_wait(what, use) || timer.async_wait(use));
  if (done.index() == 1) co_return asio::error::timed_out;
  co_return std::get<0>(std::get<0>(done));
}

}  // namespace

Task<std::expected<void, error_code>> splice_between(tcp::socket& from, tcp::socket& to, std::uint64_t count,
                                                     SpliceLimits limits) {
  Pipe pipe;
  if (auto ec = pipe.open()) co_return std::unexpected(ec);
  error_code ec;
  from.native_non_blocking(true, ec);
  if (!ec) to.native_non_blocking(true, ec);
  if (ec) co_return std::unexpected(ec);

  LowWater low_water(from.native_handle());
  std::uint64_t left = count;  // still to be read from `from`
  std::size_t held = 0;        // in the pipe, not yet written to `to`
  bool gather = true;          // wait for the low-water mark rather than for any byte
  while (left > 0 || held > 0) {
    bool starved = false;
    if (left > 0 && held < pipe.capacity()) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, pipe.capacity() - held));
      const ssize_t n = ::splice(from.native_handle(), nullptr, pipe.write_end(), nullptr, want,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        gather = true;
        left -= static_cast<std::uint64_t>(n);
        held += static_cast<std::size_t>(n);
      } else if (n == 0) {
        co_return std::unexpected(error_code(asio::error::eof));
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        starved = true;
      } else if (errno != EINTR) {
        co_return std::unexpected(last_error());
      }
    }
    if (held == 0) {
      if (starved && gather) {
        // Never more than is still to come, or the last bytes would not end the wait.
        low_water.set(static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadLowWater)));
        auto until = std::chrono::steady_clock::now() + kGatherFor;
        const bool bounded = limits.read_deadline && *limits.read_deadline <= until;
        if (bounded) until = *limits.read_deadline;
        if (auto wec = co_await wait_ready(from, tcp::socket::wait_read, until)) {
          if (wec != asio::error::timed_out || bounded) co_return std::unexpected(wec);
          gather = false;  // a slow source: take what it has, then wait for any byte
        }
      } else if (starved) {
        low_water.set(1);
        if (auto wec = co_await wait_ready(from, tcp::socket::wait_read, limits.read_deadline)) co_return std::unexpected(wec);
      }
      continue;
    }
    const ssize_t m = splice_to_socket(pipe.read_end(), to.native_handle(), held);
    if (m > 0) {
      held -= static_cast<std::size_t>(m);
    } else if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Only wait for the client once the pipe is full or the source has nothing either.
      if (starved || held == pipe.capacity() || left == 0) {
        const auto deadline = std::chrono::steady_clock::now() + limits.write_timeout;
        if (auto wec = co_await wait_ready(to, tcp::socket::wait_write, deadline)) co_return std::unexpected(wec);
      }
    } else if (m == 0 || errno != EINTR) {
      co_return std::unexpected(m == 0 ? error_code(asio::error::broken_pipe) : last_error());
    }
  }
  co_return std::expected<void, error_code>{};
}

}  // namespace quorv
