// The website listener's service: anonymous GET and HEAD of a static site's files, the site named
// by the host, its files by the path below the site's key base, with single-page-application and
// not-found fallbacks, 304s and caching headers. Every failure is a short fixed plain-text answer.
#pragma once

#include "gateway/http/request.h"
#include "website/pointers.h"

#include <functional>
#include <memory>
#include <string_view>

namespace quorv::gw {

// 405 with a plain-text body and `allow` "GET, HEAD": a target that is not an origin-form path.
Response method_not_allowed();

// One GET or HEAD. Reads only the path of `target` (the query is ignored) and the headers; the
// body of a full GET answer streams from the blob servers with its content-length declared, so a
// body cut short ends the connection instead of running into the next answer. Every answer to a
// missed route of a single-page site carries "vary: Accept", since Accept chose it. `client` is
// Request::client, whose share of the cap on control-plane calls a site lookup counts against.
// `client_gone` (may be empty) takes a request whose client has left out of the memory queue.
Task<Response> serve_website(const WebsiteState& state, std::string_view method, std::string_view target,
                     const HeaderList& headers, std::string_view client = {},
                     std::function<Task<void>()> client_gone = {});

// GET and HEAD of every path go to serve_website; other methods get a bare 405. A request with more than
// one Host header gets a plain-text 400 first, as HTTP/1.1 requires.
Handler website_router(std::shared_ptr<const WebsiteState> state);

}  // namespace quorv::gw
