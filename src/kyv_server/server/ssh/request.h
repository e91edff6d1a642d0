// What an SSH websocket asks for, its wire form, and the gateway's limits.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_server/server/http.h"
#include "kyv_server/server/terminal.h"

namespace kyv_server::server::ssh {

struct SshRequest {
  std::string instance;
  // Whose SSH keys to let in, when not the caller's own.
  std::optional<std::string> as;
  // Keys a control plane forwards for an agent server.
  std::optional<std::vector<std::string>> keys;

  // "instance={}", then "&as={}" encoded; the keys travel in a header.
  std::string query() const;
};

inline constexpr std::string_view kKeysHeader = "X-Kyv-Ssh-Keys";

std::expected<SshRequest, std::string> ssh_request(const http::Request& req);
// base64url without padding of the keys as a compact JSON array.
std::string keys_header(const std::vector<std::string>& keys);
// Unreserved bytes and "@" kept, every other byte as %XX.
std::string encode(std::string_view s);
// The terminal rule, except that the daemon's own socket needs no Origin.
bool origin_allowed(const http::Request& req);

extern std::atomic<std::size_t> ACTIVE;
extern const terminal::SessionLimits LIMITS;

}  // namespace kyv_server::server::ssh
