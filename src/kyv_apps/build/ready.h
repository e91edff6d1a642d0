// Waiting for a freshly started build instance: until it runs commands,
// and until it has an address from which its downloads can leave. Both
// waits poll within a ceiling of their own and the build's deadline.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kyv_apps/build.h"
#include "kyv_core/clock.h"

namespace kyv_apps::build::ready {

// Until /bin/true exits 0 in the sandbox.
void exec(const kyv_core::sandbox::Sandbox& sandbox, Deadline deadline,
          kyv_core::clock::Clock& clk = kyv_core::clock::system());
// Until the instance has a global IPv4 address; logs it. `network` names
// the bridge in messages.
void network(const kyv_core::client::Client& client, std::string_view name, std::string_view network,
             Deadline deadline, const LineSink& sink, kyv_core::clock::Clock& clk = kyv_core::clock::system());
// The first global IPv4 address object of an instance state's "network",
// interfaces in name order, the loopback left out.
std::optional<nlohmann::json> ipv4_of(const nlohmann::json& network);

}  // namespace kyv_apps::build::ready
