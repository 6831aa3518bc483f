/*
 * Exercises how the gateway's settings are read from an environment map and how requests for a
 * replicated index are refused. Tests start from a minimal valid set of variables, add or remove a
 * few, and pass the map through Env to Config::from_env, so the process's own environment plays no
 * part in the helpers. What comes back is either a Config, whose fields are compared, or an error,
 * whose exact text is compared. The index gate is a second step that takes the index settings of a
 * Config already read.
 */
#include "gateway/app/config.h"

#include <gtest/gtest.h>

namespace quorv::gw {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

// The smallest environment that from_env accepts: dropping the token, secret key or project gives
// a "... is required" error. The last three values end up together as one static key, AK -> {SK,
// proj}.
Vars required_vars() {
  return {{"QUORV_S3_CPLANE_TOKEN", "tok"},
          {"QUORV_S3_ACCESS_KEY", "AK"},
          {"QUORV_S3_SECRET_KEY", "SK"},
          {"QUORV_S3_PROJECT", "proj"}};
}

// Takes the map by value, so a shared base stays unchanged from row to row. insert_or_assign lets
// an extra replace a variable that is already there; a plain insert would keep the old value and
// the row would test nothing.
Vars with(Vars v, std::initializer_list<std::pair<const std::string, std::string>> extra) {
  for (const auto& [k, val] : extra) v.insert_or_assign(k, val);
  return v;
}

// The settings with the required variables and `extra`; they must read.
Config config_of(const Vars& extra) {
  Vars vars = required_vars();
  for (const auto& [k, val] : extra) vars.insert_or_assign(k, val);
  auto c = Config::from_env(Env(vars));
  EXPECT_TRUE(c.has_value()) << c.error().to_string();
  // A failed read is recorded by the EXPECT above, and a default Config is handed back so the
  // caller can go on. An ASSERT cannot be used here, since it needs a function returning void.
  return c ? std::move(*c) : Config{};
}

TEST(Config, Defaults) {
  const auto c = Config::from_env(Env(required_vars()));
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ(c->listen.to_string(), "0.0.0.0:9000");
  EXPECT_EQ(c->data_dir, "quorv-s3-data");
  EXPECT_EQ(c->cplane_url, "http://127.0.0.1:18090");
  EXPECT_EQ(c->cplane_token, "tok");
  ASSERT_EQ(c->static_keys.size(), 1u);
  // The map is keyed by access key id; the secret and the project are the value.
  EXPECT_EQ(c->static_keys.at("AK"), (StaticKey{"SK", "proj"}));
  EXPECT_TRUE(c->domains.empty());
  EXPECT_FALSE(c->internal_token.has_value());
  EXPECT_TRUE(c->cors_origins.empty());
  EXPECT_FALSE(c->website_listen.has_value());
  EXPECT_EQ(c->website_domain, "");

  EXPECT_EQ(c->maintenance_interval, std::chrono::seconds(30));
  EXPECT_EQ(c->index.id, 1u);
  // Unset peers stay nullopt. Together with the loopback listen address below, this is what lets
  // the default index settings through the gate tested in SingleNodeIndexGate.
  EXPECT_EQ(c->index.peers, std::nullopt);
  EXPECT_EQ(c->index.listen, "127.0.0.1:0");
  EXPECT_TRUE(c->proxy.enabled);
  EXPECT_EQ(c->proxy.feed_interval, std::chrono::seconds(15));
  EXPECT_TRUE(c->exit_on_index_failure);
  EXPECT_EQ(c->memory.wait, std::chrono::seconds(10));
  // The default budget is held only to a range, 64 MiB (67108864 bytes) to 512 MiB (536870912
  // bytes), both ends included.
  EXPECT_GE(c->memory.budget_bytes, std::uint64_t{64} << 20);
  EXPECT_LE(c->memory.budget_bytes, std::uint64_t{512} << 20);
}

// Each row: the environment and the error text, or "" for success.
TEST(Config, ValidationMessagesInOrder) {
  const Vars base = required_vars();
  Vars no_token = base;
  no_token.erase("QUORV_S3_CPLANE_TOKEN");
  Vars no_secret = base;
  no_secret.erase("QUORV_S3_SECRET_KEY");
  Vars no_project = base;
  no_project.erase("QUORV_S3_PROJECT");
  // Rows with two faults fix the order of the checks: a bad listen address and a bad control-plane
  // URL are each reported ahead of a missing token, and the token ahead of the access key. Moving
  // a check in from_env changes which message wins. Addresses are not trimmed, an IPv6 host needs
  // brackets, and 65536 is one past the highest port. The byte \xff cannot occur in UTF-8, so such
  // a value counts as unset: an error for a required variable, the default for the listen address.
  const std::pair<Vars, std::string> cases[] = {
      {Vars{}, "QUORV_S3_CPLANE_TOKEN is required"},  // the default listen address parses first
      {no_token, "QUORV_S3_CPLANE_TOKEN is required"},
      {with(no_token, {{"QUORV_S3_LISTEN", "bad"}}), "invalid socket address syntax"},  // listen is read first
      {with(Vars{{"QUORV_S3_CPLANE_TOKEN", "t"}}, {}), "QUORV_S3_ACCESS_KEY is required"},
      {no_secret, "QUORV_S3_SECRET_KEY is required"},
      {no_project, "QUORV_S3_PROJECT is required"},
      {with(base, {{"QUORV_S3_ACCESS_KEY", "\xff"}}), "QUORV_S3_ACCESS_KEY is required"},  // not UTF-8
      {with(base, {{"QUORV_S3_LISTEN", "localhost:9000"}}), "invalid socket address syntax"},
      {with(base, {{"QUORV_S3_LISTEN", "1.2.3.4"}}), "invalid socket address syntax"},
      {with(base, {{"QUORV_S3_LISTEN", "1.2.3.4:65536"}}), "invalid socket address syntax"},
      {with(base, {{"QUORV_S3_LISTEN", " 1.2.3.4:80"}}), "invalid socket address syntax"},
      {with(base, {{"QUORV_S3_LISTEN", "01.2.3.4:80"}}), "invalid socket address syntax"},
      {with(base, {{"QUORV_S3_LISTEN", "::1:80"}}), "invalid socket address syntax"},
      {with(base, {{"QUORV_S3_LISTEN", "[::]:9000"}}), ""},
      {with(base, {{"QUORV_S3_LISTEN", "[fe80::1%2]:80"}}), ""},
      {with(base, {{"QUORV_S3_LISTEN", "\xff"}}), ""},  // not UTF-8: the default
      {with(base, {{"QUORV_S3_WEBSITE_LISTEN", " "}}), ""},
      {with(base, {{"QUORV_S3_WEBSITE_LISTEN", "127.0.0.1:8080"}}),
       "QUORV_S3_WEBSITE_LISTEN is set but QUORV_S3_WEBSITE_DOMAIN is empty"},
      {with(base, {{"QUORV_S3_WEBSITE_LISTEN", "127.0.0.1:8080"}, {"QUORV_S3_WEBSITE_DOMAIN", "  "}}),
       "QUORV_S3_WEBSITE_LISTEN is set but QUORV_S3_WEBSITE_DOMAIN is empty"},
      {with(base, {{"QUORV_S3_WEBSITE_LISTEN", "127.0.0.1:8080 "}, {"QUORV_S3_WEBSITE_DOMAIN", "w"}}),
       "invalid socket address syntax"},
      {with(base, {{"QUORV_S3_WEBSITE_DOMAIN", "w.example"}}), ""},  // a domain alone has no effect
      {with(base, {{"QUORV_S3_CPLANE", "https://cplane.example:8443/base"}}), ""},
      {with(base, {{"QUORV_S3_CPLANE", "http://127.0.0.1:99999"}}),
       "QUORV_S3_CPLANE: invalid URL http://127.0.0.1:99999: the port is not a number from 1 to 65535"},
      {with(base, {{"QUORV_S3_CPLANE", "http://127.0.0.1:"}}),
       "QUORV_S3_CPLANE: invalid URL http://127.0.0.1:: the port is not a number from 1 to 65535"},
      {with(base, {{"QUORV_S3_CPLANE", "127.0.0.1:18090"}}),
       "QUORV_S3_CPLANE: invalid URL 127.0.0.1:18090: not an absolute URL"},
      {with(base, {{"QUORV_S3_CPLANE", "http://op:pw@cplane/"}}),
       "QUORV_S3_CPLANE: invalid URL http://***@cplane/: user information before the host is not accepted"},
      {with(no_token, {{"QUORV_S3_CPLANE", "grpc://cplane"}}),  // read before the token
       "QUORV_S3_CPLANE: invalid URL grpc://cplane: unsupported scheme"},
  };
  for (const auto& [vars, want] : cases) {
    const auto c = Config::from_env(Env(vars));
    // Success is turned into an empty string so that one comparison serves both outcomes. The
    // empty() test guards begin(), which must not be dereferenced on an empty map.
    EXPECT_EQ(c ? std::string() : c.error().to_string(), want) << (vars.empty() ? "(empty)" : vars.begin()->second);
  }
}

TEST(Config, TextRules) {
  const auto c = Config::from_env(Env(with(
      required_vars(), {{"QUORV_S3_DOMAIN", " Obj.Example,,a.example  b.example,"},
                        {"QUORV_S3_CORS_ORIGINS", "https://a.test, https://b.test"},
                        {"QUORV_S3_INTERNAL_TOKEN", " tok "},
                        {"QUORV_S3_WEBSITE_LISTEN", "[::1]:8080"},
                        {"QUORV_S3_WEBSITE_DOMAIN", "  Sites.Example.ORG \t"},
                        {"QUORV_S3_ACCESS_KEY", ""},
                        {"QUORV_S3_SECRET_KEY", ""}})));
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  // Commas and whitespace both separate domains, empty pieces are dropped and case is kept.
  EXPECT_EQ(c->domains, (std::vector<std::string>{"Obj.Example", "a.example", "b.example"}));
  EXPECT_EQ(c->cors_origins, (std::vector<std::string>{"https://a.test", "https://b.test"}));
  // The token is kept byte for byte, spaces included; only one made up entirely of blanks counts
  // as unset, as checked at the end of this test.
  EXPECT_EQ(c->internal_token, " tok ");
  ASSERT_TRUE(c->website_listen.has_value());
  EXPECT_EQ(c->website_listen->to_string(), "[::1]:8080");
  // Unlike the object domains, the website domain is lowercased as well as trimmed.
  EXPECT_EQ(c->website_domain, "sites.example.org");
  EXPECT_EQ(c->static_keys.at(""), (StaticKey{"", "proj"}));

  const auto blank = Config::from_env(Env(with(required_vars(), {{"QUORV_S3_INTERNAL_TOKEN", "   "}})));
  ASSERT_TRUE(blank.has_value());
  EXPECT_FALSE(blank->internal_token.has_value());
}

TEST(Config, NumbersAndSwitches) {
  // Sets one variable on top of the required ones. Since config_of expects the read to succeed,
  // each malformed number below must fall back to its default, not raise an error.
  const auto env = [](std::string name, std::string value) { return config_of(Vars{{name, value}}); };
  // One leading plus is allowed; a minus, a space or trailing text makes the value unreadable and
  // gives the default id 1. The last two rows sit on the 64-bit edge: 2^64 - 1 is kept, 2^64
  // overflows and gives 1.
  const std::pair<std::string, std::uint64_t> ids[] = {
      {"+7", 7}, {"7", 7}, {"-7", 1}, {" 7", 1}, {"", 1}, {"+", 1}, {"7x", 1},
      {"18446744073709551615", 18446744073709551615ULL}, {"18446744073709551616", 1}};
  for (const auto& [v, want] : ids) EXPECT_EQ(env("QUORV_S3_INDEX_ID", v).index.id, want) << v;

  // Zero is a real value here, whereas for the feed interval and the memory budget below it means
  // the default.
  EXPECT_EQ(env("QUORV_S3_MAINTENANCE_SECS", "0").maintenance_interval, std::chrono::seconds(0));
  EXPECT_EQ(env("QUORV_S3_MAINTENANCE_SECS", "abc").maintenance_interval, std::chrono::seconds(30));
  EXPECT_EQ(env("QUORV_S3_MAINTENANCE_SECS", "+5").maintenance_interval, std::chrono::seconds(5));
  // 2^64 - 1 does not fit a signed 64-bit count, and a bare cast would make it -1 s. The interval
  // must come out large and positive.
  EXPECT_GT(env("QUORV_S3_MAINTENANCE_SECS", "18446744073709551615").maintenance_interval, std::chrono::hours(1));
  EXPECT_EQ(env("QUORV_S3_PROXY_FEED_INTERVAL_SECS", "0").proxy.feed_interval, std::chrono::seconds(15));
  EXPECT_EQ(env("QUORV_S3_PROXY_FEED_INTERVAL_SECS", "4").proxy.feed_interval, std::chrono::seconds(4));
  EXPECT_EQ(env("QUORV_S3_MEMORY_WAIT_MS", "250").memory.wait, std::chrono::milliseconds(250));
  // Too large a wait is clamped to the longest duration instead of wrapping.
  EXPECT_EQ(env("QUORV_S3_MEMORY_WAIT_MS", "18446744073709551615").memory.wait, std::chrono::milliseconds::max());
  // 3 MiB is 3145728 bytes. An explicit budget may therefore lie below the 64 MiB floor that holds
  // for the default.
  EXPECT_EQ(env("QUORV_S3_MEMORY_BUDGET_MIB", "3").memory.budget_bytes, std::uint64_t{3} << 20);
  EXPECT_EQ(env("QUORV_S3_MEMORY_BUDGET_MIB", "0").memory.budget_bytes, config_of({}).memory.budget_bytes);

  // Only the exact text "0" switches the proxy off: no trimming, no numeric reading of "00", no
  // words such as "false".
  const std::pair<std::string, bool> proxy[] = {{"0", false}, {"0 ", true}, {" 0", true}, {"00", true}, {"false", true}};
  for (const auto& [v, want] : proxy) EXPECT_EQ(env("QUORV_S3_PROXY", v).proxy.enabled, want) << v;
  const std::pair<std::string, bool> exits[] = {{"0", false}, {"1", true}, {"", true}, {"false", true}, {" 0", true}, {"\xff", true}};
  for (const auto& [v, want] : exits)
    EXPECT_EQ(env("QUORV_S3_EXIT_ON_INDEX_FAILURE", v).exit_on_index_failure, want) << v;
}

TEST(Config, SingleNodeIndexGate) {
  // The expected text is built from the error kind itself, so the rows check which error is
  // returned; the wording is pinned separately, by its opening words, after the loop.
  const std::string refusal = ConfigError{ConfigError::Kind::ReplicatedIndex, {}}.to_string();
  // Loopback IP literals pass with any port, 0 included, and a blank address counts as unset. A
  // wildcard address, a host name (even localhost), a leading space or any peer list is refused.
  const std::pair<Vars, bool> cases[] = {
      {{}, true},
      {{{"QUORV_S3_INDEX_LISTEN", "  "}}, true},
      {{{"QUORV_S3_INDEX_LISTEN", "127.0.0.1:7000"}}, true},
      {{{"QUORV_S3_INDEX_LISTEN", "[::1]:0"}}, true},
      {{{"QUORV_S3_INDEX_LISTEN", "0.0.0.0:7000"}}, false},
      {{{"QUORV_S3_INDEX_LISTEN", "localhost:7000"}}, false},
      {{{"QUORV_S3_INDEX_LISTEN", " 127.0.0.1:7000"}}, false},
      {{{"QUORV_S3_INDEX_PEERS", "2=10.0.0.2:7000"}}, false},
  };
  for (const auto& [vars, ok] : cases) {
    // config_of must succeed for the refused rows too: from_env takes an index address such as
    // localhost:7000 as it stands, and only the gate turns it down.
    const auto r = require_single_node_index(config_of(vars).index);
    EXPECT_EQ(r.has_value(), ok) << (vars.empty() ? "" : vars.begin()->second);
    // error() may be called only when there is no value.
    if (!r) {
      EXPECT_EQ(r.error().to_string(), refusal);
    }
  }
  EXPECT_TRUE(refusal.starts_with("a replicated object index was requested (QUORV_S3_INDEX_PEERS set"));
  EXPECT_EQ(config_of({{"QUORV_S3_INDEX_LISTEN", "[::1]:0"}}).index.listen, "[::1]:0");
}

}  // namespace
}  // namespace quorv::gw
