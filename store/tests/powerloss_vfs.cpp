/*
 * Passes SQLite's file calls to the default VFS and keeps an undo and redo record of writes and
 * truncates to named files. x_open pairs a shim file with the real one; x_write, x_truncate and
 * x_sync first ask tick() whether the simulated power is still on, then change journal and file
 * under one process-wide mutex. power_loss() works on the paths themselves with plain POSIX calls,
 * so the handles must be closed by then. instance() has to run before a database is opened with
 * this VFS, since it finds the real VFS behind all forwarding.
 */
#include "powerloss_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace ruvel::test {

namespace {

// Holds enough to undo the operation and to do it again. A write of 50 bytes at offset 80 of a
// 100-byte file stores size_before 100, the 20 old bytes from 80 on in `replaced` and the 50 new
// ones in `data`.
struct Op {
  bool truncate = false;
  std::int64_t offset = 0;       // write offset, or the new size of a truncate
  std::vector<char> data;        // the bytes written
  std::int64_t size_before = 0;  // file size before the op
  std::vector<char> replaced;    // bytes the op overwrote or cut off, from `offset` on
};

struct Journal {
  std::vector<Op> ops;  // since the last sync
};

// `mu` guards files, countdown and crashed. `real` and `vfs` are set once inside instance() and
// read without the lock afterwards.
struct State {
  std::mutex mu;
  std::map<std::string, Journal> files;
  std::int64_t countdown = -1;  // operations until the crash; -1: none scheduled
  bool crashed = false;
  sqlite3_vfs* real = nullptr;
  sqlite3_vfs vfs{};
};

State& state() {
  static State s;
  return s;
}

// SQLite allocates szOsFile raw bytes and runs no constructor, so x_open has to set every field.
// `base` must stay first because SQLite's pointer to it is cast back to ShimFile. `path` is owned
// here and freed in x_close.
struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real;
  std::string* path;  // null for files without a name (temporary files)
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

// Counts one state-changing operation; false once the crash point is reached.
bool tick() {
  // The caller must hold `mu`. After crash_after(3) two operations pass, the third brings the
  // countdown to 0 and fails, and `crashed` makes the later ones fail. A countdown of 0 or below
  // schedules nothing.
  State& s = state();
  if (s.crashed) return false;
  if (s.countdown > 0 && --s.countdown == 0) {
    s.crashed = true;
    return false;
  }
  return true;
}

std::int64_t file_size(sqlite3_file* real) {
  sqlite3_int64 size = 0;
  if (real->pMethods->xFileSize(real, &size) != SQLITE_OK) return 0;
  return size;
}

std::vector<char> read_range(sqlite3_file* real, std::int64_t offset, std::int64_t len) {
  std::vector<char> out;
  const std::int64_t size = file_size(real);
  // The range is clipped at the end of the file, so a pure append replaces nothing and yields an
  // empty vector.
  if (offset >= size || len <= 0) return out;
  out.resize(static_cast<std::size_t>(std::min(len, size - offset)));
  real->pMethods->xRead(real, out.data(), static_cast<int>(out.size()), offset);
  return out;
}

// The journal is keyed by path and not by handle, so unsynced operations outlive the close and
// power_loss() can still undo them.
int x_close(sqlite3_file* f) {
  auto* shim = reinterpret_cast<ShimFile*>(f);
  int rc = shim->real->pMethods ? shim->real->pMethods->xClose(shim->real) : SQLITE_OK;
  delete shim->path;
  shim->path = nullptr;
  return rc;
}

int x_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  return real_of(f)->pMethods->xRead(real_of(f), buf, amt, off);
}

int x_write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  auto* shim = reinterpret_cast<ShimFile*>(f);
  // The lock spans the journal entry and the real write, so the journal's order is the order in
  // which the file changed.
  std::lock_guard lock(state().mu);
  if (!tick()) return SQLITE_IOERR_WRITE;
  if (shim->path != nullptr) {
    Op op;
    op.offset = off;
    op.data.assign(static_cast<const char*>(buf), static_cast<const char*>(buf) + amt);
    op.size_before = file_size(shim->real);
    op.replaced = read_range(shim->real, off, amt);
    state().files[*shim->path].ops.push_back(std::move(op));
  }
  return shim->real->pMethods->xWrite(shim->real, buf, amt, off);
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  auto* shim = reinterpret_cast<ShimFile*>(f);
  std::lock_guard lock(state().mu);
  if (!tick()) return SQLITE_IOERR_TRUNCATE;
  if (shim->path != nullptr) {
    Op op;
    op.truncate = true;
    op.offset = size;
    op.size_before = file_size(shim->real);
    // Cutting 100 bytes to 60 saves the 40 bytes from 60 on. A truncate that grows the file gives
    // a negative length, for which read_range returns nothing.
    op.replaced = read_range(shim->real, size, op.size_before - size);
    state().files[*shim->path].ops.push_back(std::move(op));
  }
  return shim->real->pMethods->xTruncate(shim->real, size);
}

