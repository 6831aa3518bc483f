#include "ruvel/kv.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

namespace ruvel::kv {

namespace {

// Statement slots of one table. Range variants: lower kind x upper kind x order.
enum Op : int {
  kGet = 0,
  kInsert,
  kRemove,
  kClear,
  kAll,         // multimap: every pair in (key, value) order
  kCount,
  kRangeFirst,  // plain: 18 range variants follow
  kOpCount = kRangeFirst + 18,
};

constexpr int range_op(Bound::Kind lo, Bound::Kind hi, Order order) {
  return kRangeFirst + (static_cast<int>(lo) * 3 + static_cast<int>(hi)) * 2 +
         (order == Order::Descending ? 1 : 0);
}

constexpr std::size_t kMaxIdleReaders = 16;
constexpr int kBusyTimeoutMs = 10'000;

Error storage_error(sqlite3* db) { return {ErrorKind::Storage, sqlite3_errmsg(db)}; }

Error io_error(std::string_view what, const std::filesystem::path& path, int err) {
  return {ErrorKind::Io, std::string(what) + " " + path.string() + ": " + std::strerror(err)};
}

Error usage_error(std::string message) { return {ErrorKind::Usage, std::move(message)}; }

std::string hex(std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0f]);
  }
  return out;
}

// SQL identifiers are case-insensitive and table names are arbitrary byte strings, so every name
// maps to a prefix that records the kind plus the hex of the name.
std::string identifier(std::string_view name, TableKind kind) {
  return (kind == TableKind::Plain ? "kvp_" : "kvm_") + hex(name);
}

std::string_view kind_name(TableKind kind) {
  return kind == TableKind::Plain ? "plain" : "multimap";
}

std::string op_sql(const std::string& ident, TableKind kind, int op) {
  const std::string t = "\"" + ident + "\"";
  if (kind == TableKind::Multimap) {
    switch (op) {
      case kGet: return "SELECT v FROM " + t + " WHERE k=?1 ORDER BY v";
      case kInsert: return "INSERT OR IGNORE INTO " + t + "(k,v) VALUES(?1,?2)";
      case kRemove: return "DELETE FROM " + t + " WHERE k=?1 AND v=?2";
      case kClear: return "DELETE FROM " + t;
      case kAll: return "SELECT k,v FROM " + t + " ORDER BY k,v";
      case kCount: return "SELECT count(*) FROM " + t;
      default: return {};
    }
  }
  switch (op) {
    case kGet: return "SELECT v FROM " + t + " WHERE k=?1";
    case kInsert: return "INSERT OR REPLACE INTO " + t + "(k,v) VALUES(?1,?2)";
    case kRemove: return "DELETE FROM " + t + " WHERE k=?1";
    case kClear: return "DELETE FROM " + t;
    case kCount: return "SELECT count(*) FROM " + t;
    default: break;
  }
  if (op < kRangeFirst || op >= kOpCount) return {};
  const int v = op - kRangeFirst;
  const auto lo = static_cast<Bound::Kind>(v / 6);
  const auto hi = static_cast<Bound::Kind>((v / 2) % 3);
  const bool desc = v % 2 == 1;
  std::string sql = "SELECT k,v FROM " + t;
  std::string where;
  if (lo == Bound::Kind::Included) where = "k>=?1";
  if (lo == Bound::Kind::Excluded) where = "k>?1";
  if (hi != Bound::Kind::Unbounded) {
    if (!where.empty()) where += " AND ";
    where += hi == Bound::Kind::Included ? "k<=?2" : "k<?2";
  }
  if (!where.empty()) sql += " WHERE " + where;
  sql += desc ? " ORDER BY k DESC" : " ORDER BY k";
  return sql;
}

Result<void> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(storage_error(db));
  return {};
}

int bind_bytes(sqlite3_stmt* st, int index, ByteView bytes) {
  // A null pointer would bind SQL NULL; an empty key must stay an empty BLOB.
  static constexpr std::uint8_t empty = 0;
  return sqlite3_bind_blob64(st, index, bytes.empty() ? &empty : bytes.data(), bytes.size(),
                             SQLITE_STATIC);
}

