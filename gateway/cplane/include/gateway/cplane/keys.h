// Access-key lookup: the configured static key, a cache of control-plane answers (revalidated in
// the background once older than a minute), or the control plane, asked once for all lookups of
// a key that overlap and within the process's cap on control-plane calls.
#pragma once

#include "base/async/task.h"

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "gateway/cplane/cplane_calls.h"
#include "gateway/http/client.h"

namespace quorv::gw {

struct KeyLookupError {
  // Busy: refused by the process's own cap on control-plane calls, so nothing was learnt.
  enum class Kind { Missing, Unavailable, Busy };
  Kind kind = Kind::Missing;
  std::string message;  // Unavailable and Busy: why
};

// The access key configured in the environment, answered without asking the control plane.
struct StaticKey {
  std::string secret;
  std::string project;
  bool operator==(const StaticKey&) const = default;
};

struct ResolvedKey {
  std::string secret;
  std::string project;
  bool operator==(const ResolvedKey&) const = default;
};

struct KeyResolverOptions {
  HttpLimits limits;
  // A cached answer older than this is checked again in the background while it keeps serving.
  std::chrono::milliseconds revalidate_after{60'000};
  // The process's cap on control-plane calls; none: a cap of the resolver's own.
  std::shared_ptr<CplaneCalls> calls;
  // The clock of the cached answers' ages (tests move it by hand).
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

class KeyResolver : public std::enable_shared_from_this<KeyResolver> {
 public:
  using StaticKeys = std::map<std::string, StaticKey, std::less<>>;

  static std::expected<std::shared_ptr<KeyResolver>, std::string> create(std::string cplane_url,
                                                                         std::string cplane_token,
                                                                         StaticKeys static_keys,
                                                                         KeyResolverOptions options = {});

  // `client`: whose share of the cap on control-plane calls a lookup counts against
  // (Request::client).
  Task<std::expected<ResolvedKey, KeyLookupError>> resolve(std::string key, std::string client = {});

 private:
  struct CacheEntry {
    ResolvedKey value;
    std::chrono::steady_clock::time_point checked;  // when the control plane last confirmed it
    bool revalidating = false;                      // a background check is under way
  };

  KeyResolver(std::string url, std::string token, StaticKeys keys, HttpClient client, KeyResolverOptions options);
  using Lookup = std::expected<ResolvedKey, KeyLookupError>;
  Task<Lookup> ask(const std::string& key, const CplaneAsker& asker) const;
  // The control plane's answer, asked once for all lookups of `key` that overlap; cached when
  // the key exists.
  Task<Lookup> lookup(const std::string& key, CplaneAsker asker);
  static Task<void> revalidate(std::shared_ptr<KeyResolver> self, std::string key);

  std::string cplane_url_;
  std::string cplane_token_;
  StaticKeys static_keys_;
  HttpClient http_;
  KeyResolverOptions options_;
  JoinedCalls<Lookup> lookups_;
  std::mutex mu_;  // held only for one lookup or update, never across an await
  std::map<std::string, CacheEntry, std::less<>> cache_;
};

}  // namespace quorv::gw
