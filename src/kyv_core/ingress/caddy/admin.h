// The edge's admin API client: one HTTP/1.0 request per connection over
// caddy's admin unix socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_core/clock.h"

namespace kyv_core::ingress::caddy::admin {

inline constexpr std::size_t kMaxResponse = 16u * 1024 * 1024;

struct Reply {
  std::uint16_t status = 0;
  std::string body;
};

// Sends the request and reads the answer to the close, within `limit`
// from the end of sending. OperationFailed "caddy admin {method} {path}"
// for connection, time-out and I/O failures; Protocol for an answer over
// 16 MiB or one whose head cannot be read.
Reply call(const std::filesystem::path& socket, std::string_view method, std::string_view path,
           const std::optional<std::string>& body, std::chrono::milliseconds limit,
           clock::Clock& clock = clock::system());

}  // namespace kyv_core::ingress::caddy::admin
