// Published ports inside an org: an org publishes host ports through its
// stacks, so a sandbox may only carry the UDP forwarders the org allows it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/org.h"

namespace kyv_core::client {
struct Client;
}

namespace kyv_core::org::udp {

// Passes without an org. In an org every proxy device (by name, in name
// order) must be a host-side NAT UDP forwarder to udp:0.0.0.0:PORT, and only
// with `allow_udp`; any other is refused (Invalid).
void check_proxies(std::string_view name, const std::optional<OrgId>& org,
                   const std::map<std::string, std::map<std::string, std::string>>& devices, bool allow_udp);

// An IP address and a port.
struct SocketAddr {
  std::string ip;  // the address's usual text (IPv6 without brackets)
  std::uint16_t port = 0;
  bool v6 = false;

  // "A.B.C.D:PORT" or "[IPV6]:PORT"; nothing for any other text.
  static std::optional<SocketAddr> parse(std::string_view text);
  // The IP address given as text (brackets of IPv6 dropped) and a port;
  // nothing when the text is no IP address.
  static std::optional<SocketAddr> from(std::string_view host, std::uint16_t port);
  // As parse reads it: an IPv6 address in brackets.
  std::string text() const;
  bool unspecified() const;
  bool loopback() const;
  bool operator==(const SocketAddr&) const = default;
  auto operator<=>(const SocketAddr&) const = default;
};

// The addresses the org may publish UDP on: the white-space separated
// IP:PORT entries of `user.kyv.udp` on its project "kyv-ORG" (entries that
// are no socket address skipped). A project that does not exist allows
// nothing; other failures are thrown.
std::vector<SocketAddr> allowed_udp(const kyv_core::client::Client& client, const OrgId& org);

// A --allow-udp value: IP:PORT with a nonzero port on a named host
// address (no wildcard, no loopback); Invalid otherwise.
SocketAddr check_udp_port(std::string_view text);

}  // namespace kyv_core::org::udp
