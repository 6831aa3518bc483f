/*
 * Runs timed loops over digests, a loopback socket pair and a SQLite table, and returns the best
 * rate of several tries. The public functions at the end pick the number of tries and call a
 * helper that performs one, except for hashing, where the helper repeats itself. Tries share no
 * state: each opens its own sockets or starts from a new database file. Small owning types release
 * descriptors and SQLite handles on every early return. A failed loopback setup counts as 0 and a
 * failed SQLite try as -1, so one good try is enough for a result.
 */
#include "ceiling.h"

#include "base/crypto.h"

#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace quorv::bench {
namespace {

using Clock = std::chrono::steady_clock;
// Serves as the digest update size, the upper limit of one send and the receive buffer size.
constexpr std::size_t kPiece = 1u << 20;
// Time budget of one try: CPU seconds for hashing, wall seconds for loopback, and doubled for
// SQLite.
constexpr double kTrySeconds = 1.0;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

// CPU time of the calling thread alone; 2 s and 500,000,000 ns become 2.5.
double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Bytes per second of this thread's CPU time, so that other load on the machine does not lower
// it: what one core does when it gets to run.
template <typename Hash>
double hash_rate(std::string_view data) {
  // Empty input would add no bytes and merely spin until the budget ran out.
  if (data.empty()) return 0;
  double best = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_seconds();
    std::uint64_t bytes = 0;
    unsigned sink = 0;
    // The clocks are read after a full pass over `data`, so at least one digest is completed and a
    // large input can overrun the budget. The wall limit of ten seconds ends a try whose thread
    // hardly gets a core.
    do {
      Hash h;
      // substr clips the last piece: 2.5 MiB is fed as 1, 1 and 0.5 MiB.
      for (std::size_t at = 0; at < data.size(); at += kPiece) h.update(data.substr(at, kPiece));
      sink += h.finish()[0];
      bytes += data.size();
    } while (thread_cpu_seconds() - cpu_start < kTrySeconds && seconds_since(start) < 10 * kTrySeconds);
    best = std::max(best, mib(static_cast<double>(bytes)) / (thread_cpu_seconds() - cpu_start));
    if (sink == 0x7fffffff) std::fputc(' ', stderr);  // keeps the digests live
  }
  return best;
}

// Owns one descriptor and closes it on scope exit; a negative value means there is none. Copying
// is deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// One try: sends `data` repeatedly for about a second and rates the bytes the reader thread
// actually received.
double loopback_once(std::string_view data) {
  const Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  // The port stays 0, so the kernel picks a free one; getsockname then writes it into `addr`,
  // which the connect below uses.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("loopback listener");
    return 0;
  }
  const Fd sender(::socket(AF_INET, SOCK_STREAM, 0));
  if (sender.get() < 0 || ::connect(sender.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("loopback connect");
    return 0;
  }
  std::atomic<std::uint64_t> received{0};
  std::thread reader([&] {
    const Fd fd(::accept(listener.get(), nullptr, nullptr));
    std::vector<char> buf(kPiece);
    while (fd.get() >= 0) {
      // Returns 0 once the sender has shut down its side and everything sent has been read, which
      // ends the loop.
      const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
      if (n <= 0) break;
      received += static_cast<std::uint64_t>(n);
    }
  });
  const auto start = Clock::now();
  bool failed = false;
  while (!failed && seconds_since(start) < kTrySeconds) {
    for (std::size_t at = 0; at < data.size();) {
      // A send may take fewer bytes than offered, so `at` advances by what was accepted.
      // MSG_NOSIGNAL turns a broken connection into an error return instead of SIGPIPE.
      const ssize_t n = ::send(sender.get(), data.data() + at, std::min(kPiece, data.size() - at), MSG_NOSIGNAL);
      if (n <= 0) {
        failed = true;
        break;
      }
      at += static_cast<std::size_t>(n);
    }
  }
  ::shutdown(sender.get(), SHUT_WR);
  // The shutdown above gives the reader its end of stream; without it this join would wait
  // forever. Elapsed time is taken after the join, so it covers draining the socket buffers.
  reader.join();
  return mib(static_cast<double>(received.load())) / seconds_since(start);
}

// Object n of the index's shape, keys scattered as clients write them.
struct Row {
  std::string id, bucket, manifest;
  std::int64_t size;
};

