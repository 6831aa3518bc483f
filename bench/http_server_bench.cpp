// The S3 listener's HTTP layer on loopback: small keep-alive requests, streamed uploads read by
// the handler as they arrive (with an MD5 over them, as PUT does), and streamed downloads.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "gateway/http/server.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using quorv::gw::BodySource;
using quorv::gw::Request;
using quorv::gw::Response;
using quorv::Task;

constexpr std::size_t kMiB = 1 << 20;

// Every piece shares ownership of one 1 MiB string, so streaming a large body costs no allocation
// or copy per piece here, and the view stays valid for as long as its holder keeps the pointer.
class Pieces final : public BodySource {
 public:
  explicit Pieces(std::size_t total) : left_(total), piece_(std::make_shared<const std::string>(kMiB, 'd')) {}
  Task<std::expected<quorv::gw::BodyPiece, std::string>> next() override {
    // The last piece may be short: a total of 2.5 MiB gives 1 MiB, 1 MiB, then 0.5 MiB. Once left_
    // is 0, further calls yield an empty piece, not an error.
    const std::size_t n = std::min(left_, piece_->size());
    left_ -= n;
    co_return quorv::gw::BodyPiece{piece_, std::string_view(*piece_).substr(0, n)};
  }

 private:
  std::size_t left_;
  std::shared_ptr<const std::string> piece_;
};

Task<Response> handle(Request& req) {
  Response res;
  if (req.method == "PUT") {
    quorv::Md5 md5;
    std::vector<char> buf(kMiB);
    std::size_t total = 0;
    while (true) {
      auto got = co_await req.body->read(buf);
      if (!got || *got == 0) break;
      // The buffer is reused, so only the first *got bytes belong to this read; anything after
      // them is left over from earlier.
      md5.update(std::string_view(buf.data(), *got));
      total += *got;
    }
    res.body = quorv::hex_lower(md5.finish()) + " " + std::to_string(total);
  } else if (req.target.starts_with("/large/")) {
    // Dropping the 7 characters of "/large/" leaves the byte count, so "/large/67108864" asks for
    // 64 MiB. std::stoull throws if no digits follow.
    const std::size_t size = std::stoull(req.target.substr(7));
    res.headers.emplace_back("content-length", std::to_string(size));
    res.stream = std::make_shared<Pieces>(size);
  } else {
    res.body = "ok";
  }
  co_return res;
}

class Server {
 public:
  // Port 0 lets the system pick a free port, which port() reads back. The acceptor is already
  // listening once constructed, so a client can connect before the coroutine first runs.
  Server() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // Spawned before the threads start, because run() returns at once on a context that has no
    // work.
    asio::co_spawn(io_, quorv::gw::serve_http(acceptor_, handle), asio::detached);
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Server() {
    // stop() makes run() return without waiting for open connections. The joins must follow before
    // the members go, since destroying a joinable std::thread terminates the program.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// A blocking client that keeps one connection for all its requests. The buffer lives as long as
// the socket because a read may take in bytes beyond the current message, and the next parse needs
// them.
struct Client {
  explicit Client(std::uint16_t port) : socket(io) {
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    // Beast reads as much as the buffer has room for: an empty one reads 512 bytes at a time.
    buffer.reserve(kMiB);
  }
  http::response<http::string_body> exchange(std::string_view head, std::string_view body = {}) {
    // The whole request is sent before any response is read, which suits a handler that drains the
    // body before answering, as the PUT branch does.
    asio::write(socket, asio::buffer(head));
    if (!body.empty()) asio::write(socket, asio::buffer(body));
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::read(socket, buffer, parser);
    return parser.release();
  }
  // The body is counted, not kept: a fresh string per answer would cost the client more page
  // faults and zeroing than the server spends sending it.
  std::uint64_t download(std::string_view head) {
    asio::write(socket, asio::buffer(head));
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    http::read_header(socket, buffer, parser);
    std::uint64_t got = 0;
    while (!parser.is_done()) {
      // Both fields are set again before each read, because the parser moves them on as it fills
      // scratch. Afterwards size holds the room left: with 48576 of 1048576 bytes unused, 1000000
      // are counted.
      parser.get().body().data = scratch.data();
      parser.get().body().size = scratch.size();
      boost::beast::error_code ec;
      http::read(socket, buffer, parser, ec);
      // need_buffer only means scratch is full while more body remains, so the loop goes round
      // again.
      if (ec && ec != http::error::need_buffer) throw boost::system::system_error(ec);
      got += scratch.size() - parser.get().body().size;
    }
    return got;
  }
  // Declared before socket, which is constructed from it.
  asio::io_context io;
  asio::ip::tcp::socket socket;
  boost::beast::flat_buffer buffer;
  std::vector<char> scratch = std::vector<char>(kMiB);
};

void BM_KeepAliveSmallRequests(benchmark::State& state) {
  Server server;
  Client client(server.port());
  for (auto _ : state) {
    auto r = client.exchange("GET /b/k HTTP/1.1\r\nHost: h\r\n\r\n");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time is used because much of the work runs on the server's threads, outside the CPU time of
// the benchmark's own thread.
BENCHMARK(BM_KeepAliveSmallRequests)->UseRealTime();

void BM_StreamedUpload(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
  const std::string body(size, 'u');
  // Head and body are built once, outside the timed loop, so iterations measure transfer and
  // hashing rather than string building.
  const std::string head = "PUT /b/k HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  Server server;
  Client client(server.port());
  for (auto _ : state) {
    auto r = client.exchange(head, body);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_StreamedUpload)->Arg(64)->UseRealTime();

void BM_StreamedDownload(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
  const std::string head = "GET /large/" + std::to_string(size) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  Server server;
  Client client(server.port());
  for (auto _ : state) {
    if (client.download(head) != size) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_StreamedDownload)->Arg(64)->UseRealTime();

}  // namespace
