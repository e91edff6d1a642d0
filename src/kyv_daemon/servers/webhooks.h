// Forge webhooks for an org placed on another server: passed on to that
// server's agent as they came and its answer relayed, so the app they
// concern, which lives there, gets them.
#pragma once

#include <chrono>
#include <memory>

#include "kyv_server/server.h"

namespace kyv_server::servers {
class Servers;
}

namespace kyv_daemon::daemon::servers {

// How long a server may take to answer a forwarded webhook.
inline constexpr std::chrono::seconds kWebhookLimit{60};

// Handles "/api/v1/webhooks/<org>/..." for placed orgs; every other valid
// webhook path goes to `inner` (this host's own webhook routes), and any
// other path is not handled.
kyv_server::server::Route forward_webhooks(kyv_server::server::Route inner,
                                           std::shared_ptr<const kyv_server::servers::Servers> fleet);

}  // namespace kyv_daemon::daemon::servers