int x_sync(sqlite3_file* f, int flags) {
  auto* shim = reinterpret_cast<ShimFile*>(f);
  std::lock_guard lock(state().mu);
  if (!tick()) return SQLITE_IOERR_FSYNC;
  int rc = shim->real->pMethods->xSync(shim->real, flags);
  // Only a successful sync makes the current contents the new baseline; after a failed one the
  // operations can still be lost.
  if (rc == SQLITE_OK && shim->path != nullptr) state().files[*shim->path].ops.clear();
  return rc;
}

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int x_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int x_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int x_check_reserved(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device_chars(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
int x_shm_map(sqlite3_file* f, int pg, int sz, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), pg, sz, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file* f, int del) {
  return real_of(f)->pMethods->xShmUnmap(real_of(f), del);
}
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** out) {
  *out = nullptr;  // no memory-mapped reads: every read goes through x_read
  (void)f, (void)off, (void)amt;
  return SQLITE_OK;
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  (void)f, (void)off, (void)p;
  return SQLITE_OK;
}

// Filled by position, so the order must follow sqlite3_io_methods. Version 3 covers the
// shared-memory methods, which WAL mode uses, and the two fetch methods.
const sqlite3_io_methods kMethods = {
    3,          x_close,        x_read,          x_write,        x_truncate,
    x_sync,     x_file_size,    x_lock,          x_unlock,       x_check_reserved,
    x_file_control, x_sector_size, x_device_chars, x_shm_map,    x_shm_lock,
    x_shm_barrier, x_shm_unmap, x_fetch,         x_unfetch,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* shim = reinterpret_cast<ShimFile*>(f);
  // SQLite calls xClose only when pMethods is set, so it stays null until the real open has
  // succeeded. The real file object lives directly behind the shim, in the extra room that
  // instance() asks for in szOsFile.
  shim->base.pMethods = nullptr;
  shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
  shim->path = nullptr;
  int rc = state().real->xOpen(state().real, name, shim->real, flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  if (name != nullptr) shim->path = new std::string(name);
  shim->base.pMethods = &kMethods;
  return SQLITE_OK;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  {
    std::lock_guard lock(state().mu);
    if (state().crashed) return SQLITE_OK;  // after the crash nothing reaches the disk
    // Dropping the journal keeps power_loss() from replaying old writes into a new file of the
    // same name.
    state().files.erase(name);
  }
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

void pwrite_all(int fd, const char* data, std::size_t len, std::int64_t off) {
  while (len > 0) {
    ssize_t n = ::pwrite(fd, data, len, off);
    // Zero counts as a failure as well, since retrying without progress could loop forever.
    if (n <= 0) throw std::runtime_error("pwrite failed");
    data += n;
    len -= static_cast<std::size_t>(n);
    off += n;
  }
}

}  // namespace

PowerLossVfs& PowerLossVfs::instance() {
  static PowerLossVfs vfs;
  static std::once_flag once;
  std::call_once(once, [] {
    State& s = state();
    s.real = sqlite3_vfs_find(nullptr);
    s.vfs.iVersion = 2;
    s.vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + s.real->szOsFile;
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

void PowerLossVfs::crash_after(std::int64_t operations) {
  std::lock_guard lock(state().mu);
  state().countdown = operations;
}

bool PowerLossVfs::crashed() const {
  std::lock_guard lock(state().mu);
  return state().crashed;
}

void PowerLossVfs::power_loss(std::mt19937_64& rng, double keep, double torn) {
  std::lock_guard lock(state().mu);
  std::bernoulli_distribution keep_dist(keep), torn_dist(torn);
  // The map is ordered by path, so the same generator state and the same journals give the same
  // outcome.
  for (auto& [path, journal] : state().files) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    // Back to the synced contents...
    for (auto it = journal.ops.rbegin(); it != journal.ops.rend(); ++it) {
      // Newest first, because a later operation may have overwritten bytes of an earlier one. With
      // 10 bytes appended at 100 and then 10 written at 105, undoing the second restores 5 bytes
      // and size 110, and undoing the first cuts back to 100.
      if (!it->replaced.empty()) pwrite_all(fd, it->replaced.data(), it->replaced.size(), it->offset);
      if (::ftruncate(fd, it->size_before) != 0) throw std::runtime_error("ftruncate failed");
    }
    // ...then whatever of the unsynced operations happened to reach the disk.
    for (const Op& op : journal.ops) {
      // Replay runs oldest first. When an earlier append is dropped and a later one kept, the gap
      // between them reads as zeros.
      if (!keep_dist(rng)) continue;
      if (op.truncate) {
        if (::ftruncate(fd, op.offset) != 0) throw std::runtime_error("ftruncate failed");
        continue;
      }
      std::size_t len = op.data.size();
      if (torn_dist(rng) && len > 512) {
        // A torn write loses at least its tail and perhaps all of it: 4096 bytes give a cut of 0
        // to 7, so 0 to 3584 bytes survive.
        std::uniform_int_distribution<std::size_t> cut(0, (len - 1) / 512);
        len = cut(rng) * 512;
      }
      if (len > 0) pwrite_all(fd, op.data.data(), len, op.offset);
    }
    ::close(fd);
  }
  state().files.clear();
  state().crashed = false;
  state().countdown = -1;
}

void PowerLossVfs::process_crash_only() {
  std::lock_guard lock(state().mu);
  state().crashed = false;
  state().countdown = -1;
}

void PowerLossVfs::reset() {
  std::lock_guard lock(state().mu);
  state().files.clear();
  state().crashed = false;
  state().countdown = -1;
}

}  // namespace ruvel::test
