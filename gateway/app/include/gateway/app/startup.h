// Start-up of the gateway process: configuration, the database node and its index tables, the
// control-plane clients, maintenance, the proxy to outside providers (unless switched off), the S3
// listener and, when configured, the website listener, built once in a fixed order.
#pragma once

#include "gateway/app/config.h"
#include "gateway/http/request.h"

#include <expected>
#include <string>

namespace quorv::gw {

// Runs on the calling coroutine's executor (a multi-threaded io_context). Returns only when
// start-up fails (the error text) or a serve loop ends.
Task<std::expected<void, std::string>> run_gateway(const Env& env);

// The whole process: logging, the runtime with one thread per CPU, run_gateway, and the exit
// status (0, or 1 with "Error: {text}" on standard error).
int gateway_main();

}  // namespace quorv::gw
