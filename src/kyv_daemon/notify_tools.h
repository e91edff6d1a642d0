// The notification channel tools: create, list, get, update and delete an
// org's channels, send a test, read a channel's deliveries, and the
// server-wide setting that lets channels reach private addresses. The
// handlers are thin: the notifier stores, checks and sends.
#pragma once

#include <nlohmann/json.hpp>

#include "kyv_apps/notify.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::notify {

// A channel as its record writes it, keys sorted.
nlohmann::json channel_json(const kyv_apps::notify::Channel& c);

// Adds the tools in their fixed order; the registry's refusal ends it.
void register_tools(kyv_server::server::mcp::Registry& r, const kyv_apps::notify::Notifier& n);

}  // namespace kyv_daemon::daemon::notify
