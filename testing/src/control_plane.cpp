/*
 * Runs an HTTP server that answers control plane requests from a JSON document held in memory. One
 * background thread runs the accept loop, the sessions and the optional state file watcher, while
 * test threads change the state, script answers, hold requests and read the request log. The two
 * sides meet under one mutex, which is not held across a co_await. A request is logged, then held
 * or delayed, and only then routed, so its answer reflects the state at that later moment.
 */
#include "testing/control_plane.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/encoding.h"

namespace quorv::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

// Errors come back as the first tuple element instead of being thrown, so cancelling a timer
// simply resumes the coroutine that waits on it.
constexpr auto use = asio::as_tuple(asio::use_awaitable);

// Splits before decoding, so an encoded slash stays inside its segment:
// "/v1/projects/a%2Fb/buckets" gives v1, projects, a/b, buckets. A trailing slash adds an empty
// last segment.
std::vector<std::string> decoded_segments(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    const auto cut = path.find('/');
    out.push_back(percent_decode(path.substr(0, cut)));
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return out;
}

}  // namespace

// The coroutines use this object's address, which stays fixed when the unique_ptr moves into
// ControlPlane. io is declared before acceptor so that it is destroyed after it.
struct ControlPlane::Impl {
  ControlPlaneOptions options;
  std::optional<asio::io_context> io;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  std::uint16_t port = 0;

  // Guards the members below except file_mtime, which start touches before the thread exists and
  // the loop's thread touches afterwards. It is not recursive, so replace_state, lookup and route
  // must be called without it.
  mutable std::mutex mu;
  json::object state;
  // Taken from the front, one per request, and ahead of the sticky answers, which stay until
  // replaced or cleared.
  std::map<std::string, std::deque<CplaneAnswer>, std::less<>> once;
  std::map<std::string, CplaneAnswer, std::less<>> sticky;
  std::vector<CplaneRequest> records;
  std::optional<std::filesystem::file_time_type> file_mtime;
  std::vector<std::string> hold_prefixes;
  std::vector<std::pair<std::string, std::shared_ptr<asio::steady_timer>>> held;  // prefix, gate

