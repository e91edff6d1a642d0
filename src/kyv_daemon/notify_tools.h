// The notification channel tools: create, list, get, update and delete an
// org's channels, send a test, read a channel's deliveries, and the
// server-wide setting that lets channels reach private addresses. The
// handlers are thin: the notifier stores, checks and sends.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

#include "kyv_apps/notify.h"
#include "kyv_core/clock.h"
#include "kyv_core/metrics_history.h"
#include "kyv_daemon/apps_port.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::notify {

// A channel as its record writes it, keys sorted.
nlohmann::json channel_json(const kyv_apps::notify::Channel& c);

// Adds the tools in their fixed order, `metrics_query` last when a metrics
// history is given; the registry's refusal ends it.
void register_tools(kyv_server::server::mcp::Registry& r, const kyv_apps::notify::Notifier& n,
                    std::optional<kyv_core::metrics_history::History> metrics = std::nullopt,
                    std::shared_ptr<const AppsPort> apps = nullptr,
                    kyv_core::clock::Clock& clock = kyv_core::clock::system());

// The `metrics_query` tool over that history; `apps` resolves an `app`.
kyv_server::server::mcp::Tool metrics_query_tool(kyv_core::metrics_history::History metrics,
                                                 std::shared_ptr<const AppsPort> apps,
                                                 kyv_core::clock::Clock& clock);

}  // namespace kyv_daemon::daemon::notify
