// Publishing a port whose listen side may move up to a free port.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "kyv_core/client.h"

namespace kyv_core::sandbox {

// Sets the proxy device `device` on the instance with the first listen port
// from the wanted one up to `search` ports above it (capped at 65535) that
// is neither in use on this host (tcp) nor refused by incusd; returns the
// listen text in force. Takes no lock: callers hold the per-name lock.
// `props` are the wanted device properties, among them "listen".
std::string add_port_searching(const client::Client& client, std::string_view name, std::string_view device,
                               const std::map<std::string, std::string>& props, std::uint16_t search);

}  // namespace kyv_core::sandbox
