/*
 * Serves blobs over TCP, one request per connection, with faults, delays and capacity limits that
 * can be set from outside. start() builds the Impl, opens the listener and starts the workers;
 * accept_loop() then hands each socket to serve(), which reads a length-prefixed request, lets
 * answer() apply it to the storage and writes the resulting Out frame. The acceptor and its timer
 * belong to accept_strand, the settings and logs are guarded by Impl::mu, and the counters are
 * atomics. stop() joins the workers before it destroys the io_context, because suspended
 * coroutines still refer to the Impl.
 */
#include "testing/blob_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/buffer.h"
#include "base/checksum.h"
#include "blobwire/wire.h"

namespace quorv::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using blobwire::Uuid;
namespace req = blobwire::req;
namespace resp = blobwire::resp;

// Errors come back as the first element of a tuple instead of being thrown, so a client that hangs
// up is an ordinary branch in each coroutine.
constexpr auto use = asio::as_tuple(asio::use_awaitable);
// Once this many requests are recorded, later ones are dropped; the oldest stay.
constexpr std::size_t kMaxRecords = 100'000;
// 4 MiB, set on the listening socket because TCP settles its window scale during the handshake,
// before an accepted socket is at hand.
constexpr int kReceiveBufferBytes = 4 << 20;
// A request's payload is read in pieces of up to this much, each read woken only once that much
// has arrived (or the rest of the payload, when less): a wakeup per 64 KiB costs more than the copy.
constexpr std::size_t kBulkReadBytes = 1 << 20;

// Reads `size` bytes into `data` in large pieces.
asio::awaitable<boost::system::error_code> read_payload(tcp::socket& sock, std::uint8_t* data, std::size_t size) {
  std::size_t got = 0;
  // Mirrors the socket's current mark (1 is the default), so the option is set only when the
  // wanted value changes.
  int low_water = 1;
  while (got < size) {
    // Never more than is still due: a higher mark could wait for bytes the client will not send.
    // With 2.5 MiB due the mark is 1 MiB, and it shrinks once less than that is left.
    const int want = static_cast<int>(std::min(size - got, kBulkReadBytes));
    if (want != low_water) {
      boost::system::error_code ignored;  // a hint only
      sock.set_option(asio::socket_base::receive_low_watermark(want), ignored);
      low_water = want;
    }
    // The buffer spans all that is left, not just `want`, so one wakeup may take more than the
    // mark.
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(data + got, size - got), use);
    got += n;
    // An error that comes with the last bytes does not matter, as the payload is complete.
    if (ec && got < size) co_return ec;
  }
  // Back to 1 for the reads that follow on this socket: the next call assumes that value, and
  // serve() later waits for small reads or the client's close.
  if (low_water != 1) {
    boost::system::error_code ignored;
    sock.set_option(asio::socket_base::receive_low_watermark(1), ignored);
  }
  co_return boost::system::error_code{};
}

// A received request and the buffer that holds the bytes it borrows.
struct Received {
  // For a Put on the fast path this points at the data itself, otherwise at the start of the whole
  // payload.
  std::shared_ptr<const std::uint8_t[]> owner;
  // Holds an error when the bytes arrived but did not decode; a connection that broke off gives no
  // Received at all.
  std::expected<blobwire::Req, blobwire::WireError> request;
};

