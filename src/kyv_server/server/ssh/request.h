// What an SSH websocket asks for.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kyv_server::server::ssh {

struct SshRequest {
  std::string instance;
  // Whose SSH keys to let in, when not the caller's own.
  std::optional<std::string> as;
  // Keys a control plane forwards for an agent server.
  std::optional<std::vector<std::string>> keys;
};

}  // namespace kyv_server::server::ssh
