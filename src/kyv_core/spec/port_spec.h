// One incus proxy device of a sandbox, as the short port forms and the
// long published-port form produce it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kyv_core::spec {

// Which side of the proxy listens.
enum class PortBind { Host, Guest };

struct PortSpec {
  std::string listen;
  std::string connect;
  std::optional<std::string> name;
  std::map<std::string, std::string> options;  // proxy-device options (nat, uid, ...)
  std::optional<std::uint16_t> search;         // further listen ports to try upward
  PortBind bind = PortBind::Host;

  bool operator==(const PortSpec&) const = default;
};

}  // namespace kyv_core::spec