// Reads a request payload of `len` bytes. A Put's data goes into a buffer of its own, exactly as
// large as the data and taken like the gateway's stripes (pooled, on huge pages): a fresh buffer
// faulted in page by page would make the fixture far slower at storing than the servers it stands
// in for, and a stored blob holds no more than its bytes. Other requests are read whole.
asio::awaitable<std::optional<Received>> read_request(tcp::socket& sock, std::uint32_t len,
                                                        const std::shared_ptr<BufferPool>& warm) {
  // The little-endian layout is variant at 0, group at 4, id length at 8, id at 16, data length at
  // 32, data from 40, then 8 bytes of epoch.
  constexpr std::size_t kPutHead = 40;   // variant, group, id, data length
  constexpr std::size_t kPutFields = 48;  // those and the epoch after the data
  std::array<std::uint8_t, kPutHead> head{};
  const std::size_t first = std::min<std::size_t>(len, kPutHead);
  // A request of under 40 bytes is already complete after this read.
  if (co_await read_payload(sock, head.data(), first)) co_return std::nullopt;
  // The fast path needs variant 0, a 16-byte id and a data length that fits the frame exactly: a
  // frame of 1048 bytes must announce 1000. Anything else goes to the general decoder below, which
  // also judges malformed Puts.
  if (len >= kPutFields && blobwire::get_le(head.data(), 4) == 0 && blobwire::get_le(head.data() + 8, 8) == 16 &&
      blobwire::get_le(head.data() + 32, 8) == len - kPutFields) {
    const std::size_t size = len - kPutFields;
    auto data = std::make_shared<ByteBuffer>(warm && warm->suits(size) ? warm->take(size) : ByteBuffer::take(size));
    std::array<std::uint8_t, 8> epoch{};
    if (co_await read_payload(sock, data->data(), data->size())) co_return std::nullopt;
    if (co_await read_payload(sock, epoch.data(), epoch.size())) co_return std::nullopt;
    Uuid id;
    std::copy_n(head.begin() + 16, id.bytes.size(), id.bytes.begin());
    // The span points into `data`, so the request is valid only as long as the owner returned with
    // it.
    req::Put put{static_cast<std::uint32_t>(blobwire::get_le(head.data() + 4, 4)), id, data->span(),
                 blobwire::get_le(epoch.data(), 8)};
    // The aliasing shared_ptr owns the ByteBuffer but points at its bytes, which lets answer()
    // compute the data's offset as a plain pointer difference (0 here).
    co_return Received{std::shared_ptr<const std::uint8_t[]>(data, data->data()), std::move(put)};
  }
  std::shared_ptr<std::uint8_t[]> payload(new std::uint8_t[std::max<std::uint32_t>(len, 1)]);
  // The bytes already read go to the front and the rest follows; when len is at most 40, the
  // second read asks for nothing and returns at once.
  std::copy_n(head.begin(), first, payload.get());
  if (co_await read_payload(sock, payload.get() + first, len - first)) co_return std::nullopt;
  co_return Received{payload, blobwire::decode_req({payload.get(), len})};
}

// A stored blob: a slice of a shared buffer (for in-memory blobs, the request payload itself).
struct Blob {
  std::shared_ptr<const std::uint8_t[]> buf;
  // Set by answer() from where the request's data lies in its buffer; 0 for blobs read from a file
  // or inserted directly.
  std::size_t off = 0;
  std::size_t len = 0;
  // CRC-32C of the bytes, computed on storing for in-memory blobs and on each read for files.
  std::uint32_t crc = 0;
  // Borrows from `buf`: whoever keeps the span must also keep the Blob or a copy of `buf`.
  std::span<const std::uint8_t> bytes() const { return {buf.get() + off, len}; }
};

using BlobKey = std::pair<std::uint32_t, Uuid>;

// Called from all worker threads and from BlobServer's own methods at once, so an implementation
// must do its own locking. A Blob from get() shares ownership of its bytes, so a later put or
// erase does not disturb an answer still being sent.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual void put(std::uint32_t pg, const Uuid& id, Blob blob) = 0;
  virtual std::optional<Blob> get(std::uint32_t pg, const Uuid& id) const = 0;
  virtual bool erase(std::uint32_t pg, const Uuid& id) = 0;
  virtual std::vector<blobwire::BlobEntry> list(std::uint32_t pg) const = 0;
};

// Copying a Blob copies a shared_ptr and not the data, so the one mutex is held only briefly even
// for large blobs.
class MemoryStorage final : public Storage {
 public:
  void put(std::uint32_t pg, const Uuid& id, Blob blob) override {
    std::lock_guard lock(mu_);
    blobs_[{pg, id}] = std::move(blob);
  }
  std::optional<Blob> get(std::uint32_t pg, const Uuid& id) const override {
    std::lock_guard lock(mu_);
    auto it = blobs_.find({pg, id});
    if (it == blobs_.end()) return std::nullopt;
    return it->second;
  }
  bool erase(std::uint32_t pg, const Uuid& id) override {
    std::lock_guard lock(mu_);
    return blobs_.erase({pg, id}) > 0;
  }
  std::vector<blobwire::BlobEntry> list(std::uint32_t pg) const override {
    std::lock_guard lock(mu_);
    std::vector<blobwire::BlobEntry> out;
    // Keys sort by group first, so a group's blobs are adjacent: the walk starts at the first
    // possible id and ends at the first key of another group.
    for (auto it = blobs_.lower_bound({pg, Uuid{}}); it != blobs_.end() && it->first.first == pg; ++it)
      out.push_back({it->first.second, it->second.len, it->second.crc});
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<BlobKey, Blob> blobs_;
};

// One file per blob: {dir}/{pg}/{uuid}. Writes go to a temporary name first.
class DirStorage final : public Storage {
 public:
  explicit DirStorage(std::filesystem::path dir) : dir_(std::move(dir)) {}

