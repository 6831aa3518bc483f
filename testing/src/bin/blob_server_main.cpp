// quorv-fixture-blob-server: a blob server for the development stack and manual runs.
//   --host ADDR     listen address (default 127.0.0.1)
//   --port N        port (default 0: any free port)
//   --dir PATH      keep blobs in this directory (default: in memory)
//   --threads N     worker threads (default 2)
//   --delay-ms N    answer every request N milliseconds after reading it (a slow replica)
//   --warm-mib N    touch N MiB of stripe buffers before listening and keep them for reuse (the
//                   first puts of a benchmark then do not wait on fresh memory)
//   --read-mib-per-s N  the read capacity all Get answers share (default: unbounded)
//   --write-mib-per-s N  the write capacity all Puts share (default: unbounded)
//   --max-connections N  connections served at once; the others wait in the listen queue
//                   (default: unbounded)
//   --backlog N     the listen queue's length (default: the system's largest)
//   --stats PATH    keep "gets=N bytes_read=N connections=N puts=SIZE:N,..." in PATH (puts by
//                   size rounded down to a power of two), rewritten whole whenever a counter
//                   changed (checked every 100 ms) and once more on stopping
// Prints "listening on HOST:PORT" once ready; stops on SIGINT or SIGTERM.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "testing/blob_server.h"
#include "testing/stop_signals.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "%s\nusage: quorv-fixture-blob-server [--host ADDR] [--port N] [--dir PATH] [--threads N] [--delay-ms N] [--warm-mib N] [--read-mib-per-s N] [--write-mib-per-s N] [--max-connections N] [--backlog N] [--stats PATH]\n", why);
  return 2;
}

// "SIZE:COUNT,..." of the puts by size (see BlobServer::put_sizes); "-" before the first.
std::string put_sizes(const quorv::testing::BlobServer& server) {
  std::string out;
  for (const auto& [size, count] : server.put_sizes()) {
    if (!out.empty()) out += ',';
    out += std::to_string(size) + ':' + std::to_string(count);
  }
  return out.empty() ? "-" : out;
}

// A reader of `path` (a benchmark between its phases) sees one whole line, old or new, never half.
void write_stats(const quorv::testing::BlobServer& server, const std::filesystem::path& path, std::string& last) {
  const std::string line = "gets=" + std::to_string(server.count(quorv::testing::BlobOp::Get)) +
                           " bytes_read=" + std::to_string(server.bytes_read()) +
                           " connections=" + std::to_string(server.connections()) + " puts=" + put_sizes(server) +
                           "\n";
  if (line == last) return;
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << line;
    if (!out) return;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (!ec) last = line;
}

void keep_stats(const std::stop_token& stop, const quorv::testing::BlobServer& server,
                const std::filesystem::path& path) {
  std::string last;
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  do {
    write_stats(server, path, last);
  } while (!wake.wait_for(lock, stop, std::chrono::milliseconds(100), [&stop] { return stop.stop_requested(); }));
  write_stats(server, path, last);
}

}  // namespace

int main(int argc, char** argv) {
  quorv::testing::BlobServerOptions options;
  options.threads = 2;
  options.record_requests = false;
  std::filesystem::path stats;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--help" || arg == "-h") return usage("a blob server standing in for the real ones");
    if (!value) return usage("missing value");
    if (arg == "--host") options.host = value;
    else if (arg == "--port") options.port = static_cast<std::uint16_t>(std::atoi(value));
    else if (arg == "--dir") options.dir = value;
    else if (arg == "--threads") options.threads = static_cast<unsigned>(std::atoi(value));
    else if (arg == "--delay-ms") options.delay = std::chrono::milliseconds(std::max(0, std::atoi(value)));
    else if (arg == "--warm-mib") options.warm_stripes = static_cast<std::size_t>(std::max(0, std::atoi(value))) / 16;
    else if (arg == "--read-mib-per-s") options.read_mib_per_s = std::max(0.0, std::atof(value));
    else if (arg == "--write-mib-per-s") options.write_mib_per_s = std::max(0.0, std::atof(value));
    else if (arg == "--max-connections") options.max_connections = static_cast<std::size_t>(std::max(0, std::atoi(value)));
    else if (arg == "--backlog") options.listen_backlog = std::max(0, std::atoi(value));
    else if (arg == "--stats") stats = value;
    else return usage("unknown argument");
    ++i;
  }

  const quorv::testing::StopSignals stop;  // before the server's threads start

  auto server = quorv::testing::BlobServer::start(options);
  if (!server) {
    std::fprintf(stderr, "blob server: %s\n", server.error().c_str());
    return 1;
  }
  std::jthread stats_keeper;
  if (!stats.empty()) stats_keeper = std::jthread(keep_stats, std::cref(**server), stats);
  std::cout << "listening on " << (*server)->address() << std::endl;
  stop.wait();
  (*server)->stop();
  stats_keeper = {};  // stopped and joined: the last line holds the final counts
  return 0;
}
