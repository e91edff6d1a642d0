// The audit log and the history followed live as server-sent events:
// `GET /api/v1/audit/stream` and `GET /api/v1/history/stream`, for callers
// signed in with a session or an API token. Each stream runs on its
// connection's thread, sleeps on the log's change counter and re-reads
// its caller's rights at every wake, so a revoked token or a lowered role
// ends (or narrows) it within one keep-alive period.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_server/audit.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/server.h"
#include "kyv_server/server/http.h"

namespace kyv_daemon::daemon::audit {

struct StreamOptions {
  // The longest sleep between two batches: a keep-alive comment goes out
  // after it, and the caller's rights are read again.
  std::chrono::milliseconds keepalive{std::chrono::seconds(15)};
  // Open streams (audit and history together) per account, and in all.
  std::size_t per_account = 4;
  std::size_t total = 64;
  // True once the daemon stops: open streams end within a quarter second
  // instead of holding its shutdown for a keep-alive period.
  std::function<bool()> stopping;
};

// The first query-string parameter of that name, raw; "" for a bare key.
std::optional<std::string> param(const kyv_server::server::http::Request& req, std::string_view name);

// The route of both stream paths; nothing for any other path.
kyv_server::server::Route stream_route(std::shared_ptr<kyv_server::audit::AuditLog> log,
                                       std::shared_ptr<kyv_server::auth::AuthStore> store, StreamOptions options = {});

}  // namespace kyv_daemon::daemon::audit