ByteView column(sqlite3_stmt* st, int index) {
  const void* p = sqlite3_column_blob(st, index);
  const int n = sqlite3_column_bytes(st, index);
  if (p == nullptr || n <= 0) return {};
  return {static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n)};
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using NameMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// Files held open by this process, by device and inode: a second open must fail before it opens
// (and later closes) another descriptor on a file SQLite holds, which would drop SQLite's locks.
std::mutex registry_mu;
std::set<std::pair<dev_t, ino_t>> registry;

}  // namespace

struct TableSlot {
  std::string name;
  TableKind kind;
  std::string ident;
  std::array<sqlite3_stmt*, kOpCount> stmts{};
  std::array<bool, kOpCount> busy{};

  void finalize() {
    for (auto& st : stmts) {
      sqlite3_finalize(st);
      st = nullptr;
    }
  }
};

// Statements every transaction runs, prepared once per connection.
enum class Fixed : int { Begin, BeginImmediate, Commit, Rollback, Snapshot, Count };

class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection() {
    for (auto& by_kind : slots_)
      for (auto& [name, slot] : by_kind) slot->finalize();
    sqlite3_finalize(schema_stmt_);
    for (sqlite3_stmt* st : fixed_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }

  Result<void> run(Fixed which) {
    static constexpr const char* kSql[] = {"BEGIN", "BEGIN IMMEDIATE", "COMMIT", "ROLLBACK",
                                           "SELECT 1 FROM sqlite_schema LIMIT 1"};
    sqlite3_stmt*& st = fixed_[static_cast<int>(which)];
    if (st == nullptr &&
        sqlite3_prepare_v3(db_, kSql[static_cast<int>(which)], -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      st = nullptr;
      return std::unexpected(storage_error(db_));
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return std::unexpected(storage_error(db_));
    return {};
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* db() const { return db_; }

  TableSlot* slot(std::string_view name, TableKind kind) {
    auto& map = slots_[static_cast<int>(kind)];
    auto it = map.find(name);
    if (it != map.end()) return it->second.get();
    auto slot = std::make_unique<TableSlot>();
    slot->name = std::string(name);
    slot->kind = kind;
    slot->ident = identifier(name, kind);
    auto* raw = slot.get();
    map.emplace(slot->name, std::move(slot));
    return raw;
  }

  // Which kind of table of that name exists, as this connection's transaction sees it.
  Result<std::optional<TableKind>> lookup(std::string_view name) {
    if (schema_stmt_ == nullptr) {
      const char* sql = "SELECT name FROM sqlite_schema WHERE type='table' AND name IN (?1,?2)";
      if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &schema_stmt_, nullptr) != SQLITE_OK)
        return std::unexpected(storage_error(db_));
    }
    const std::string plain = identifier(name, TableKind::Plain);
    const std::string multi = identifier(name, TableKind::Multimap);
    sqlite3_bind_text(schema_stmt_, 1, plain.data(), static_cast<int>(plain.size()), SQLITE_STATIC);
    sqlite3_bind_text(schema_stmt_, 2, multi.data(), static_cast<int>(multi.size()), SQLITE_STATIC);
    std::optional<TableKind> found;
    int rc;
    while ((rc = sqlite3_step(schema_stmt_)) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(schema_stmt_, 0));
      found = (text != nullptr && plain == text) ? TableKind::Plain : TableKind::Multimap;
    }
    sqlite3_reset(schema_stmt_);
    sqlite3_clear_bindings(schema_stmt_);
    if (rc != SQLITE_DONE) return std::unexpected(storage_error(db_));
    return found;
  }

  // Existing tables as the writer knows them; valid across transactions because only the writer
  // changes the schema. Cleared whenever a transaction is rolled back.
  NameMap<TableKind> known;

