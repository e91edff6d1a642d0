// The audit log and the history followed live as server-sent events, and
// the audit of forge webhook deliveries. The streams:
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

#include "kyv_core/clock.h"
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

// The webhook route wrapped so that every POST under "/api/v1/webhooks/"
// it answers leaves one "webhook.deploy" row; the answer is unchanged, and
// a failed append is reported on standard error. `log_line` (tests) takes
// that line without its newline. Refused deliveries (401, 404) leave at
// most one row per org segment, app, client address and outcome a second
// on `clk`; that key's next row counts the ones passed over ("suppressed").
kyv_server::server::Route audited_webhooks(kyv_server::server::Route inner,
                                           std::shared_ptr<kyv_server::audit::AuditLog> log,
                                           std::function<void(const std::string&)> log_line = {},
                                           kyv_core::clock::Clock& clk = kyv_core::clock::system());

}  // namespace kyv_daemon::daemon::audit
