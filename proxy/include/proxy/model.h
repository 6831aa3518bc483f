// The records of the proxy catalog: where a proxied bucket lives, under which name, and who may
// use it; and how a backend names a bucket in an outbound request.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::proxy {

// An access key pair. Its printed form never shows the secret.
struct Credential {
  std::string access_key;
  std::string secret;

  friend bool operator==(const Credential&, const Credential&) = default;
};

// `Credential { access_key: "AK", secret: "<redacted>" }`
std::string debug_string(const Credential& c);
std::ostream& operator<<(std::ostream& os, const Credential& c);

enum class Addressing : std::uint8_t {
  PathStyle,    // bucket as the first path segment
  VirtualHost,  // bucket as the first label of the host name
};

// One provider endpoint with one account; shared by every bucket record that lives at it.
struct Backend {
  std::string id;
  std::string endpoint;  // base URL as fed, not validated: scheme "://" host [":" port] ["/"...]
  std::string region;
  Credential credential;
  Addressing addressing = Addressing::PathStyle;
  bool verifies_payload_hash = false;  // the provider checks a declared SHA-256 itself

  // The endpoint without its scheme and without trailing "/" (a port or a path stays).
  std::string_view endpoint_host() const;
  std::string host_for(std::string_view physical_name) const;
  // Name and key go in unchanged: no encoding, no trimming.
  std::string path_for(std::string_view physical_name, std::string_view key) const;
};

struct BucketRef {
  std::string tenant_name;
  std::string physical_name;  // never empty; always in the normal form of physical_name_for
  std::shared_ptr<const Backend> backend;
  Credential credential;  // signs outbound requests for this bucket
};

struct TenantKey {
  std::string access_key;
  std::string secret;
  std::vector<std::string> buckets;  // tenant names this key may use, in feed order
};

// The provider's form of a bucket name: Unicode white space trimmed, ASCII letters lower-cased,
// "_" turned into "-". Checks nothing else.
std::string physical_name_for(std::string_view name);

}  // namespace quorv::proxy
