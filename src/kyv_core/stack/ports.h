// Published ports of stack services: a TCP port is one socket of the
// daemon spread over the replicas, a UDP port a NAT proxy on the service's
// only replica. The rules of both live here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/org/udp.h"
#include "kyv_core/spec/port_spec.h"

namespace kyv_core::client {
struct Client;
}
namespace kyv_core::spec {
struct SandboxSpec;
}

namespace kyv_core::stack {
struct StackDef;
}

namespace kyv_core::stack::ports {

struct Published {
  org::udp::SocketAddr addr;
  std::uint16_t target = 0;
  bool udp = false;

  // ADDR:PORT (IPv6 in brackets), with "/udp" for UDP.
  std::string display() const;
  bool operator==(const Published&) const = default;
};

// The host-bound ports of the service in list order; Invalid at the first
// one a stack cannot publish.
std::vector<Published> published(const spec::SandboxSpec& spec);
// A UDP port holds one replica at most.
void check_replicas(std::string_view service, const spec::SandboxSpec& spec);
// The ports a replica's instance gets: its guest-bound ones, then one NAT
// forwarder per UDP port. `udp` tells whether any was added.
std::vector<spec::PortSpec> instance_ports(const spec::SandboxSpec& spec, bool* udp = nullptr);
// The UDP rules of a definition against the org's allowance and the other
// deployed stacks; asks incusd only when the stack publishes UDP.
void validate_udp(const kyv_core::client::Client& client, const StackDef& def,
                  const std::vector<const StackDef*>& deployed);

}  // namespace kyv_core::stack::ports
