// The public route forges post app webhooks to:
// POST /api/v1/webhooks/<org>/<app>[?token=...]. It takes the request apart
// and hands it to the apps service through a narrow handler; refusals are
// logged, at most once per 30 s per org and app.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "kyv_apps/app/webhook.h"
#include "kyv_core/clock.h"
#include "kyv_server/server.h"

namespace kyv_daemon::daemon::apps {

// What the route needs of the apps service: the answer to one delivery.
using WebhookHandler = std::function<std::pair<std::uint16_t, nlohmann::json>(
    const std::string& org, const std::string& app, const kyv_apps::app::webhook::Headers& headers,
    const std::optional<std::string>& token, const std::string& body)>;

struct WebhookRouteOptions {
  kyv_core::clock::Clock* clock = nullptr;          // null: the system clock
  std::function<void(const std::string&)> log{};  // one line without its newline; empty: standard error
};

kyv_server::server::Route webhook_routes(WebhookHandler handler, WebhookRouteOptions options = {});

}  // namespace kyv_daemon::daemon::apps