  // Resets every statement of the connection (a DROP fails while one is active) and forgets the
  // statements of the table.
  void forget(std::string_view name) {
    for (sqlite3_stmt* st = sqlite3_next_stmt(db_, nullptr); st != nullptr; st = sqlite3_next_stmt(db_, st))
      sqlite3_reset(st);
    for (auto& by_kind : slots_) {
      auto it = by_kind.find(name);
      if (it != by_kind.end()) it->second->finalize();
    }
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* schema_stmt_ = nullptr;
  std::array<sqlite3_stmt*, static_cast<int>(Fixed::Count)> fixed_{};
  std::array<NameMap<std::unique_ptr<TableSlot>>, 2> slots_;
};

namespace {

// A prepared statement of a table slot, reset on release. A slot statement that is already
// stepping (a nested use from inside a visitor) is not shared: a temporary one is prepared.
class Lease {
 public:
  static Result<Lease> get(Connection* conn, TableSlot* slot, int op) {
    sqlite3_stmt*& cached = slot->stmts[op];
    if (!slot->busy[op]) {
      if (cached == nullptr) {
        const std::string sql = op_sql(slot->ident, slot->kind, op);
        if (sqlite3_prepare_v3(conn->db(), sql.c_str(), static_cast<int>(sql.size()),
                               SQLITE_PREPARE_PERSISTENT, &cached, nullptr) != SQLITE_OK) {
          cached = nullptr;
          return std::unexpected(storage_error(conn->db()));
        }
      }
      slot->busy[op] = true;
      return Lease(conn, cached, &slot->busy[op]);
    }
    const std::string sql = op_sql(slot->ident, slot->kind, op);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn->db(), sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
      return std::unexpected(storage_error(conn->db()));
    return Lease(conn, st, nullptr);
  }

  Lease(Lease&& other) noexcept
      : conn_(other.conn_), st_(std::exchange(other.st_, nullptr)), busy_(other.busy_) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (st_ == nullptr) return;
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    if (busy_ != nullptr)
      *busy_ = false;
    else
      sqlite3_finalize(st_);
  }

  sqlite3_stmt* get() const { return st_; }
  Error error() const { return storage_error(conn_->db()); }

  // Steps a statement that returns no rows.
  Result<void> run() {
    if (sqlite3_step(st_) != SQLITE_DONE) return std::unexpected(error());
    return {};
  }

 private:
  Lease(Connection* conn, sqlite3_stmt* st, bool* busy) : conn_(conn), st_(st), busy_(busy) {}
  Connection* conn_;
  sqlite3_stmt* st_;
  bool* busy_;
};

Result<void> visit_rows(Lease& lease, const Visitor& visit) {
  int rc;
  while ((rc = sqlite3_step(lease.get())) == SQLITE_ROW) {
    if (!visit(column(lease.get(), 0), column(lease.get(), 1))) return {};
  }
  if (rc != SQLITE_DONE) return std::unexpected(lease.error());
  return {};
}

// SQLite counts every allocation under one process-wide mutex unless told otherwise before its
// first use; with readers on every worker thread that was the most contended lock of the process.
// Nothing reads the counts. Refused (and harmless) once SQLite has been initialised.
void configure_sqlite() {
  static const int once = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)once;
}

Result<std::unique_ptr<Connection>> open_connection(const std::filesystem::path& path,
                                                    const Options& options, bool writer) {
  configure_sqlite();
  sqlite3* raw = nullptr;
  const int flags = (writer ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags,
                                 options.vfs.empty() ? nullptr : options.vfs.c_str());
  if (rc != SQLITE_OK) {
    Error err{ErrorKind::Storage, raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)};
    sqlite3_close_v2(raw);
    return std::unexpected(std::move(err));
  }
  auto conn = std::make_unique<Connection>(raw);
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return conn;
}

// WAL frames after a commit from which the checkpointer is woken (SQLite's own default).
constexpr int kCheckpointFrames = 1000;
// A checkpoint that readers kept from finishing is not retried sooner than this.
constexpr auto kCheckpointPause = std::chrono::milliseconds(20);

