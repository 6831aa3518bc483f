/*
 * Turns environment variables into one checked Config. Env supplies the text, from the process or
 * from a fixed map, and small helpers settle what unset, blank or malformed means for each kind of
 * setting. A missing credential, a bad address or a bad control-plane URL ends the reading with a
 * ConfigError, while a number that does not parse quietly becomes its default.
 * require_single_node_index is a separate step, which start-up runs on the result before it opens
 * the index node.
 */
#include "gateway/app/config.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/decimal.h"
#include "base/encoding.h"
#include "base/net/http_url.h"

namespace quorv::gw {
namespace {

constexpr std::string_view kDefaultListen = "0.0.0.0:9000";
constexpr std::string_view kDefaultIndexListen = "127.0.0.1:0";

// Unset and unparsable both give none, so a caller's value_or default covers a mistyped number
// too.
std::optional<std::uint64_t> unsigned_var(const Env& env, std::string_view name) {
  const auto v = env.text(name);
  return v ? parse_u64_decimal(*v) : std::nullopt;
}

// Comma and space both separate; items are trimmed and empty ones dropped.
std::vector<std::string> list_var(const Env& env, std::string_view name) {
  std::vector<std::string> out;
  const auto v = env.text(name);
  if (!v) return out;
  std::string_view rest = *v;
  while (true) {
    // "a, b" is cut at the comma, then at the space, which leaves an empty item to drop; the last
    // item has no separator, so npos takes the rest and ends the loop.
    const std::size_t cut = rest.find_first_of(", ");
    const std::string_view item = trim(rest.substr(0, cut));
    if (!item.empty()) out.emplace_back(item);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return out;
}

// Blank (empty or only white space) counts as unset; otherwise the value as written.
std::optional<std::string> nonblank_var(const Env& env, std::string_view name) {
  auto v = env.text(name);
  if (!v || trim(*v).empty()) return std::nullopt;
  return v;
}

// Only presence is checked: an empty value passes, and one that is not UTF-8 is reported as
// missing.
std::expected<std::string, ConfigError> required(const Env& env, std::string_view name) {
  auto v = env.text(name);
  if (!v) return std::unexpected(ConfigError{ConfigError::Kind::Required, std::string(name)});
  return std::move(*v);
}

// chrono durations hold a signed 64-bit count; larger values are as good as forever.
std::int64_t count_of(std::uint64_t v) {
  // Without the cap, a value above the signed maximum would turn negative in the cast: 2^64 - 1
  // would become -1.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

std::uint64_t memory_budget_bytes(const Env& env) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  if (const auto v = unsigned_var(env, "QUORV_S3_MEMORY_BUDGET_MIB"); v && *v > 0) {
    // Capping before the multiplication keeps it from wrapping: 256 gives 268435456 bytes, and
    // anything above 2^44 - 1 MiB gives 2^64 - 2^20.
    return std::min<std::uint64_t>(*v, std::numeric_limits<std::uint64_t>::max() / kMiB) * kMiB;
  }
  // 512 MiB, or a quarter of the machine's memory where that is less, but room for four stripes.
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  std::uint64_t bytes = std::uint64_t{512} * kMiB;
  // sysconf returns -1 when it cannot tell, and then 512 MiB stands. A machine with 1 GiB gets 256
  // MiB; one with 128 MiB would get 32 and is lifted to 64 below.
  if (pages > 0 && page > 0) bytes = std::min(bytes, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 4);
  return std::max<std::uint64_t>(bytes, 64 * kMiB);
}

}  // namespace

Env Env::process() { return Env(); }

std::optional<std::string> Env::raw(std::string_view name) const {
  // A fixed map is complete in itself: a name it lacks is unset, even if the process environment
  // has it.
  if (fixed_) {
    const auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> Env::text(std::string_view name) const {
  auto v = raw(name);
  if (v && !is_utf8(*v)) return std::nullopt;
  return v;
}

std::string ConfigError::to_string() const {
  switch (kind) {
    case Kind::Required:
      return name + " is required";
    case Kind::InvalidSocketAddr:
      return "invalid socket address syntax";
    case Kind::WebsiteDomainMissing:
      return "QUORV_S3_WEBSITE_LISTEN is set but QUORV_S3_WEBSITE_DOMAIN is empty";
    case Kind::InvalidUrl:
      return name + ": " + detail;
    case Kind::ReplicatedIndex:
      return "a replicated object index was requested (QUORV_S3_INDEX_PEERS set or a non-loopback "
             "QUORV_S3_INDEX_LISTEN) but is not yet operable \xE2\x80\x94 ADR-0059 P2 (raft mTLS + peer authz) is "
             "pending, and the multi-gateway design is ADR-0073 M6. Unset them to run single-node.";
  }
  return {};
}

std::expected<Config, ConfigError> Config::from_env(const Env& env) {
  Config c;
  const auto bad_addr = std::unexpected(ConfigError{ConfigError::Kind::InvalidSocketAddr, {}});

  const std::string listen = env.text("QUORV_S3_LISTEN").value_or(std::string(kDefaultListen));
  const auto addr = parse_socket_addr(listen);
  if (!addr) return bad_addr;
  c.listen = *addr;

  c.data_dir = env.text("QUORV_S3_DATA_DIR").value_or("quorv-s3-data");
  c.cplane_url = env.text("QUORV_S3_CPLANE").value_or("http://127.0.0.1:18090");
  // Refused here rather than by every control-plane call, which start-up would retry for minutes.
  if (const auto url = parse_http_url(c.cplane_url); !url) {
    return std::unexpected(
        ConfigError{ConfigError::Kind::InvalidUrl, "QUORV_S3_CPLANE", describe_url_error(c.cplane_url, url.error())});
  }

  auto token = required(env, "QUORV_S3_CPLANE_TOKEN");
  if (!token) return std::unexpected(token.error());
  c.cplane_token = std::move(*token);
  auto access = required(env, "QUORV_S3_ACCESS_KEY");
  if (!access) return std::unexpected(access.error());
  auto secret = required(env, "QUORV_S3_SECRET_KEY");
  if (!secret) return std::unexpected(secret.error());
  auto project = required(env, "QUORV_S3_PROJECT");
  if (!project) return std::unexpected(project.error());
  // Moved from only here, once all three values are known to be present. The access key is the map
  // key; its secret and project are the entry.
  c.static_keys.emplace(std::move(*access), StaticKey{std::move(*secret), std::move(*project)});

  c.domains = list_var(env, "QUORV_S3_DOMAIN");
  c.internal_token = nonblank_var(env, "QUORV_S3_INTERNAL_TOKEN");
  c.cors_origins = list_var(env, "QUORV_S3_CORS_ORIGINS");

  if (const auto website = nonblank_var(env, "QUORV_S3_WEBSITE_LISTEN")) {
    const auto waddr = parse_socket_addr(*website);
    if (!waddr) return bad_addr;
    c.website_listen = *waddr;
  }

  // " Example.COM " is stored as "example.com". A domain without a website listener is accepted
  // and starts nothing.
  if (const auto domain = env.text("QUORV_S3_WEBSITE_DOMAIN")) {
    c.website_domain = std::string(trim(*domain));
    for (char& ch : c.website_domain) ch = ascii_lower(ch);
  }
  // Runs after trimming, so a domain of only white space is refused like an unset one.
  if (c.website_listen && c.website_domain.empty())
    return std::unexpected(ConfigError{ConfigError::Kind::WebsiteDomainMissing, {}});

  // Start-up initialises a new voter group only on the node with id 1, the default.
  c.index.id = unsigned_var(env, "QUORV_S3_INDEX_ID").value_or(1);
  c.index.peers = nonblank_var(env, "QUORV_S3_INDEX_PEERS");
  c.index.listen = nonblank_var(env, "QUORV_S3_INDEX_LISTEN").value_or(std::string(kDefaultIndexListen));
  c.memory.budget_bytes = memory_budget_bytes(env);
  c.memory.wait = std::chrono::milliseconds(count_of(unsigned_var(env, "QUORV_S3_MEMORY_WAIT_MS").value_or(10'000)));
  // An unset optional also differs from "0", so unset, "false" and an empty value all leave the
  // proxy on.
  c.proxy.enabled = env.text("QUORV_S3_PROXY") != "0";
  if (const std::uint64_t secs = unsigned_var(env, "QUORV_S3_PROXY_FEED_INTERVAL_SECS").value_or(0); secs != 0)
    c.proxy.feed_interval = std::chrono::seconds(count_of(secs));
  // Unlike the feed interval above, an explicit 0 is kept here and not replaced by the default.
  c.maintenance_interval = std::chrono::seconds(count_of(unsigned_var(env, "QUORV_S3_MAINTENANCE_SECS").value_or(30)));
  // Not UTF-8 still counts as set: only exactly "0" keeps the process running.
  c.exit_on_index_failure = env.raw("QUORV_S3_EXIT_ON_INDEX_FAILURE") != "0";
  return c;
}

std::expected<void, ConfigError> require_single_node_index(const IndexSettings& index) {
  const bool loopback = index.listen.starts_with("127.0.0.1:") || index.listen.starts_with("[::1]:");
  if (index.peers || !loopback) return std::unexpected(ConfigError{ConfigError::Kind::ReplicatedIndex, {}});
  return {};
}

}  // namespace quorv::gw
