#include "slow_sync_vfs.h"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

namespace ruvel::test {
namespace {

struct State {
  sqlite3_vfs* real = nullptr;
  sqlite3_vfs vfs{};
  std::atomic<std::uint32_t> min_ms{0}, max_ms{0};
  std::atomic<std::uint64_t> syncs{0};
  std::mutex mu;
  // The default VFS's method tables seen so far, each with its copy whose xSync is wrapped.
  std::array<const sqlite3_io_methods*, 4> originals{};
  std::array<sqlite3_io_methods, 4> wrapped{};
};

State& state() {
  static State s;
  return s;
}

void pause() {
  State& s = state();
  const std::uint32_t lo = s.min_ms.load(), hi = s.max_ms.load();
  if (hi == 0) return;
  thread_local std::mt19937 rng{std::random_device{}()};
  const std::uint32_t ms = std::uniform_int_distribution<std::uint32_t>(lo, std::max(lo, hi))(rng);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int x_sync(sqlite3_file* f, int flags) {
  State& s = state();
  const sqlite3_io_methods* original = nullptr;
  {
    std::lock_guard lock(s.mu);
    for (std::size_t i = 0; i < s.wrapped.size(); ++i)
      if (f->pMethods == &s.wrapped[i]) original = s.originals[i];
  }
  if (original == nullptr) return SQLITE_IOERR_FSYNC;
  pause();
  ++s.syncs;
  return original->xSync(f, flags);
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  State& s = state();
  const int rc = s.real->xOpen(s.real, name, f, flags, out_flags);
  if (rc != SQLITE_OK || f->pMethods == nullptr) return rc;
  std::lock_guard lock(s.mu);
  for (std::size_t i = 0; i < s.originals.size(); ++i) {
    if (s.originals[i] == nullptr) {
      s.originals[i] = f->pMethods;
      s.wrapped[i] = *f->pMethods;
      s.wrapped[i].xSync = x_sync;
    }
    if (s.originals[i] == f->pMethods) {
      f->pMethods = &s.wrapped[i];
      return rc;
    }
  }
  return rc;  // more method tables than expected: this file syncs at full speed
}

}  // namespace

SlowSyncVfs& SlowSyncVfs::instance() {
  static SlowSyncVfs vfs;
  static std::once_flag once;
  std::call_once(once, [] {
    State& s = state();
    s.real = sqlite3_vfs_find(nullptr);
    // Every method but xOpen is the default VFS's own: they read no field but those copied here.
    s.vfs = *s.real;
    s.vfs.pNext = nullptr;
    s.vfs.zName = kName;
    s.vfs.xOpen = x_open;
    sqlite3_vfs_register(&s.vfs, 0);
  });
  return vfs;
}

void SlowSyncVfs::set_delay(std::uint32_t min_ms, std::uint32_t max_ms) {
  state().min_ms = min_ms;
  state().max_ms = max_ms;
}

std::uint64_t SlowSyncVfs::syncs() const { return state().syncs.load(); }

}  // namespace ruvel::test