// Copies the WAL's pages into the database file on a thread and connection of its own. SQLite's
// automatic checkpoint runs inside the commit that crosses the threshold, under the write lock:
// after a long read transaction (a snapshot dump) has held the WAL, that one commit would copy
// every page written meanwhile and stall all writers for seconds. A passive checkpoint takes no
// writer lock, so commits go on beside it; the WAL restarts once it has been copied whole.
class Checkpointer {
 public:
  explicit Checkpointer(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {
    thread_ = std::thread([this] { run(); });
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  ~Checkpointer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  // Called by the writer's WAL hook after every commit.
  static int on_commit(void* self, sqlite3*, const char*, int frames) {
    if (frames >= kCheckpointFrames) static_cast<Checkpointer*>(self)->wake();
    return SQLITE_OK;
  }

 private:
  void wake() {
    {
      std::lock_guard lock(mu_);
      due_ = true;
    }
    cv_.notify_one();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || due_; });
      if (stop_) return;
      due_ = false;
      lock.unlock();
      // A failure is left for the next wake-up; the WAL only grows meanwhile.
      sqlite3_wal_checkpoint_v2(conn_->db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
      cv_.wait_for(lock, kCheckpointPause, [&] { return stop_; });
    }
  }

  std::unique_ptr<Connection> conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool due_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tables

Result<std::optional<Bytes>> PlainTable::get(ByteView key) const {
  auto lease = Lease::get(conn_, slot_, kGet);
  if (!lease) return std::unexpected(lease.error());
  bind_bytes(lease->get(), 1, key);
  const int rc = sqlite3_step(lease->get());
  if (rc == SQLITE_ROW) {
    const ByteView v = column(lease->get(), 0);
    return Bytes(v.begin(), v.end());
  }
  if (rc != SQLITE_DONE) return std::unexpected(lease->error());
  return std::nullopt;
}

Result<void> PlainTable::insert(ByteView key, ByteView value) {
  if (!writable_) return std::unexpected(usage_error("insert in a read transaction"));
  auto lease = Lease::get(conn_, slot_, kInsert);
  if (!lease) return std::unexpected(lease.error());
  bind_bytes(lease->get(), 1, key);
  bind_bytes(lease->get(), 2, value);
  return lease->run();
}

Result<bool> PlainTable::remove(ByteView key) {
  if (!writable_) return std::unexpected(usage_error("remove in a read transaction"));
  auto lease = Lease::get(conn_, slot_, kRemove);
  if (!lease) return std::unexpected(lease.error());
  bind_bytes(lease->get(), 1, key);
  if (auto r = lease->run(); !r) return std::unexpected(r.error());
  return sqlite3_changes(conn_->db()) > 0;
}

Result<void> PlainTable::clear() {
  if (!writable_) return std::unexpected(usage_error("clear in a read transaction"));
  auto lease = Lease::get(conn_, slot_, kClear);
  if (!lease) return std::unexpected(lease.error());
  return lease->run();
}

Result<std::uint64_t> PlainTable::count() const {
  auto lease = Lease::get(conn_, slot_, kCount);
  if (!lease) return std::unexpected(lease.error());
  if (sqlite3_step(lease->get()) != SQLITE_ROW) return std::unexpected(lease->error());
  return static_cast<std::uint64_t>(sqlite3_column_int64(lease->get(), 0));
}

Result<void> PlainTable::range(const Bound& lower, const Bound& upper, const Visitor& visit,
                               Order order) const {
  auto lease = Lease::get(conn_, slot_, range_op(lower.kind, upper.kind, order));
  if (!lease) return std::unexpected(lease.error());
  if (lower.kind != Bound::Kind::Unbounded) bind_bytes(lease->get(), 1, lower.key);
  if (upper.kind != Bound::Kind::Unbounded) bind_bytes(lease->get(), 2, upper.key);
  return visit_rows(*lease, visit);
}

Result<std::vector<Bytes>> MultimapTable::get(ByteView key) const {
  auto lease = Lease::get(conn_, slot_, kGet);
  if (!lease) return std::unexpected(lease.error());
  bind_bytes(lease->get(), 1, key);
  std::vector<Bytes> out;
  int rc;
  while ((rc = sqlite3_step(lease->get())) == SQLITE_ROW) {
    const ByteView v = column(lease->get(), 0);
    out.emplace_back(v.begin(), v.end());
  }
  if (rc != SQLITE_DONE) return std::unexpected(lease->error());
  return out;
}

Result<void> MultimapTable::insert(ByteView key, ByteView value) {
  if (!writable_) return std::unexpected(usage_error("insert in a read transaction"));
  auto lease = Lease::get(conn_, slot_, kInsert);
  if (!lease) return std::unexpected(lease.error());
  bind_bytes(lease->get(), 1, key);
  bind_bytes(lease->get(), 2, value);
  return lease->run();
}

Result<bool> MultimapTable::remove(ByteView key, ByteView value) {
  if (!writable_) return std::unexpected(usage_error("remove in a read transaction"));
  auto lease = Lease::get(conn_, slot_, kRemove);
  if (!lease) return std::unexpected(lease.error());
  bind_bytes(lease->get(), 1, key);
  bind_bytes(lease->get(), 2, value);
  if (auto r = lease->run(); !r) return std::unexpected(r.error());
  return sqlite3_changes(conn_->db()) > 0;
}

Result<void> MultimapTable::clear() {
  if (!writable_) return std::unexpected(usage_error("clear in a read transaction"));
  auto lease = Lease::get(conn_, slot_, kClear);
  if (!lease) return std::unexpected(lease.error());
  return lease->run();
}

Result<void> MultimapTable::for_each(const Visitor& visit) const {
  auto lease = Lease::get(conn_, slot_, kAll);
  if (!lease) return std::unexpected(lease.error());
  return visit_rows(*lease, visit);
}

// ---------------------------------------------------------------------------------------------
// Database

struct Database::Impl {
  std::filesystem::path path;
  Options options;
  int lock_fd = -1;
  std::pair<dev_t, ino_t> file_id{};
  bool registered = false;