  // Parses outside the lock and swaps in the whole document at the end, so bad text leaves the
  // previous state untouched and nothing is merged.
  std::expected<void, std::string> replace_state(std::string_view text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec) return std::unexpected(fmt::format("state is not JSON: {}", ec.message()));
    if (!v.is_object()) return std::unexpected(std::string("state must be a JSON object"));
    std::lock_guard lock(mu);
    state = std::move(v.as_object());
    return {};
  }

  void reload_file(bool at_start) {
    if (!options.state_file) return;
    std::error_code ec;
    const auto mtime = std::filesystem::last_write_time(*options.state_file, ec);
    if (ec || (file_mtime && *file_mtime == mtime)) return;
    // Noted before the read, so that a write landing during it, with a newer time, is picked up at
    // a later tick. It is noted even for text that does not parse, so the same bad file is
    // reported once.
    file_mtime = mtime;
    std::ifstream in(*options.state_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (auto ok = replace_state(text.str()); !ok)
      std::cerr << "control plane: keeping the previous state: " << ok.error() << std::endl;
    else if (!at_start)
      std::cerr << "control plane: state reloaded from " << options.state_file->string() << std::endl;
  }

  asio::awaitable<void> watch_loop() {
    asio::steady_timer timer(*io);
    for (;;) {
      timer.expires_after(options.watch_interval);
      auto [ec] = co_await timer.async_wait(use);
      if (ec) co_return;
      reload_file(false);
    }
  }

  // The state member `section` (and `key` within it when given), serialised; none when absent.
  std::optional<std::string> lookup(std::string_view section, std::optional<std::string_view> key) {
    std::lock_guard lock(mu);
    const json::value* v = state.if_contains(section);
    if (!v) return std::nullopt;
    if (key) {
      // A section that is not an object counts as absent when a key is asked for. A member whose
      // value is JSON null is present and yields the text null.
      const json::object* o = v->if_object();
      if (!o) return std::nullopt;
      v = o->if_contains(*key);
      if (!v) return std::nullopt;
    }
    return json::serialize(*v);
  }

  CplaneAnswer route(const http::request<http::string_body>& req, std::string_view path) {
    const auto auth = req[http::field::authorization];
    // Comes first, so a wrong token gets 401 on admin and scripted paths too.
    if (std::string_view(auth.data(), auth.size()) != "Bearer " + options.token)
      return {401, R"({"error":"unauthorized"})"};

    // Handled ahead of the scripts, so a script for this path has no effect.
    if (path == "/_admin/state") {
      if (req.method() == http::verb::get) {
        std::lock_guard lock(mu);
        return {200, json::serialize(state)};
      }
      if (req.method() == http::verb::put || req.method() == http::verb::post) {
        if (auto ok = replace_state(req.body()); !ok) return {400, json::serialize(json::object{{"error", ok.error()}})};
        return {204, ""};
      }
      return {405, ""};
    }

    {
      std::lock_guard lock(mu);
      // Scripts match the path as sent, undecoded and without its query, whatever the method. A
      // used-up queue stays in the map empty, hence the second test.
      if (auto it = once.find(path); it != once.end() && !it->second.empty()) {
        CplaneAnswer a = std::move(it->second.front());
        it->second.pop_front();
        return a;
      }
      if (auto it = sticky.find(path); it != sticky.end()) return it->second;
    }
    if (req.method() != http::verb::get) return {405, ""};

    const auto seg = decoded_segments(path);
    std::optional<std::string> body;
    // "*" matches any one segment. The sizes are compared first, so seg[2] and seg[3] are in range
    // in the branches that use them.
    const auto is = [&seg](std::initializer_list<std::string_view> want) {
      if (seg.size() != want.size()) return false;
      std::size_t i = 0;
      for (auto w : want) {
        if (w != "*" && seg[i] != w) return false;
        ++i;
      }
      return true;
    };
    if (is({"v1", "object-storage", "placement"})) {
      body = lookup("placement", std::nullopt);
    } else if (is({"v1", "object-storage-settings"})) {
      body = lookup("settings", std::nullopt);
    } else if (is({"v1", "object-storage", "access-keys", "*"})) {
      body = lookup("accessKeys", seg[3]);
    } else if (is({"v1", "projects", "*", "buckets"})) {
      body = lookup("projects", seg[2]);
      // A project without an entry is reported as having no buckets, where the other lookups lead
      // to 404.
      if (!body) body = "[]";
    } else if (is({"v1", "object-storage", "public-buckets", "*"})) {
      body = lookup("publicBuckets", seg[3]);
    } else if (is({"v1", "object-storage", "static-sites", "*"})) {
      body = lookup("staticSites", seg[3]);
    } else if (is({"v1", "object-storage-proxy", "catalog"})) {
      body = lookup("proxyCatalog", std::nullopt);
    }
    if (!body) return {404, R"({"error":"not found"})"};
    return {200, std::move(*body)};
  }

  asio::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      // A parser serves one message. The buffer lives outside the loop because it may already hold
      // the start of the next request.
      http::request_parser<http::string_body> parser;
      parser.body_limit(16u << 20);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use);
      if (ec) co_return;
      auto req = parser.release();
      const std::string target(req.target());
      const std::string_view path = std::string_view(target).substr(0, target.find('?'));
      {
        // Done before any wait, so a test can see a request that has not been answered yet.
        std::lock_guard lock(mu);
        const auto auth = req[http::field::authorization];
        records.push_back({std::string(req.method_string()), target, std::string(auth)});
      }
      std::shared_ptr<asio::steady_timer> gate;
      {
        std::lock_guard lock(mu);
        // The first match in order of the hold calls takes the request; once freed, it is not
        // tested against the remaining prefixes.
        for (const auto& prefix : hold_prefixes) {
          if (!path.starts_with(prefix)) continue;
          gate = std::make_shared<asio::steady_timer>(stream.get_executor(), asio::steady_timer::time_point::max());
          held.emplace_back(prefix, gate);
          break;
        }
      }
      // No suspension lies between storing the gate and this wait. release cancels through a
      // handler posted to this same thread, so the cancel cannot run before the wait is pending,
      // when it would have no effect.
      if (gate) co_await gate->async_wait(use);
      if (options.answer_delay.count() > 0 && !path.starts_with("/_admin/")) {
        asio::steady_timer slow(stream.get_executor(), options.answer_delay);
        co_await slow.async_wait(use);
      }
      const CplaneAnswer answer = route(req, path);
      if (answer.hang || answer.delay.count() > 0) {
        asio::steady_timer t(stream.get_executor());
        // A hanging request gets a timer with no practical end; stop finishes it by destroying the
        // coroutine along with the loop.
        if (answer.hang)
          t.expires_at(asio::steady_timer::time_point::max());
        else
          t.expires_after(answer.delay);
        co_await t.async_wait(use);
        if (answer.hang) co_return;
      }
      // The raw bytes stand in for the whole response, status line included, and the connection
      // ends after them, so malformed HTTP can be sent.
      if (!answer.raw.empty()) {
        co_await asio::async_write(stream, asio::buffer(answer.raw), use);
        break;
      }
      http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
      res.set(http::field::server, "quorv-fixture-control-plane");
      res.set(http::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      res.body() = answer.body;
      res.prepare_payload();
      if (answer.body_stall.count() > 0) {
        std::ostringstream out;
        out << res;
        const std::string bytes = std::move(out).str();
        // Cuts halfway through the body. With a 140-byte head and a 10-byte body, cut is 150 - 10
        // + 5 = 145, so the client has the full head and 5 body bytes during the stall.
        const std::size_t cut = bytes.size() - answer.body.size() + answer.body.size() / 2;
        auto [hec, hn] = co_await asio::async_write(stream, asio::buffer(bytes.data(), cut), use);
        if (hec) break;
        asio::steady_timer t(stream.get_executor(), answer.body_stall);
        co_await t.async_wait(use);
        auto [bec, bn] = co_await asio::async_write(stream, asio::buffer(bytes.data() + cut, bytes.size() - cut), use);
        if (bec || !req.keep_alive()) break;
        continue;
      }
      auto [wec, wn] = co_await http::async_write(stream, res, use);
      if (wec || !req.keep_alive()) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(use);
      if (ec) {
        // Other accept errors may concern a single connection, so the loop goes on to the next
        // one.
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;
      }
      asio::co_spawn(*io, session(std::move(sock)), asio::detached);
    }
  }
};

