/*
 * Registers an SQLite VFS that forwards to the default one but sleeps for a random time before
 * syncing a file. x_open swaps the opened file's method table for a copy whose xSync is x_sync;
 * x_sync finds the original table again, pauses and calls it. The delays, the counter and the
 * table copies live in one process-wide State. SlowSyncVfs::instance() does the registration, so
 * it must run before a database is opened under kName.
 */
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

// Must outlive every open file: SQLite keeps the pointer to vfs, and open files point into
// wrapped, so neither may move or be freed.
struct State {
  sqlite3_vfs* real = nullptr;
  sqlite3_vfs vfs{};
  std::atomic<std::uint32_t> min_ms{0}, max_ms{0};
  std::atomic<std::uint64_t> syncs{0};
  // Guards the two arrays below; the atomics are read without it.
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
  // The two limits are stored separately, so a sync may see a new minimum with an old maximum. The
  // distribution needs lo <= hi; with 50 and 20 this gives 50 ms.
  const std::uint32_t ms = std::uniform_int_distribution<std::uint32_t>(lo, std::max(lo, hi))(rng);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int x_sync(sqlite3_file* f, int flags) {
  State& s = state();
  const sqlite3_io_methods* original = nullptr;
  {
    // The lock covers the lookup alone, so one slow sync does not hold up opens or syncs of other
    // files.
    std::lock_guard lock(s.mu);
    for (std::size_t i = 0; i < s.wrapped.size(); ++i)
      if (f->pMethods == &s.wrapped[i]) original = s.originals[i];
  }
  if (original == nullptr) return SQLITE_IOERR_FSYNC;
  pause();
  // Counted before the real call, so failed and undelayed syncs are included.
  ++s.syncs;
  return original->xSync(f, flags);
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  State& s = state();
  // The real VFS opens straight into f, which works because szOsFile was copied from it.
  const int rc = s.real->xOpen(s.real, name, f, flags, out_flags);
  if (rc != SQLITE_OK || f->pMethods == nullptr) return rc;
  std::lock_guard lock(s.mu);
  // Slots fill from the front and are never cleared, so a known table is found before a free slot
  // is reached. A new table claims the free slot and matches it in the same pass.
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

// This and the functions below replace the first argument with the real VFS, since its functions
// expect their own object.
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return state().real->xDelete(state().real, name, sync_dir);
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return state().real->xAccess(state().real, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return state().real->xFullPathname(state().real, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return state().real->xDlOpen(state().real, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { state().real->xDlError(state().real, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* h, const char* sym))(void) {
  return state().real->xDlSym(state().real, h, sym);
}
void x_dl_close(sqlite3_vfs*, void* h) { state().real->xDlClose(state().real, h); }
int x_randomness(sqlite3_vfs*, int n, char* out) {
  return state().real->xRandomness(state().real, n, out);
}
int x_sleep(sqlite3_vfs*, int us) { return state().real->xSleep(state().real, us); }
int x_current_time(sqlite3_vfs*, double* out) {
  return state().real->xCurrentTime(state().real, out);
}
int x_last_error(sqlite3_vfs*, int n, char* out) {
  return state().real->xGetLastError(state().real, n, out);
}
int x_current_time64(sqlite3_vfs*, sqlite3_int64* out) {
  return state().real->xCurrentTimeInt64(state().real, out);
}

}  // namespace

SlowSyncVfs& SlowSyncVfs::instance() {
  static SlowSyncVfs vfs;
  static std::once_flag once;
  std::call_once(once, [] {
    State& s = state();
    // A null name asks for the default VFS. Registering with 0 below leaves that default in place,
    // so only databases that name this VFS are slowed.
    s.real = sqlite3_vfs_find(nullptr);
    // Version 2 is what makes SQLite look at xCurrentTimeInt64.
    s.vfs.iVersion = 2;
    s.vfs.szOsFile = s.real->szOsFile;
    s.vfs.mxPathname = s.real->mxPathname;
    s.vfs.zName = kName;
    s.vfs.xOpen = x_open;
    s.vfs.xDelete = x_delete;
    s.vfs.xAccess = x_access;
    s.vfs.xFullPathname = x_full_pathname;
    s.vfs.xDlOpen = x_dl_open;
    s.vfs.xDlError = x_dl_error;
    s.vfs.xDlSym = x_dl_sym;
    s.vfs.xDlClose = x_dl_close;
    s.vfs.xRandomness = x_randomness;
    s.vfs.xSleep = x_sleep;
    s.vfs.xCurrentTime = x_current_time;
    s.vfs.xGetLastError = x_last_error;
    s.vfs.xCurrentTimeInt64 = x_current_time64;
    sqlite3_vfs_register(&s.vfs, 0);
  });
  return vfs;
}

void SlowSyncVfs::set_delay(std::uint32_t min_ms, std::uint32_t max_ms) {
  // Takes effect for syncs that start later; a maximum of 0 turns the delay off.
  state().min_ms = min_ms;
  state().max_ms = max_ms;
}

std::uint64_t SlowSyncVfs::syncs() const { return state().syncs.load(); }

}  // namespace ruvel::test