  void put(std::uint32_t pg, const Uuid& id, Blob blob) override {
    const auto folder = dir_ / std::to_string(pg);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const auto final_path = folder / id.to_string();
    auto tmp = final_path;
    // The thread's id in the name keeps two workers that store the same blob at once from writing
    // into one temporary file.
    tmp += fmt::format(".tmp{}", std::hash<std::thread::id>{}(std::this_thread::get_id()));
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      const auto b = blob.bytes();
      out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // The stream was closed, and so flushed, at the end of the block above; the rename then
    // replaces an older blob in one step, so a reader finds either the old file or the new one.
    std::filesystem::rename(tmp, final_path, ec);
  }
  std::optional<Blob> get(std::uint32_t pg, const Uuid& id) const override {
    return read_file(dir_ / std::to_string(pg) / id.to_string());
  }
  bool erase(std::uint32_t pg, const Uuid& id) override {
    std::error_code ec;
    // False when there was no such file; the error code overload keeps failures from throwing.
    return std::filesystem::remove(dir_ / std::to_string(pg) / id.to_string(), ec);
  }
  std::vector<blobwire::BlobEntry> list(std::uint32_t pg) const override {
    std::vector<blobwire::BlobEntry> out;
    std::error_code ec;
    // A group that was never written has no folder: the iterator then equals the end and the
    // listing is empty.
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / std::to_string(pg), ec)) {
      const auto id = Uuid::parse(entry.path().filename().string());
      // A UUID in text is 36 characters, so the longer names of unfinished writes are left out.
      if (!id || entry.path().filename().string().size() != 36) continue;
      // Each file is read whole, since its checksum is stored nowhere; one that vanishes during
      // the walk is skipped.
      if (auto blob = read_file(entry.path())) out.push_back({*id, blob->len, blob->crc});
    }
    // Directory order is unspecified; sorting gives the same order by id as the in-memory map.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.blob < b.blob; });
    return out;
  }

 private:
  // Opens at the end so that tellg() yields the size, then rewinds to read. The checksum describes
  // the bytes as they are on disk now, so a file edited by hand gets a matching new one.
  static std::optional<Blob> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const auto size = static_cast<std::size_t>(in.tellg());
    std::shared_ptr<std::uint8_t[]> buf(new std::uint8_t[std::max<std::size_t>(size, 1)]);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(buf.get()), static_cast<std::streamsize>(size));
    if (!in) return std::nullopt;
    Blob b{buf, 0, size, 0};
    b.crc = crc32c(b.bytes());
    return b;
  }

  std::filesystem::path dir_;
};

// Relies on BlobOp listing its values in the order of the Req variant's alternatives: Put, Get,
// Delete, Stat, List, Fence. Reordering either one breaks this cast and the counters indexed by
// it.
BlobOp op_of(const blobwire::Req& r) { return static_cast<BlobOp>(r.index()); }

// A Get answer's blob bytes are read and written in pieces of this size when the read capacity is
// bounded: small enough that answers take turns finely, large enough to cost few wakeups.
constexpr std::size_t kReadPieceBytes = 256 * 1024;

// The read or write capacity that all requests share. Pieces are read (or written) in the order
// they were asked for, so concurrent requests take turns, and time the disk stood idle gives no
// burst later.
class DiskCapacity {
 public:
  // The rate must be above zero; start() creates no DiskCapacity otherwise. At 100 MiB/s a byte
  // takes about 9.54 ns and a 256 KiB piece 2.5 ms.
  explicit DiskCapacity(double mib_per_s) : ns_per_byte_(1e9 / (mib_per_s * 1048576.0)) {}

  // When a piece of `bytes` asked for now will have been read.
  std::chrono::steady_clock::time_point reserve(std::size_t bytes) {
    const auto takes = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(bytes) * ns_per_byte_));
    std::lock_guard lock(mu_);
    // With 2.5 ms pieces, two asked for at time 0 are due at 2.5 and 5 ms, and one asked for at
    // 100 ms is due at 102.5: the max discards the idle time. The caller does the waiting, outside
    // the lock.
    next_ = std::max(next_, std::chrono::steady_clock::now()) + takes;
    return next_;
  }

 private:
  const double ns_per_byte_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point next_{};
};

// One answer frame: encoded fields around an optional borrowed body.
struct Out {
  std::vector<std::uint8_t> head;  // includes the length prefix
  std::span<const std::uint8_t> body;
  std::vector<std::uint8_t> tail;
  std::shared_ptr<const std::uint8_t[]> keep;  // owner of `body`