  std::mutex write_mu;
  std::atomic<std::thread::id> write_owner{};
  std::unique_ptr<Connection> writer;
  Durability writer_sync = Durability::Immediate;

  std::mutex pool_mu;
  std::vector<std::unique_ptr<Connection>> idle;

  std::unique_ptr<Checkpointer> checkpointer;

  std::mutex sync_mu;
  std::unique_ptr<Connection> syncer;  // its own handle on the WAL, for sync_wal
};

Database::Database() : impl_(std::make_unique<Impl>()) {}

Database::~Database() {
  // Every connection closes before the lock descriptor: closing any descriptor of the file drops
  // the process's POSIX locks on it.
  if (impl_->checkpointer) {
    sqlite3_wal_hook(impl_->writer->db(), nullptr, nullptr);
    impl_->checkpointer.reset();
  }
  impl_->idle.clear();
  impl_->syncer.reset();
  impl_->writer.reset();
  if (impl_->lock_fd >= 0) ::close(impl_->lock_fd);
  if (impl_->registered) {
    std::lock_guard lock(registry_mu);
    registry.erase(impl_->file_id);
  }
}

const std::filesystem::path& Database::path() const { return impl_->path; }

Result<std::shared_ptr<Database>> Database::open(const std::filesystem::path& path,
                                                 const Options& options) {
  std::shared_ptr<Database> db(new Database());
  Impl& im = *db->impl_;
  im.path = path;
  im.options = options;

  {
    std::lock_guard lock(registry_mu);
    struct stat st {};
    bool exists = ::stat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return std::unexpected(io_error("stat", path, errno));
    if (exists && registry.contains({st.st_dev, st.st_ino}))
      return std::unexpected(Error{ErrorKind::AlreadyOpen, "database already open: " + path.string()});

    bool created = false;
    int fd = -1;
    if (!exists) {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) created = true;
      else if (errno != EEXIST) return std::unexpected(io_error("create", path, errno));
    }
    if (fd < 0) fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error("open", path, errno));
    im.lock_fd = fd;  // closed by the destructor from here on

    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK)
        return std::unexpected(Error{ErrorKind::AlreadyOpen, "database already open: " + path.string()});
      return std::unexpected(io_error("lock", path, errno));
    }
    if (::fstat(fd, &st) != 0) return std::unexpected(io_error("stat", path, errno));
    if (::fchmod(fd, 0600) != 0) return std::unexpected(io_error("chmod", path, errno));
    if (created) {
      // The new directory entry must survive a power loss as well as the file's contents.
      const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
      const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
      }
    }
    // Leftover WAL and shared-memory files take no wider mode than the database itself.
    for (const char* suffix : {"-wal", "-shm"}) {
      const std::string side = path.string() + suffix;
      if (::chmod(side.c_str(), 0600) != 0 && errno != ENOENT)
        return std::unexpected(io_error("chmod", side, errno));
    }
    im.file_id = {st.st_dev, st.st_ino};
    registry.insert(im.file_id);
    im.registered = true;
  }

  auto writer = open_connection(path, options, true);
  if (!writer) return std::unexpected(writer.error());
  im.writer = std::move(*writer);
  sqlite3* w = im.writer->db();

  // WAL: readers never wait for the writer. FULL while opening: the checkpoint below forces to
  // disk whatever an earlier process committed without durability, so that anything read from
  // now on is durable.
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(w, "PRAGMA journal_mode=WAL", -1, &st, nullptr) != SQLITE_OK)
    return std::unexpected(storage_error(w));
  int rc = sqlite3_step(st);
  std::string mode = rc == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr
                         ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0))
                         : "";
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) return std::unexpected(storage_error(w));
  if (mode != "wal") return std::unexpected(Error{ErrorKind::Storage, "cannot switch to WAL mode: " + mode});
  if (auto r = exec(w, "PRAGMA synchronous=FULL"); !r) return std::unexpected(r.error());
  im.writer_sync = Durability::Immediate;
  // A checkpoint that could not finish (another connection outside this layer holds the file)
  // would leave commits that are not durable readable.
  if (sqlite3_prepare_v2(w, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &st, nullptr) != SQLITE_OK)
    return std::unexpected(storage_error(w));
  rc = sqlite3_step(st);
  const int busy = rc == SQLITE_ROW ? sqlite3_column_int(st, 0) : 0;
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) return std::unexpected(storage_error(w));
  if (busy != 0) return std::unexpected(Error{ErrorKind::Storage, "database is locked: checkpoint at open did not finish"});
  if (auto r = exec(w, "PRAGMA cache_size=-32768"); !r) return std::unexpected(r.error());
  auto checkpoints = open_connection(path, options, true);
  if (!checkpoints) return std::unexpected(checkpoints.error());
  // A connection learns that the file is in WAL mode from its first read; until then it
  // would take a checkpoint request for a no-op.
  if (auto r = (*checkpoints)->run(Fixed::Snapshot); !r) return std::unexpected(r.error());
  im.checkpointer = std::make_unique<Checkpointer>(std::move(*checkpoints));
  auto syncer = open_connection(path, options, true);
  if (!syncer) return std::unexpected(syncer.error());
  im.syncer = std::move(*syncer);
  // Installing the hook also turns SQLite's automatic checkpoint off.
  sqlite3_wal_hook(w, &Checkpointer::on_commit, im.checkpointer.get());
  return db;
}

