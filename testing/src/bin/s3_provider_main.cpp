// quorv-fixture-s3-provider: an S3-compatible provider for the development stack, client tests and
// benchmarks (see testing/s3_provider.h).
//   --host ADDR           listen address (default 127.0.0.1)
//   --port N              port (default 0: any free port)
//   --access-key TEXT     the one accepted access key (default "PROVIDERKEY")
//   --secret TEXT         its secret (default "provider-secret")
//   --region TEXT         the signing region (default "us-east-1")
//   --bucket NAME         a bucket that exists at start; repeatable
//   --keep-data-up-to N   objects larger than N bytes keep only size and ETag
// Prints "listening on http://HOST:PORT" once ready; stops on SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "testing/s3_provider.h"
#include "testing/stop_signals.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: quorv-fixture-s3-provider [--host ADDR] [--port N] [--access-key TEXT] [--secret TEXT] "
               "[--region TEXT] [--bucket NAME]... [--keep-data-up-to N]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quorv::testing::S3ProviderOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--help" || arg == "-h") return usage("an S3-compatible provider for tests");
    if (!value) return usage("missing value");
    if (arg == "--host") options.host = value;
    else if (arg == "--port") options.port = static_cast<std::uint16_t>(std::atoi(value));
    else if (arg == "--access-key") options.access_key = value;
    else if (arg == "--secret") options.secret = value;
    else if (arg == "--region") options.region = value;
    else if (arg == "--bucket") options.buckets.emplace_back(value);
    else if (arg == "--keep-data-up-to") options.keep_data_up_to = std::strtoull(value, nullptr, 10);
    else return usage("unknown argument");
    ++i;
  }

  const quorv::testing::StopSignals stop;  // before the server's threads start

  auto server = quorv::testing::S3Provider::start(options);
  if (!server) {
    std::fprintf(stderr, "s3 provider: %s\n", server.error().c_str());
    return 1;
  }
  std::cout << "listening on " << (*server)->endpoint() << std::endl;
  stop.wait();
  (*server)->stop();
  return 0;
}
