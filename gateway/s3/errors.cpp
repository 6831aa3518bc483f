/*
 * Builds the XML error answers of the S3 interface and sorts failed writes into those worth
 * retrying and those that are not. write_failure() keeps the kind of index fault beside the
 * error's text, and write_fault() later picks the status, log level and headers from it. A stopped
 * index also triggers a process-wide hook, which is guarded by a mutex and can be replaced at run
 * time.
 */
#include "s3/errors.h"

#include <mutex>

#include "base/encoding.h"
#include "base/log.h"
#include "ruvel/error.h"

namespace quorv::gw {
namespace {

constexpr std::string_view kTarget = "quorv_s3::handlers";
constexpr std::string_view kXmlContentType = "application/xml";

// Text for a log field, with "none" for an absent value so that the field is still present.
template <class T>
std::string diagnostic(const std::optional<T>& v) {
  if (!v) return "none";
  if constexpr (std::is_same_v<T, std::string>) {
    return *v;
  } else {
    return std::to_string(*v);
  }
}

std::mutex hook_mutex;
// A function-local static is built on first use, so installing a hook doesn't depend on the order
// of static initialization. Access it only with hook_mutex held.
IndexFailureHook& installed_hook() {
  static IndexFailureHook hook;
  return hook;
}

void run_installed_hook() {
  // Copied under the lock and called after its release, so a slow hook blocks nobody and a hook
  // that installs another one doesn't deadlock.
  IndexFailureHook hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = installed_hook();
  }
  if (hook) hook();
}

}  // namespace

// Returns the first match in either case. The view points into this response and ends with it or
// with a change to that header.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals_ascii(k, name)) return v;
  return std::nullopt;
}

namespace {

// Element text only needs the three characters that can end or open markup; the fixed texts with
// apostrophes then stay byte-identical.
std::string escape_text(std::string_view text) { return quorv::xml_escape(text, false); }

}  // namespace

Response s3_error(std::uint16_t status, std::string_view code, std::string_view message) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", kXmlContentType);
  // The fixed markup takes 86 bytes, so 96 leaves ten spare for escapes; longer escaped text just
  // makes the string grow.
  r.body.reserve(96 + code.size() + message.size());
  r.body += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>";
  r.body += escape_text(code);
  r.body += "</Code><Message>";
  r.body += escape_text(message);
  r.body += "</Message></Error>";
  return r;
}

// The text is kept for every error. Other kinds leave index_fault at its default, which
// write_fault() answers with the general 500.
WriteFailure write_failure(const ruvel::RuvelError& error) {
  WriteFailure f{error.to_string(), {}};
  if (const auto* nl = error.as<ruvel::RuvelError::NotLeader>()) {
    f.index_fault = IndexNotLeader{nl->leader, nl->leader_addr};
  } else if (const auto* sd = error.as<ruvel::RuvelError::Shutdown>()) {
    f.index_fault = IndexShutdown{sd->message};
  }
  return f;
}

void set_index_failure_hook(IndexFailureHook hook) {
  std::lock_guard lock(hook_mutex);
  installed_hook() = std::move(hook);
}

Response slow_down(std::string_view message) {
  Response r = s3_error(503, "SlowDown", message);
  // Asks the client to wait one second, and keeps caches from replaying a passing refusal.
  r.headers.emplace_back("retry-after", "1");
  r.headers.emplace_back("cache-control", "no-store");
  return r;
}

Response memory_busy() { return slow_down("the gateway is busy with other transfers; retry"); }

Response bucket_lookup_busy() { return slow_down("cannot look the bucket up right now; retry"); }

Response write_fault(const WriteFailure& error, std::string_view what) {
  return write_fault(error, what, run_installed_hook);
}

// A non-leader replica is a passing state: it is logged as a warning, gets a retryable 503 and
// leaves the hook alone. A shutdown and the remaining failures are logged as errors and get a 500,
// with different codes.
Response write_fault(const WriteFailure& error, std::string_view what, const IndexFailureHook& on_index_failure) {
  if (const auto* nl = std::get_if<IndexNotLeader>(&error.index_fault)) {
    log::warn(kTarget, "object index write landed on a non-leader replica \xE2\x80\x94 answering SlowDown",
              {{"what", what}, {"leader", diagnostic(nl->leader)}, {"leader_addr", diagnostic(nl->leader_addr)}});
    Response r = s3_error(503, "SlowDown",
                          std::string(what) + ": this gateway's object index is not currently the leader; retry");
    r.headers.emplace_back("retry-after", "1");
    r.headers.emplace_back("cache-control", "no-store");
    return r;
  }
  if (const auto* sd = std::get_if<IndexShutdown>(&error.index_fault)) {
    log::error(kTarget, "object index is out of service \xE2\x80\x94 the gateway must be restarted",
               {{"error", error.display}, {"what", what}});
    // Runs on the calling thread before the answer is built, so a hook that blocks delays this
    // response. An empty hook is skipped.
    if (on_index_failure) on_index_failure();
    return s3_error(500, "IndexUnavailable",
                    std::string(what) + ": the object index has stopped accepting writes (" + sd->description +
                        "); the gateway must be restarted");
  }
  log::error(kTarget, "write failed", {{"error", error.display}, {"what", what}});
  return s3_error(500, "InternalError", std::string(what) + ": " + error.display);
}

}  // namespace quorv::gw
