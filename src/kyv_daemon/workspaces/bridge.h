// The org MCP bridge's pieces: the bridge's address from the org network's
// subnet, and the request filter in front of the daemon's handler that
// admits only the org's own network, its own paths and bearer tokens of
// workspaces and API tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <netinet/in.h>

#include "kyv_core/org.h"
#include "kyv_server/server/http.h"

namespace kyv_daemon::daemon::workspaces::bridge {

struct Gateway {
  in_addr address{};
  std::uint32_t network = 0;  // host order
  std::uint32_t mask = 0;     // host order
  std::string text;           // the address, dotted
};

// "A.B.C.D/N" with N from 0 to 32; none for anything else.
std::optional<Gateway> gateway(std::string_view subnet);

kyv_server::server::http::Handler bridge_handler(const kyv_core::org::OrgId& org, std::uint32_t network,
                                                 std::uint32_t mask, kyv_server::server::http::Handler inner);

}  // namespace kyv_daemon::daemon::workspaces::bridge
