// A control plane for tests, benchmarks and the development stack: HTTP/1.1 on a TCP port, a
// bearer-token check, and every route the gateway calls, answered from a JSON state (a file it
// watches, an admin endpoint, or set_state) or from scripted answers per path.
//
// State document (every member optional):
//   {"placement": <placement document>,
//    "settings": <object-storage settings document>,
//    "accessKeys": {"<key>": <access-key document>, ...},
//    "projects": {"<project>": [<bucket element>, ...], ...},
//    "publicBuckets": {"<bucket>": <public-bucket document>, ...},
//    "staticSites": {"<app id>": <site pointer>, ...},
//    "proxyCatalog": <catalog feed document>}
// Routes (GET, "authorization: Bearer {token}" required, else 401):
//   /v1/object-storage/placement, /v1/object-storage-settings,
//   /v1/object-storage/access-keys/{key}, /v1/projects/{project}/buckets (an unknown project has
//   an empty list), /v1/object-storage/public-buckets/{bucket},
//   /v1/object-storage/static-sites/{id}, /v1/object-storage-proxy/catalog.
// A member that is absent answers 404. Path segments are percent-decoded before lookup.
// Admin (same token): GET /_admin/state returns the state, PUT or POST /_admin/state replaces it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::testing {

struct CplaneAnswer {
  unsigned status = 200;
  std::string body;  // sent as is: malformed JSON included
  std::chrono::milliseconds delay{0};
  bool hang = false;  // read the request, never answer
  // When set, the head and the first half of the body go out, the rest only after this long.
  std::chrono::milliseconds body_stall{0};
  // When not empty, these bytes are the whole answer (head included) in place of one built from
  // status and body, and the connection closes after them: for answers no server should send.
  std::string raw;
};

struct CplaneRequest {
  std::string method;
  std::string target;  // as received, undecoded
  std::string authorization;
};

struct ControlPlaneOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::string token = "test-token";
  std::optional<std::filesystem::path> state_file;  // read at start and whenever it changes
  std::chrono::milliseconds watch_interval{500};
  // Every answer but the admin routes' waits this long first: a slow control plane.
  std::chrono::milliseconds answer_delay{0};
};

class ControlPlane {
 public:
  static std::expected<std::unique_ptr<ControlPlane>, std::string> start(ControlPlaneOptions options = {});
  ~ControlPlane();
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "http://host:port", no trailing slash
  const std::string& token() const;

  // Replaces the state; an unreadable document keeps the old one.
  std::expected<void, std::string> set_state(std::string_view json);
  std::string state() const;

  // Scripted answers for one path (the target without its query, undecoded). Answers queued with
  // `once` are used one per request, in order; otherwise the answer stays until cleared.
  void script(std::string path, CplaneAnswer answer, bool once = false);
  void clear_scripts();

  // Requests whose path (undecoded, without the query) begins with `prefix` are read and
  // recorded, then held unanswered until release(prefix), which answers them as usual.
  void hold(std::string prefix);
  void release(std::string_view prefix);
  std::size_t held() const;  // requests waiting now

  std::vector<CplaneRequest> requests() const;
  std::size_t count(std::string_view path) const;  // requests whose target path equals `path`
  void clear_requests();

  void stop();

  struct Impl;

 private:
  explicit ControlPlane(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorv::testing
