// Questions about buckets, answered from the control plane's per-project bucket list and its
// public-bucket lookup: existence (positive answers cached for good), the list (last good copy
// served when the control plane fails), quota, platform management, public access. Overlapping
// questions about one project's list, or one public bucket, share one call, made within the
// process's cap on control-plane calls.
#pragma once

#include "base/async/task.h"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json_strict.h"
#include "gateway/cplane/cplane_calls.h"
#include "gateway/http/client.h"

namespace quorv::gw {

struct BucketEntry {
  std::string name;
  std::int64_t created_at = 0;  // the control plane's "createdAt", 0 when absent or not an integer
  bool operator==(const BucketEntry&) const = default;
};

struct BucketError {
  std::string message;               // the display text
  std::optional<std::string> cause;  // the client's or reader's failure behind it
  bool busy = false;                 // refused at the process's cap on control-plane calls
};

class BucketResolver {
 public:
  // How a bucket-list request failed, before each operation words it.
  enum class Failure { Transport, Status, Body, Busy };
  struct ListFailure {
    Failure kind;
    std::string detail;  // the client's or reader's description; for Status the status text
  };

  // `calls`: the process's cap on control-plane calls; none: a cap of the resolver's own.
  static std::expected<std::shared_ptr<BucketResolver>, std::string> create(std::string cplane_url,
                                                                            std::string cplane_token,
                                                                            HttpLimits limits = {},
                                                                            std::shared_ptr<CplaneCalls> calls = nullptr);

  Task<std::expected<bool, BucketError>> exists(std::string project, std::string bucket);
  Task<std::expected<std::vector<BucketEntry>, BucketError>> list(std::string project);
  // A quota in force (1 or more), or none.
  Task<std::expected<std::optional<std::int64_t>, BucketError>> quota_bytes(std::string project,
                                                                                             std::string bucket);
  // Only the platform may write the bucket: its "platformWriteOnly" when given, else whether
  // anything manages it ("managedBy").
  Task<std::expected<bool, BucketError>> is_managed(std::string project, std::string bucket);
  // The project that owns a public bucket; none for every failure of the control plane. Busy when
  // the cap on control-plane calls refused the lookup: nothing was learnt. `client`: whose share
  // of the cap the lookup counts against (Request::client).
  using PublicLookup = std::expected<std::optional<std::string>, CplaneBusy>;
  Task<PublicLookup> public_project(std::string bucket, std::string client = {});

 private:
  // A project's list; none when the project cannot be a path segment (it owns no buckets).
  using ListLookup = std::expected<std::shared_ptr<const JsonDocument>, ListFailure>;

  BucketResolver(std::string url, std::string token, HttpClient client, std::shared_ptr<CplaneCalls> calls);
  Task<ListLookup> fetch_list(const std::string& project);
  Task<ListLookup> ask_list(const std::string& project) const;
  Task<PublicLookup> ask_public(const std::string& bucket, const CplaneAsker& asker) const;

  std::string cplane_url_;
  std::string cplane_token_;
  HttpClient http_;
  std::shared_ptr<CplaneCalls> calls_;
  JoinedCalls<ListLookup> lists_;
  JoinedCalls<PublicLookup> publics_;
  std::mutex exists_mu_;
  std::set<std::pair<std::string, std::string>, std::less<>> exists_cache_;
  std::mutex list_mu_;
  std::map<std::string, std::vector<BucketEntry>, std::less<>> list_cache_;
};

}  // namespace quorv::gw
