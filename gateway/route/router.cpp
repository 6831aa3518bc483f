/*
 * Turns one request into one response by passing it through nested layers put together for that
 * request. The handler from make_router reads the request into a single view, then wraps route()
 * in the body limit, the proxy and CORS. Control goes inward through `next` and the response comes
 * back out through CORS, so its headers also land on error and proxy answers. A layer may answer
 * by itself and skip the inner ones, as it does for a preflight, a proxied bucket or an oversized
 * body.
 */
#include "gateway/route/router.h"

#include "s3/errors.h"

#include "base/encoding.h"

#include <algorithm>

namespace quorv::gw {
namespace {

constexpr std::string_view kExposeHeaders =
    "ETag, Content-Length, Content-Type, Last-Modified, Accept-Ranges";
constexpr std::string_view kAllowMethods = "GET, PUT, POST, DELETE, HEAD, OPTIONS";

// Drops headers of that name in whatever case before adding the new one, so a value set further in
// is replaced, not sent twice.
void set_header(Response& res, std::string_view name, std::string_view value) {
  std::erase_if(res.headers, [&](const auto& h) { return iequals_ascii(h.first, name); });
  res.headers.emplace_back(std::string(name), std::string(value));
}

Response plain(std::uint16_t status, std::string_view text) {
  return Response{status, {{"content-type", "text/plain; charset=utf-8"}}, std::string(text), {}};
}

}  // namespace

Response payload_too_large() {
  return plain(413, "request body exceeds the limit of 268435456 bytes\n");
}

Response unreadable_body() { return plain(400, "request body could not be read\n"); }

Response body_failure(BodyError e) {
  switch (e) {
    case BodyError::TooLarge: return payload_too_large();
    case BodyError::Cut: return memory_busy();
    case BodyError::Io: break;
  }
  return unreadable_body();
}

Task<Response> cors_layer(std::span<const std::string> origins, Request& req, const Handler& next) {
  const auto origin = req.text_header("origin");
  std::optional<std::string> allowed;
  if (origin) {
    // A listed "*" wins over an exact match. An origin that matches neither is still served, just
    // without the CORS headers.
    if (std::ranges::find(origins, "*") != origins.end()) {
      allowed = "*";
    } else if (std::ranges::find(origins, *origin) != origins.end()) {
      allowed = std::string(*origin);
    }
  }
  const bool preflight = req.method == "OPTIONS";
  Response res;
  // A preflight ends here with 204 and reaches neither the proxy nor an entry point.
  if (preflight) {
    res.status = 204;
  } else {
    res = co_await next(req);
  }
  if (allowed) {
    set_header(res, "access-control-allow-origin", *allowed);
    set_header(res, "vary", "Origin");
    set_header(res, "access-control-expose-headers", kExposeHeaders);
    if (preflight) {
      set_header(res, "access-control-allow-methods", kAllowMethods);
      set_header(res, "access-control-allow-headers", "*");
      set_header(res, "access-control-max-age", "600");
    }
  }
  co_return res;
}

Task<Response> proxy_layer(ProxyGate* proxy, Request& req, const RequestView& view, const Handler& next) {
  // Platform requests are always served here; their token is checked by authentication.
  if (proxy == nullptr || req.header("x-quorv-internal")) co_return co_await next(req);
  if (!view.target || !proxy->serves(view.target->bucket)) co_return co_await next(req);
  co_return co_await proxy->forward(req, view);
}

Task<Response> body_limit_layer(Request& req, const Handler& next) {
  if (req.method == "PUT" || req.method == "POST") {
    // Strictly greater: a declared 268435456 bytes passes, 268435457 gets the 413 with the body
    // unread. A body without a declared length gets past this test, so the reader's limit is set
    // as well.
    if (auto n = req.body->declared_length(); n && *n > kMaxBodyBytes) {
      co_return payload_too_large();
    }
    req.body->set_limit(kMaxBodyBytes);
  }
  co_return co_await next(req);
}

Task<Response> route(const EntryPoints& entry, Request& req, const RequestView& view) {
  const Route* h = nullptr;
  if (req.method == "PUT") h = &entry.put;
  else if (req.method == "GET") h = &entry.get;
  else if (req.method == "HEAD") h = &entry.head;
  else if (req.method == "DELETE") h = &entry.del;
  else if (req.method == "POST") h = &entry.post;
  // An entry point left empty is answered like an unknown method, since calling an empty
  // std::function would throw.
  if (h == nullptr || !*h) {
    Response res = plain(405, "method not allowed\n");
    res.headers.emplace_back("allow", "GET,HEAD,PUT,POST,DELETE");
    co_return res;
  }
  co_return co_await (*h)(req, view);
}

Handler make_router(std::shared_ptr<const RouterParts> parts) {
  // The coroutine reaches `parts` through this closure and not through its own frame, so the
  // handler must outlive the tasks it returns.
  return [parts = std::move(parts)](Request& req) -> Task<Response> {
    // Refused before any layer reads a Host: the proxy, the bucket and the signature would each
    // be free to pick a different one.
    if (header_count(req.headers, "host") > 1) {
      co_return s3_error(400, "InvalidRequest", "more than one Host header");
    }
    const RequestView view = view_request(req, parts->domains ? parts->domains() : DomainSnapshot{});
    // These lambdas refer to locals of this coroutine, which stay alive because the co_await below
    // finishes first.
    const Handler to_route = [&parts, &view](Request& r) { return route(parts->entry, r, view); };
    const Handler to_limit = [&to_route](Request& r) { return body_limit_layer(r, to_route); };
    const Handler to_proxy = [&parts, &view, &to_limit](Request& r) {
      return proxy_layer(parts->proxy.get(), r, view, to_limit);
    };
    co_return co_await cors_layer(parts->cors_origins, req, to_proxy);
  };
}

}  // namespace quorv::gw