  // For answers small enough to encode whole. The 4-byte big-endian prefix counts the payload
  // only, not itself.
  static Out of(const blobwire::Resp& r) {
    Out o;
    const auto payload = blobwire::encode(r);
    o.head.resize(4);
    blobwire::put_u32_be(o.head.data(), static_cast<std::uint32_t>(payload.size()));
    o.head.insert(o.head.end(), payload.begin(), payload.end());
    return o;
  }
  // Lays out a Get answer by hand so that the blob is borrowed, not copied. After the prefix come
  // variant 1, padding to the 8-byte length, the data and the checksum; a 1000-byte blob has
  // prefix 1016 and 1020 bytes on the wire. `crc` is separate from the blob's own so that a fault
  // can send a wrong one.
  static Out found(const Blob& b, std::uint32_t crc) {
    Out o;
    o.head.resize(16);
    blobwire::put_u32_be(o.head.data(), static_cast<std::uint32_t>(16 + b.len));
    blobwire::put_le(o.head.data() + 4, 1, 4);
    blobwire::put_le(o.head.data() + 8, b.len, 8);
    o.body = b.bytes();
    // Keeps the bytes alive while the answer is written, even if the blob is erased meanwhile.
    o.keep = b.buf;
    o.tail.resize(4);
    blobwire::put_le(o.tail.data(), crc, 4);
    return o;
  }
  std::size_t size() const { return head.size() + body.size() + tail.size(); }
};

}  // namespace

struct BlobServer::Impl {
  BlobServerOptions options;
  // Optional so that stop() can destroy it while the rest lives on; empty also means already
  // stopped.
  std::optional<asio::io_context> io;
  std::optional<tcp::acceptor> acceptor;  // touched only on accept_strand
  std::optional<asio::strand<asio::io_context::executor_type>> accept_strand;
  std::vector<std::thread> threads;
  std::unique_ptr<Storage> storage;
  std::shared_ptr<BufferPool> warm;  // when asked for: stripe buffers touched already
  std::optional<DiskCapacity> capacity;        // reads
  std::optional<DiskCapacity> write_capacity;  // puts
  // Wakes the accept loop, which waits while max_connections are served. Touched on accept_strand.
  std::optional<asio::steady_timer> connection_freed;
  std::atomic<bool> stopping{false};  // connections ending now wake nobody
  // 0 until the first listen(), then the port really bound, which a later listen() takes again so
  // that the address stays the same.
  std::uint16_t port = 0;

  // Guards the fields from here through put_sizes.
  mutable std::mutex mu;
  BlobFault fault = BlobFault::None;
  std::optional<BlobOp> fault_only;
  std::chrono::milliseconds delay{0};
  // The lowest epoch a Put or Delete may carry, by group; a group without an entry accepts any.
  std::map<std::uint32_t, std::uint64_t> floors;
  std::vector<BlobRequestRecord> records;
  std::map<std::uint64_t, std::uint64_t> put_sizes;  // see BlobServer::put_sizes

  // Indexed by BlobOp.
  std::array<std::atomic<std::uint64_t>, 6> counts{};
  std::atomic<std::uint64_t> conns{0};
  std::atomic<std::uint64_t> open_conns{0};
  std::atomic<std::uint64_t> read_bytes{0};

