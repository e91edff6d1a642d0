// Address forms of incus proxy devices, as the engine's planning reads
// them: the listen and connect texts of port entries.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kyv_core::plan {

// The address as "PROTO:HOST:PORTS" (a bare port gains "tcp:" and the
// default host), a unix socket as written, or the message of the refusal.
std::expected<std::string, std::string> normalize_addr(std::string_view addr, std::string_view default_host);

struct SplitAddr {
  std::string protocol;
  std::string host;  // as written, brackets kept; may be empty
  std::uint16_t port = 0;
  bool operator==(const SplitAddr&) const = default;
};

// "tcp:HOST:PORT" or "udp:HOST:PORT" with one port; nothing for any other
// text (a range, a list, a unix socket).
std::optional<SplitAddr> split_addr(std::string_view addr);

}  // namespace kyv_core::plan
