// quorv-fixture-control-plane: a control plane for the development stack and manual runs.
//   --host ADDR     listen address (default 127.0.0.1)
//   --port N        port (default 0: any free port)
//   --token TEXT    bearer token callers must send (default "test-token")
//   --state PATH    JSON state file, reloaded whenever it changes (see testing/control_plane.h)
//   --delay-ms N    answer every request but the admin routes' N milliseconds late
// Prints "listening on http://HOST:PORT" once ready; stops on SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "testing/control_plane.h"
#include "testing/stop_signals.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "%s\nusage: quorv-fixture-control-plane [--host ADDR] [--port N] [--token TEXT] [--state PATH] [--delay-ms N]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quorv::testing::ControlPlaneOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--help" || arg == "-h") return usage("a control plane standing in for the real one");
    if (!value) return usage("missing value");
    if (arg == "--host") options.host = value;
    else if (arg == "--port") options.port = static_cast<std::uint16_t>(std::atoi(value));
    else if (arg == "--token") options.token = value;
    else if (arg == "--state") options.state_file = value;
    else if (arg == "--delay-ms") options.answer_delay = std::chrono::milliseconds(std::atoi(value));
    else return usage("unknown argument");
    ++i;
  }

  const quorv::testing::StopSignals stop;  // before the server's threads start

  auto server = quorv::testing::ControlPlane::start(options);
  if (!server) {
    std::fprintf(stderr, "control plane: %s\n", server.error().c_str());
    return 1;
  }
  std::cout << "listening on " << (*server)->url() << std::endl;
  stop.wait();
  (*server)->stop();
  return 0;
}
