// quorv-fixture-blob-server: a blob server for the development stack and manual runs.
//   --host ADDR     listen address (default 127.0.0.1)
//   --port N        port (default 0: any free port)
//   --dir PATH      keep blobs in this directory (default: in memory)
//   --threads N     worker threads (default 2)
//   --delay-ms N    answer every request N milliseconds after reading it (a slow replica)
//   --warm-mib N    touch N MiB of stripe buffers before listening and keep them for reuse (the
//                   first puts of a benchmark then do not wait on fresh memory)
// Prints "listening on HOST:PORT" once ready; stops on SIGINT or SIGTERM.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "testing/blob_server.h"
#include "testing/stop_signals.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "%s\nusage: quorv-fixture-blob-server [--host ADDR] [--port N] [--dir PATH] [--threads N] [--delay-ms N] [--warm-mib N]\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quorv::testing::BlobServerOptions options;
  options.threads = 2;
  options.record_requests = false;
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
    else return usage("unknown argument");
    ++i;
  }

  const quorv::testing::StopSignals stop;  // before the server's threads start

  auto server = quorv::testing::BlobServer::start(options);
  if (!server) {
    std::fprintf(stderr, "blob server: %s\n", server.error().c_str());
    return 1;
  }
  std::cout << "listening on " << (*server)->address() << std::endl;
  stop.wait();
  (*server)->stop();
  return 0;
}
