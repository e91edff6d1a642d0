// The applier's pure pieces: how an org's bridge becomes its tunnel
// listener. The pass itself is Manager::apply_once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/ingress/caddy.h"
#include "kyv_core/net.h"

namespace kyv_core::ingress::applier {

// The listener of a tunnel org on its bridge: `subnet` is the bridge's
// "ADDRESS/PREFIX" (IPv4, a prefix of at most 32, a leading "+" allowed);
// the listener trusts the network and listens on the address at `port`.
// Nothing for any other text.
std::optional<caddy::TunnelListener> tunnel_listener(std::string_view org, std::string_view subnet,
                                                     std::uint16_t port);

// The document with the replicas being drained kept in it behind a route
// that matches no request: caddy forgets the requests in flight at an
// upstream that leaves its configuration, and a drain waits on exactly
// those counters. Unchanged when nothing is being drained.
nlohmann::json hold_upstreams(nlohmann::json doc, const std::vector<net::SocketAddr>& draining);

}  // namespace kyv_core::ingress::applier
