// The ceilings that bench/run-all sets every figure against, as BENCH lines (bench/README.md):
// single-core MD5 and SHA-256, a loopback TCP copy, durable SQLite inserts.
//
//   ceilings [--run-all] [--long] [--dir SCRATCH]   (SQLite's scratch file goes under SCRATCH,
//                                                     default $TMPDIR or /tmp)
#include "ceiling.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else if (std::strcmp(argv[i], "--run-all") != 0 && std::strcmp(argv[i], "--long") != 0) {
      std::fprintf(stderr, "usage: ceilings [--run-all] [--long] [--dir SCRATCH]\n");
      return 2;
    }
  }
  // 64 MiB of varied bytes: larger than the caches, as object bodies are.
  std::string data(64u << 20, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (char& c : data) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  std::printf("BENCH ceiling/md5 %.1f MiB/s # one core, 1 MiB updates\n", quorv::bench::md5_mib_per_s(data));
  std::printf("BENCH ceiling/sha256 %.1f MiB/s # one core, 1 MiB updates\n", quorv::bench::sha256_mib_per_s(data));
  std::printf("BENCH ceiling/loopback %.1f MiB/s # one TCP stream, 1 MiB sends\n",
              quorv::bench::loopback_mib_per_s(data));
  std::fflush(stdout);
  const double rows = quorv::bench::sqlite_rows_per_s(dir);
  if (rows < 0) {
    std::fprintf(stderr, "ceilings: SQLite failed in %s\n", dir.c_str());
    return 1;
  }
  std::printf("BENCH ceiling/sqlite %.0f rows/s # 256 rows per durable WAL transaction\n", rows);
  return 0;
}