  // Called by start() before any worker runs, and later on accept_strand when a Refuse fault is
  // lifted. Each step runs only if the one before succeeded, so `ec` keeps the first failure.
  std::expected<void, std::string> listen() {
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(options.host, ec);
    if (ec) return std::unexpected(fmt::format("bad host {}: {}", options.host, ec.message()));
    tcp::acceptor a(*accept_strand);
    const tcp::endpoint ep(addr, port != 0 ? port : options.port);
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    // Accepted sockets inherit it: a Put's megabytes arrive under a wide window from the start.
    if (!ec) a.set_option(asio::socket_base::receive_buffer_size(kReceiveBufferBytes), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(options.listen_backlog > 0 ? options.listen_backlog : asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(fmt::format("cannot listen on {}:{}: {}", options.host, ep.port(), ec.message()));
    // With port 0 the system chose one, known only after binding.
    port = a.local_endpoint().port();
    acceptor.emplace(std::move(a));
    asio::co_spawn(*accept_strand, accept_loop(), asio::detached);
    return {};
  }

  // Runs `fn` on the server's threads and waits for it.
  template <class F>
  void run_inside(F fn) {
    // Must be called from outside the workers while they run: a worker blocked here may be the
    // very one the task needs. Waiting also keeps `task` alive while the posted lambda refers to
    // it.
    std::packaged_task<void()> task(std::move(fn));
    auto done = task.get_future();
    asio::post(*accept_strand, [&task] { task(); });
    done.wait();
  }

  asio::awaitable<void> accept_loop() {
    while (acceptor && acceptor->is_open()) {
      if (options.max_connections > 0) {
        if (!connection_freed) connection_freed.emplace(*accept_strand);
        // Checked again after every wakeup, since a timeout or a cancelled wait does not prove
        // that a place is free. The acceptor may also have been closed during the wait.
        while (open_conns.load() >= options.max_connections && acceptor && acceptor->is_open()) {
          // Woken by a connection's end; the time-out only guards against a missed wake-up.
          connection_freed->expires_after(std::chrono::seconds(1));
          co_await connection_freed->async_wait(use);
        }
        if (!acceptor || !acceptor->is_open()) co_return;
      }
      // The socket gets the io_context's executor rather than the strand, so connections are
      // served in parallel on all workers.
      auto [ec, sock] = co_await acceptor->async_accept(io->get_executor(), use);
      if (ec) {
        // set_fault() closing the listener ends the loop; other errors, such as a client gone
        // before it was accepted, do not.
        if (ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open()) co_return;
        continue;
      }
      sock.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(*io, serve(std::move(sock)), asio::detached);
    }
  }

  // Fault and delay are read together under one lock. A fault limited to another operation is
  // reported as None, but the delay applies to all.
  std::pair<BlobFault, std::chrono::milliseconds> fault_for(BlobOp op) {
    std::lock_guard lock(mu);
    const BlobFault f = (fault_only && *fault_only != op) ? BlobFault::None : fault;
    return {f, delay};
  }

  void record(const blobwire::Req& r) {
    if (!options.record_requests) return;
    BlobRequestRecord rec{op_of(r)};
    // The requires checks copy only the fields a message has, so a List, for example, leaves the
    // blob id at its default.
    std::visit(
        [&](const auto& m) {
          using T = std::decay_t<decltype(m)>;
          rec.pg = m.pg;
          if constexpr (requires { m.blob; }) rec.blob = m.blob;
          if constexpr (requires { m.epoch; }) rec.epoch = m.epoch;
          if constexpr (std::is_same_v<T, req::Put>) rec.len = m.data.size();
        },
        r);
    std::lock_guard lock(mu);
    if (records.size() < kMaxRecords) records.push_back(rec);
  }

  // Gives the floor when the epoch is below it: with floor 5, epoch 4 is refused and 5 passes.
  // Takes `mu` itself, so the caller must not hold it.
  std::optional<std::uint64_t> fenced(std::uint32_t pg, std::uint64_t epoch) {
    std::lock_guard lock(mu);
    auto it = floors.find(pg);
    if (it != floors.end() && epoch < it->second) return it->second;
    return std::nullopt;
  }

  // The first three faults return before the storage is touched, so a Put answered with an
  // injected error stores nothing.
  Out answer(const blobwire::Req& r, const std::shared_ptr<const std::uint8_t[]>& owner, BlobFault f) {
    if (f == BlobFault::ServerError) return Out::of(resp::ServerError{"injected fault"});
    if (f == BlobFault::WrongAnswer) return Out::of(resp::Epoch{0});
    if (f == BlobFault::AnswerFenced) {
      std::lock_guard lock(mu);
      // A group without a floor is entered as 0, which refuses no epoch.
      return Out::of(resp::EpochFenced{floors[std::visit([](const auto& m) { return m.pg; }, r)]});
    }
    // Only the reported checksum is off by one; the stored one stays right.
    const std::uint32_t crc_bias = f == BlobFault::WrongCrc ? 1 : 0;
    switch (r.index()) {
      case 0: {
        const auto& m = std::get<req::Put>(r);
        if (auto floor = fenced(m.pg, m.epoch)) return Out::of(resp::EpochFenced{*floor});
        // Shares the request's buffer instead of copying the data, so MemoryStorage keeps the
        // payload as it arrived.
        Blob b{owner, static_cast<std::size_t>(m.data.data() - owner.get()), m.data.size(), crc32c(m.data)};
        // Read before the blob is moved away.
        const std::uint32_t crc = b.crc;
        storage->put(m.pg, m.blob, std::move(b));
        return Out::of(resp::Stored{crc + crc_bias});
      }
      case 1: {
        const auto& m = std::get<req::Get>(r);
        if (f == BlobFault::NotFound) return Out::of(resp::NotFound{});
        auto b = storage->get(m.pg, m.blob);
        if (!b) return Out::of(resp::NotFound{});
        // The damage goes into a copy, since the original bytes belong to the storage. The true
        // checksum is sent along so that a client can notice; an empty blob has no byte to flip
        // and is answered normally.
        if (f == BlobFault::CorruptData && b->len > 0) {
          std::shared_ptr<std::uint8_t[]> copy(new std::uint8_t[b->len]);
          std::copy_n(b->bytes().data(), b->len, copy.get());
          copy[0] ^= 0xff;
          return Out::found(Blob{copy, 0, b->len, b->crc}, b->crc);
        }
        return Out::found(*b, b->crc + crc_bias);
      }
      case 2: {
        const auto& m = std::get<req::Delete>(r);
        if (auto floor = fenced(m.pg, m.epoch)) return Out::of(resp::EpochFenced{*floor});
        return Out::of(resp::Deleted{storage->erase(m.pg, m.blob)});
      }
      case 3: {
        const auto& m = std::get<req::Stat>(r);
        auto b = storage->get(m.pg, m.blob);
        // A missing blob is an empty result here, not NotFound.
        if (!b) return Out::of(resp::StatResult{});
        return Out::of(resp::StatResult{std::pair{std::uint64_t{b->len}, b->crc}});
      }
      case 4: return Out::of(resp::Listing{storage->list(std::get<req::List>(r).pg)});
      // Fence, the last alternative. The floor only rises: at 7, a Fence with 5 answers 7 and one
      // with 9 answers 9.
      default: {
        const auto& m = std::get<req::Fence>(r);
        std::lock_guard lock(mu);
        auto& floor = floors[m.pg];
        floor = std::max(floor, m.epoch);
        return Out::of(resp::Epoch{floor});
      }
    }
  }

  // Writes an answer whose body is read piece by piece within the read capacity; false once the
  // client is gone.
  asio::awaitable<bool> write_paced(tcp::socket& sock, const Out& out) {
    // Needs `capacity` to be set. The head goes out unpaced, as only the blob's bytes count as
    // disk reads.
    if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(out.head), use); ec) co_return false;
    asio::steady_timer read_done(sock.get_executor());
    for (std::size_t at = 0; at < out.body.size(); at += kReadPieceBytes) {
      const auto piece = out.body.subspan(at, std::min(kReadPieceBytes, out.body.size() - at));
      // Reserving piece by piece, not the whole body at once, lets other answers slip in between.
      // A 600 KiB blob takes pieces of 256, 256 and 88 KiB.
      read_done.expires_at(capacity->reserve(piece.size()));
      read_bytes.fetch_add(piece.size(), std::memory_order_relaxed);
      co_await read_done.async_wait(use);
      if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(piece.data(), piece.size()), use); ec)
        co_return false;
    }
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(out.tail), use);
    co_return !ec;
  }

  // Owns the socket, so every co_return also closes the connection.
  asio::awaitable<void> serve(tcp::socket sock) {
    conns.fetch_add(1, std::memory_order_relaxed);
    open_conns.fetch_add(1, std::memory_order_relaxed);
    struct Closed {
      Impl& impl;
      // Runs on every way out of serve(), including when stop() destroys a suspended coroutine.
      ~Closed() {
        impl.open_conns.fetch_sub(1, std::memory_order_relaxed);
        // By the time stop() destroys the io_context the strand is already gone, so posting to it
        // then must not happen.
        if (impl.options.max_connections > 0 && !impl.stopping.load()) {
          // Posted because the timer may be touched only on the strand; the cancel makes
          // accept_loop() look at the count again.
          asio::post(*impl.accept_strand, [&impl = impl] {
            if (impl.connection_freed) impl.connection_freed->cancel();
          });
        }
      }
    } closed{*this};
    std::array<std::uint8_t, 4> prefix{};
    auto [ec, n] = co_await asio::async_read(sock, asio::buffer(prefix), use);
    if (ec) co_return;
    const std::uint32_t len = blobwire::get_u32_be(prefix.data());
    // Refused before any buffer is allocated for it; the client sees only the close.
    if (len > blobwire::kMaxFrame) co_return;
    auto received = co_await read_request(sock, len, warm);
    if (!received) co_return;
    const auto& request = received->request;
    Out out;
    BlobFault f = BlobFault::None;
    std::chrono::milliseconds delay{0};
    if (!request) {
      out = Out::of(resp::ServerError{"bad request: " + request.error().message()});
    } else {
      const BlobOp op = op_of(*request);
      // Counted and recorded before faults apply, so requests that are dropped or left hanging
      // show up too.
      counts[static_cast<std::size_t>(op)].fetch_add(1, std::memory_order_relaxed);
      record(*request);
      std::tie(f, delay) = fault_for(op);
      if (f == BlobFault::Close) co_return;
      if (op == BlobOp::Put) {
        const std::uint64_t size = std::get<req::Put>(*request).data.size();
        std::lock_guard lock(mu);
        // A Put of 5000 bytes counts under 4096, an empty one under 0.
        ++put_sizes[size == 0 ? 0 : std::bit_floor(size)];
      }
      if (op == BlobOp::Put && write_capacity) {
        asio::steady_timer written(sock.get_executor());
        // The wait comes before answer(), so the blob becomes visible only once its write time has
        // passed.
        written.expires_at(write_capacity->reserve(std::get<req::Put>(*request).data.size()));
        co_await written.async_wait(use);
      }
      // A hanging request is never carried out.
      if (f != BlobFault::Hang) out = answer(*request, received->owner, f);
    }
    if (f == BlobFault::Hang) {
      // Never answers, and notices only the client going away.
      std::array<std::uint8_t, 64> sink{};
      while (true) {
        auto [rec, got] = co_await sock.async_read_some(asio::buffer(sink), use);
        if (rec) co_return;
      }
    }
    // The request has taken effect by now; only its answer is late. Undecodable requests are
    // answered without delay.
    if (delay.count() > 0) {
      asio::steady_timer t(sock.get_executor());
      t.expires_after(delay);
      co_await t.async_wait(use);
    }

    // These faults spoil only the frame: a Put answered this way has been stored.
    switch (f) {
      case BlobFault::Oversized: {
        std::array<std::uint8_t, 4> p{};
        // Announces one byte more than the limit and sends nothing after it.
        blobwire::put_u32_be(p.data(), static_cast<std::uint32_t>(blobwire::kMaxFrame + 1));
        co_await asio::async_write(sock, asio::buffer(p), use);
        co_return;
      }
      case BlobFault::EmptyFrame: {
        // Four zero bytes: a frame with no payload.
        std::array<std::uint8_t, 4> p{};
        co_await asio::async_write(sock, asio::buffer(p), use);
        co_return;
      }
      case BlobFault::UnknownVariant: {
        std::array<std::uint8_t, 8> p{};
        // A payload of 4 bytes that holds nothing but variant 9.
        blobwire::put_u32_be(p.data(), 4);
        blobwire::put_le(p.data() + 4, 9, 4);
        co_await asio::async_write(sock, asio::buffer(p), use);
        co_return;
      }
      case BlobFault::Truncated: {
        // The length prefix and half of what it announces.
        std::vector<std::uint8_t> all(out.head);
        all.insert(all.end(), out.body.begin(), out.body.end());
        all.insert(all.end(), out.tail.begin(), out.tail.end());
        // For a 1000-byte blob, 1020 bytes become 4 + 508 = 512, while the prefix still promises
        // 1016.
        all.resize(4 + (all.size() - 4) / 2);
        co_await asio::async_write(sock, asio::buffer(all), use);
        co_return;
      }
      default: break;
    }
    if (capacity && !out.body.empty()) {
      if (!co_await write_paced(sock, out)) co_return;
    } else {
      // Only Get answers have a body, so the others add 0.
      read_bytes.fetch_add(out.body.size(), std::memory_order_relaxed);
      // Head, body and tail go out in one gathered write without joining them in memory.
      const std::array<asio::const_buffer, 3> bufs{asio::buffer(out.head),
                                                   asio::buffer(out.body.data(), out.body.size()),
                                                   asio::buffer(out.tail)};
      co_await asio::async_write(sock, bufs, use);
    }
    boost::system::error_code ignored;
    // Tells the client that the answer is complete while this side can still read.
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    // Wait for the client to close so that the answer is never cut off by a reset.
    std::array<std::uint8_t, 64> sink{};
    co_await sock.async_read_some(asio::buffer(sink), use);
  }
};