ControlPlane::ControlPlane(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ControlPlane::~ControlPlane() { stop(); }

std::expected<std::unique_ptr<ControlPlane>, std::string> ControlPlane::start(ControlPlaneOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (impl->options.state_file) {
    if (!std::filesystem::exists(*impl->options.state_file))
      return std::unexpected(fmt::format("no state file {}", impl->options.state_file->string()));
    // Runs before the thread exists, so the first request already sees the file's state. Text that
    // does not parse is reported, and start goes on with an empty state.
    impl->reload_file(true);
  }
  impl->io.emplace(1);
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(impl->options.host, ec);
  if (ec) return std::unexpected(fmt::format("bad host {}: {}", impl->options.host, ec.message()));
  tcp::acceptor a(*impl->io);
  const tcp::endpoint ep(addr, impl->options.port);
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("cannot listen on {}:{}: {}", impl->options.host, ep.port(), ec.message()));
  // With port 0 the system picks a free port, so the real one is read back.
  impl->port = a.local_endpoint().port();
  impl->acceptor.emplace(std::move(a));
  asio::co_spawn(*impl->io, impl->accept_loop(), asio::detached);
  if (impl->options.state_file) asio::co_spawn(*impl->io, impl->watch_loop(), asio::detached);
  // The coroutines spawned above count as pending work, which keeps run from returning at once.
  impl->thread = std::thread([io = &*impl->io] { io->run(); });
  return std::unique_ptr<ControlPlane>(new ControlPlane(std::move(impl)));
}

void ControlPlane::stop() {
  // Lets the destructor follow an explicit stop without doing the work twice.
  if (!impl_ || !impl_->io) return;
  impl_->io->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  {
    // Held requests' gates are timers of the loop: they go before it does.
    std::lock_guard lock(impl_->mu);
    impl_->held.clear();
    impl_->hold_prefixes.clear();
  }
  impl_->acceptor.reset();
  // Destroys the coroutines still suspended, with their sockets. The acceptor is bound to this
  // loop and had to go first.
  impl_->io.reset();
}

std::uint16_t ControlPlane::port() const { return impl_->port; }
std::string ControlPlane::url() const {
  // A colon marks an IPv6 host, which a URL puts in brackets to keep its colons apart from the
  // port's.
  const bool v6 = impl_->options.host.find(':') != std::string::npos;
  return v6 ? fmt::format("http://[{}]:{}", impl_->options.host, impl_->port)
            : fmt::format("http://{}:{}", impl_->options.host, impl_->port);
}
const std::string& ControlPlane::token() const { return impl_->options.token; }

std::expected<void, std::string> ControlPlane::set_state(std::string_view json) { return impl_->replace_state(json); }

std::string ControlPlane::state() const {
  std::lock_guard lock(impl_->mu);
  return json::serialize(impl_->state);
}

void ControlPlane::script(std::string path, CplaneAnswer answer, bool once) {
  std::lock_guard lock(impl_->mu);
  if (once)
    impl_->once[std::move(path)].push_back(std::move(answer));
  else
    impl_->sticky[std::move(path)] = std::move(answer);
}

void ControlPlane::clear_scripts() {
  std::lock_guard lock(impl_->mu);
  impl_->once.clear();
  impl_->sticky.clear();
}

void ControlPlane::hold(std::string prefix) {
  std::lock_guard lock(impl_->mu);
  impl_->hold_prefixes.push_back(std::move(prefix));
}

void ControlPlane::release(std::string_view prefix) {
  std::vector<std::shared_ptr<asio::steady_timer>> gates;
  {
    std::lock_guard lock(impl_->mu);
    // Repeated holds of one prefix are lifted together, while a request held under a different,
    // overlapping prefix stays held.
    std::erase(impl_->hold_prefixes, prefix);
    std::erase_if(impl_->held, [&](const auto& h) {
      if (h.first != prefix) return false;
      gates.push_back(h.second);
      return true;
    });
  }
  if (!impl_->io) return;
  // The timers belong to the fixture's own thread.
  asio::post(*impl_->io, [gates = std::move(gates)] {
    for (const auto& g : gates) g->cancel();
  });
}

std::size_t ControlPlane::held() const {
  std::lock_guard lock(impl_->mu);
  return impl_->held.size();
}

std::vector<CplaneRequest> ControlPlane::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

// Logged targets keep their query, which is dropped here: "/a?x=1" counts for "/a". Nothing is
// decoded, so path must be spelled as the client sent it.
std::size_t ControlPlane::count(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& r : impl_->records)
    if (std::string_view(r.target).substr(0, r.target.find('?')) == path) ++n;
  return n;
}

void ControlPlane::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->records.clear();
}

}  // namespace quorv::testing