Result<ReadTxn> Database::begin_read() {
  std::unique_ptr<Connection> conn;
  {
    std::lock_guard lock(impl_->pool_mu);
    if (!impl_->idle.empty()) {
      conn = std::move(impl_->idle.back());
      impl_->idle.pop_back();
    }
  }
  if (!conn) {
    auto opened = open_connection(impl_->path, impl_->options, false);
    if (!opened) return std::unexpected(opened.error());
    conn = std::move(*opened);
  }
  if (auto r = conn->run(Fixed::Begin); !r) return std::unexpected(r.error());
  // The snapshot starts with the first read, so take it now rather than at the first table open.
  if (auto r = conn->run(Fixed::Snapshot); !r) {
    conn->run(Fixed::Rollback);
    return std::unexpected(r.error());
  }
  return ReadTxn(shared_from_this(), std::move(conn));
}

Result<void> Database::sync_wal() {
  std::lock_guard lock(impl_->sync_mu);
  Connection& c = *impl_->syncer;
  // A read opens (or keeps) the connection's handle on the WAL.
  if (auto r = c.run(Fixed::Snapshot); !r) return r;
  sqlite3_file* wal = nullptr;
  if (sqlite3_file_control(c.db(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) != SQLITE_OK ||
      wal == nullptr || wal->pMethods == nullptr)
    return std::unexpected(Error{ErrorKind::Storage, "no write-ahead log to sync"});
  // Any handle's sync forces the file's data, written through whichever handle, to disk.
  if (const int rc = wal->pMethods->xSync(wal, SQLITE_SYNC_NORMAL); rc != SQLITE_OK)
    return std::unexpected(Error{ErrorKind::Storage, std::string("sync of the write-ahead log failed: ") + sqlite3_errstr(rc)});
  return {};
}

void Database::release_reader(std::unique_ptr<Connection> conn) {
  std::lock_guard lock(impl_->pool_mu);
  if (impl_->idle.size() < kMaxIdleReaders) impl_->idle.push_back(std::move(conn));
}

Result<WriteTxn> Database::begin_write(Durability durability) {
  if (impl_->write_owner.load() == std::this_thread::get_id())
    return std::unexpected(usage_error("a write transaction is already open on this thread"));
  impl_->write_mu.lock();
  impl_->write_owner = std::this_thread::get_id();
  auto fail = [&](Error e) -> Result<WriteTxn> {
    impl_->write_owner = std::thread::id{};
    impl_->write_mu.unlock();
    return std::unexpected(std::move(e));
  };
  sqlite3* w = impl_->writer->db();
  // The sync level cannot change inside a transaction; NORMAL in WAL mode syncs at checkpoints
  // only, FULL syncs the WAL at every commit.
  if (impl_->writer_sync != durability) {
    const char* sql = durability == Durability::Immediate ? "PRAGMA synchronous=FULL"
                                                          : "PRAGMA synchronous=NORMAL";
    if (auto r = exec(w, sql); !r) return fail(r.error());
    impl_->writer_sync = durability;
  }
  if (auto r = impl_->writer->run(Fixed::BeginImmediate); !r) return fail(r.error());
  return WriteTxn(shared_from_this());
}

// ---------------------------------------------------------------------------------------------
// Transactions

ReadTxn::ReadTxn(std::shared_ptr<Database> db, std::unique_ptr<Connection> conn)
    : db_(std::move(db)), conn_(std::move(conn)) {}

ReadTxn::ReadTxn(ReadTxn&& other) noexcept = default;

ReadTxn::~ReadTxn() {
  if (!conn_) return;
  if (conn_->run(Fixed::Commit)) db_->release_reader(std::move(conn_));
}

Result<PlainTable> ReadTxn::open_plain(std::string_view name) {
  auto found = conn_->lookup(name);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(Error{ErrorKind::NoSuchTable, "table does not exist: " + std::string(name)});
  if (**found != TableKind::Plain)
    return std::unexpected(Error{ErrorKind::WrongKind, "table " + std::string(name) + " is a multimap table, not a plain one"});
  return PlainTable(conn_.get(), conn_->slot(name, TableKind::Plain), false);
}

Result<MultimapTable> ReadTxn::open_multimap(std::string_view name) {
  auto found = conn_->lookup(name);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(Error{ErrorKind::NoSuchTable, "table does not exist: " + std::string(name)});
  if (**found != TableKind::Multimap)
    return std::unexpected(Error{ErrorKind::WrongKind, "table " + std::string(name) + " is a plain table, not a multimap one"});
  return MultimapTable(conn_.get(), conn_->slot(name, TableKind::Multimap), false);
}

WriteTxn::WriteTxn(std::shared_ptr<Database> db) : db_(std::move(db)), open_(true) {}

WriteTxn::WriteTxn(WriteTxn&& other) noexcept
    : db_(std::move(other.db_)), open_(std::exchange(other.open_, false)) {}

WriteTxn::~WriteTxn() {
  if (!open_) return;
  auto& im = *db_->impl_;
  im.writer->run(Fixed::Rollback);
  im.writer->known.clear();
  im.write_owner = std::thread::id{};
  im.write_mu.unlock();
}

Result<TableSlot*> WriteTxn::open(std::string_view name, TableKind kind) {
  if (!open_) return std::unexpected(usage_error("write transaction has ended"));
  if (name.empty()) return std::unexpected(usage_error("empty table name"));
  Connection& conn = *db_->impl_->writer;
  auto it = conn.known.find(name);
  std::optional<TableKind> existing;
  if (it != conn.known.end()) {
    existing = it->second;
    if (existing == kind) return conn.slot(name, kind);
  } else {
    auto found = conn.lookup(name);
    if (!found) return std::unexpected(found.error());
    existing = *found;
  }
  if (existing && *existing != kind)
    return std::unexpected(Error{ErrorKind::WrongKind, "table " + std::string(name) + " is a " +
                                                           std::string(kind_name(*existing)) + " table, not a " +
                                                           std::string(kind_name(kind)) + " one"});
  if (!existing) {
    const std::string t = "\"" + identifier(name, kind) + "\"";
    const std::string sql = kind == TableKind::Plain
                                ? "CREATE TABLE " + t + "(k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID"
                                : "CREATE TABLE " + t + "(k BLOB, v BLOB, PRIMARY KEY (k, v)) WITHOUT ROWID";
    if (auto r = exec(conn.db(), sql.c_str()); !r) return std::unexpected(r.error());
  }
  conn.known.insert_or_assign(std::string(name), kind);
  return conn.slot(name, kind);
}

Result<PlainTable> WriteTxn::open_plain(std::string_view name) {
  auto slot = open(name, TableKind::Plain);
  if (!slot) return std::unexpected(slot.error());
  return PlainTable(db_->impl_->writer.get(), *slot, true);
}

Result<MultimapTable> WriteTxn::open_multimap(std::string_view name) {
  auto slot = open(name, TableKind::Multimap);
  if (!slot) return std::unexpected(slot.error());
  return MultimapTable(db_->impl_->writer.get(), *slot, true);
}

Result<bool> WriteTxn::delete_table(std::string_view name) {
  if (!open_) return std::unexpected(usage_error("write transaction has ended"));
  if (name.empty()) return std::unexpected(usage_error("empty table name"));
  Connection& conn = *db_->impl_->writer;
  auto found = conn.lookup(name);
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;
  conn.forget(name);
  const std::string sql = "DROP TABLE \"" + identifier(name, **found) + "\"";
  if (auto r = exec(conn.db(), sql.c_str()); !r) return std::unexpected(r.error());
  if (auto it = conn.known.find(name); it != conn.known.end()) conn.known.erase(it);
  return true;
}

Result<void> WriteTxn::commit() {
  if (!open_) return std::unexpected(usage_error("write transaction has ended"));
  auto& im = *db_->impl_;
  sqlite3* w = im.writer->db();
  auto r = im.writer->run(Fixed::Commit);
  if (!r) {
    // A failed COMMIT may leave the transaction open; its changes must not survive.
    if (!sqlite3_get_autocommit(w)) im.writer->run(Fixed::Rollback);
    im.writer->known.clear();
  }
  open_ = false;
  im.write_owner = std::thread::id{};
  im.write_mu.unlock();
  return r;
}

}  // namespace ruvel::kv