BlobServer::BlobServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Harmless after an explicit stop(), which leaves nothing for a second call to do.
BlobServer::~BlobServer() { stop(); }

std::expected<std::unique_ptr<BlobServer>, std::string> BlobServer::start(BlobServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // Only the starting value; set_delay() changes this copy under the lock.
  impl->delay = impl->options.delay;
  if (impl->options.read_mib_per_s > 0) impl->capacity.emplace(impl->options.read_mib_per_s);
  if (impl->options.write_mib_per_s > 0) impl->write_capacity.emplace(impl->options.write_mib_per_s);
  if (impl->options.dir) {
    std::error_code ec;
    std::filesystem::create_directories(*impl->options.dir, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", impl->options.dir->string(), ec.message()));
    impl->storage = std::make_unique<DirStorage>(*impl->options.dir);
  } else {
    impl->storage = std::make_unique<MemoryStorage>();
  }
  if (impl->options.warm_stripes > 0 && !impl->options.dir) {
    // 16 MiB, the unit in which warm_stripes counts.
    constexpr std::size_t kStripeBytes = std::size_t{16} << 20;
    impl->warm = BufferPool::create(kStripeBytes, impl->options.warm_stripes);
    // Holds all the buffers at once: released one by one, the pool could hand out the same buffer
    // each time and leave the others untouched.
    std::vector<ByteBuffer> touched;
    for (std::size_t i = 0; i < impl->options.warm_stripes; ++i) {
      touched.push_back(impl->warm->take(kStripeBytes));
      // Writing makes the system back every page now rather than during the first Puts.
      std::memset(touched.back().data(), 0, touched.back().size());
    }
  }  // back into the pool, idle
  const unsigned threads = std::max(1u, impl->options.threads);
  impl->io.emplace(static_cast<int>(threads));
  impl->accept_strand.emplace(asio::make_strand(*impl->io));
  // Before the threads start, so a failed bind returns to the caller with nothing to join.
  if (auto ok = impl->listen(); !ok) return std::unexpected(ok.error());
  for (unsigned i = 0; i < threads; ++i) impl->threads.emplace_back([io = &*impl->io] {
    // Keeps run() from returning when nothing is pending, as while a Refuse fault has the listener
    // closed.
    auto guard = asio::make_work_guard(*io);
    io->run();
  });
  return std::unique_ptr<BlobServer>(new BlobServer(std::move(impl)));
}

void BlobServer::stop() {
  if (!impl_ || !impl_->io) return;
  // Set before anything is torn down, because Closed reads it when its coroutine is destroyed.
  impl_->stopping = true;
  impl_->io->stop();
  // From here on no handler runs, so the members below can be reset without the strand.
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  // The timer, acceptor and strand all use the io_context, so they go before it.
  impl_->connection_freed.reset();
  impl_->acceptor.reset();
  impl_->accept_strand.reset();
  impl_->io.reset();  // destroys pending connections while the storage still exists
}

std::uint16_t BlobServer::port() const { return impl_->port; }
std::string BlobServer::address() const { return fmt::format("{}:{}", impl_->options.host, impl_->port); }

// Switching Refuse on or off needs a running server, since it works on the strand. Refuse shuts
// the listener for every operation, whatever `only` says.
void BlobServer::set_fault(BlobFault fault, std::optional<BlobOp> only) {
  BlobFault before;
  {
    std::lock_guard lock(impl_->mu);
    before = impl_->fault;
    impl_->fault = fault;
    impl_->fault_only = only;
  }
  if (fault == BlobFault::Refuse && before != BlobFault::Refuse) {
    impl_->run_inside([this] {
      // The pending accept ends with an error and accept_loop() returns. New clients are refused
      // by the time set_fault() returns, while connections already accepted carry on.
      if (impl_->acceptor) impl_->acceptor->close();
      impl_->acceptor.reset();
    });
  } else if (fault != BlobFault::Refuse && before == BlobFault::Refuse) {
    impl_->run_inside([this] { (void)impl_->listen(); });
  }
}

void BlobServer::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->delay = delay;
}