Row row(std::uint64_t n) {
  // Multiplying by an odd constant modulo 2^64 maps distinct n to distinct h, so neighbouring rows
  // get keys far apart without collisions.
  const std::uint64_t h = n * 0x9E3779B97F4A7C15ull;
  char key[64];
  // At most 60 characters even when n has 20 digits, so the buffer holds it.
  std::snprintf(key, sizeof key, "photos/2026/%016llx/image-%08llu.jpeg", static_cast<unsigned long long>(h),
                static_cast<unsigned long long>(n));
  Row r;
  // Row 17, for example, lands in bucket-1 with size 17 * 7919 = 134623 and pg 17.
  r.bucket = "bucket-" + std::to_string(n % 16);
  r.id = r.bucket + "/" + key;
  r.size = static_cast<std::int64_t>(n * 7919 % 10'000'000);
  r.manifest = "[{\"pg\":" + std::to_string(n % 64) + ",\"id\":\"" + std::to_string(h) + "\",\"len\":123}]";
  return r;
}

struct Db {
  sqlite3* db = nullptr;
  std::vector<sqlite3_stmt*> statements;
  // Statements are finalized first, since sqlite3_close refuses to close a connection that still
  // has any.
  ~Db() {
    for (sqlite3_stmt* s : statements) sqlite3_finalize(s);
    sqlite3_close(db);
  }
  bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  // The returned statement belongs to this Db, so callers must not finalize it. Null on failure.
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return nullptr;
    statements.push_back(s);
    return s;
  }
};

// One try on a new file: the CREATE statements have no IF NOT EXISTS, so a leftover database would
// make it fail. Returns -1 on any error.
double sqlite_once(const std::filesystem::path& file) {
  Db d;
  if (sqlite3_open(file.c_str(), &d.db) != SQLITE_OK) return -1;
  // In WAL mode, FULL syncs the log at each commit, so the rate includes the cost of durability.
  if (!d.exec("PRAGMA journal_mode=WAL") || !d.exec("PRAGMA synchronous=FULL") ||
      !d.exec("CREATE TABLE obj(id TEXT PRIMARY KEY, bucket TEXT NOT NULL, size INTEGER NOT NULL,"
              " etag TEXT NOT NULL, manifest TEXT NOT NULL) WITHOUT ROWID") ||
      !d.exec("CREATE INDEX by_bucket ON obj(bucket)"))
    return -1;
  sqlite3_stmt* put = d.prepare("INSERT OR REPLACE INTO obj VALUES(?1,?2,?3,?4,?5)");
  sqlite3_stmt* begin = d.prepare("BEGIN IMMEDIATE");
  sqlite3_stmt* commit = d.prepare("COMMIT");
  if (!put || !begin || !commit) return -1;
  // Resets even after a failure, as a statement must be reset before it is run again with new
  // bindings.
  const auto step = [](sqlite3_stmt* s) {
    const bool ok = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    return ok;
  };
  constexpr std::string_view etag = "0123456789abcdef0123456789abcdef";
  std::uint64_t next = 0;
  const auto start = Clock::now();
  // Time is checked between transactions, so at least 256 rows are committed. `next` runs on
  // across batches, which keeps the keys distinct.
  do {
    if (!step(begin)) return -1;
    for (int i = 0; i < 256; ++i) {
      const Row r = row(next++);
      // SQLITE_TRANSIENT makes SQLite copy the text, as `r` ends with this pass; the etag is a
      // literal that outlives the statement and needs no copy.
      sqlite3_bind_text(put, 1, r.id.data(), static_cast<int>(r.id.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(put, 2, r.bucket.data(), static_cast<int>(r.bucket.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(put, 3, r.size);
      sqlite3_bind_text(put, 4, etag.data(), static_cast<int>(etag.size()), SQLITE_STATIC);
      sqlite3_bind_text(put, 5, r.manifest.data(), static_cast<int>(r.manifest.size()), SQLITE_TRANSIENT);
      if (!step(put)) return -1;
    }
    if (!step(commit)) return -1;
  } while (seconds_since(start) < 2 * kTrySeconds);
  return static_cast<double>(next) / seconds_since(start);
}

}  // namespace

double md5_mib_per_s(std::string_view data) { return hash_rate<Md5>(data); }
double sha256_mib_per_s(std::string_view data) { return hash_rate<Sha256>(data); }

double loopback_mib_per_s(std::string_view data) {
  double best = 0;
  for (int attempt = 0; attempt < 3; ++attempt) best = std::max(best, loopback_once(data));
  return best;
}

double sqlite_rows_per_s(std::string_view dir) {
  std::error_code ec;
  // The process id keeps simultaneous runs in the same `dir` apart.
  const std::filesystem::path scratch = std::filesystem::path(dir) / ("ceiling-sqlite-" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch, ec);
  if (ec) return -1;
  double best = -1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Clears the whole directory, because the WAL and shared-memory files sit beside the database.
    std::filesystem::remove_all(scratch, ec);
    std::filesystem::create_directories(scratch, ec);
    best = std::max(best, sqlite_once(scratch / "raw.db"));
  }
  std::filesystem::remove_all(scratch, ec);
  return best;
}

}  // namespace quorv::bench