void BlobServer::set_epoch_floor(std::uint32_t pg, std::uint64_t floor) {
  std::lock_guard lock(impl_->mu);
  // Plain assignment, so unlike a Fence request this can also lower the floor.
  impl_->floors[pg] = floor;
}

std::uint64_t BlobServer::count(BlobOp op) const { return impl_->counts[static_cast<std::size_t>(op)].load(); }
std::uint64_t BlobServer::connections() const { return impl_->conns.load(); }
std::uint64_t BlobServer::open_connections() const { return impl_->open_conns.load(); }
std::uint64_t BlobServer::bytes_read() const { return impl_->read_bytes.load(); }

std::map<std::uint64_t, std::uint64_t> BlobServer::put_sizes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->put_sizes;
}

std::vector<BlobRequestRecord> BlobServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

void BlobServer::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->records.clear();
}

// Asks the storage directly, past faults, floors and counters; with a directory this reads the
// whole file.
bool BlobServer::holds(std::uint32_t pg, const blobwire::Uuid& blob) const {
  return impl_->storage->get(pg, blob).has_value();
}

std::optional<std::vector<std::uint8_t>> BlobServer::blob(std::uint32_t pg, const blobwire::Uuid& blob) const {
  auto b = impl_->storage->get(pg, blob);
  if (!b) return std::nullopt;
  const auto bytes = b->bytes();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Stores without a request: no epoch check applies and neither counts nor put_sizes change.
void BlobServer::insert(std::uint32_t pg, const blobwire::Uuid& blob, std::vector<std::uint8_t> data) {
  std::shared_ptr<std::uint8_t[]> buf(new std::uint8_t[std::max<std::size_t>(data.size(), 1)]);
  std::copy(data.begin(), data.end(), buf.get());
  Blob b{buf, 0, data.size(), crc32c(data)};
  impl_->storage->put(pg, blob, std::move(b));
}

void BlobServer::erase(std::uint32_t pg, const blobwire::Uuid& blob) { impl_->storage->erase(pg, blob); }

}  // namespace quorv::testing
