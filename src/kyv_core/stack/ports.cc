#include "kyv_core/stack/ports.h"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/plan.h"
#include "kyv_core/spec/sandbox.h"
#include "kyv_core/stack/def.h"

namespace kyv_core::stack::ports {

using error::Error;
using org::udp::SocketAddr;

std::string Published::display() const { return udp ? addr.text() + "/udp" : addr.text(); }

std::vector<Published> published(const spec::SandboxSpec& spec) {
  std::vector<Published> out;
  for (const auto& p : spec.ports) {
    if (p.bind != spec::PortBind::Host) continue;
    auto listen = plan::normalize_addr(p.listen, "127.0.0.1");
    if (!listen) throw Error::invalid(listen.error());
    auto connect = plan::normalize_addr(p.connect, "127.0.0.1");
    if (!connect) throw Error::invalid(connect.error());
    auto l = plan::split_addr(*listen);
    if (!l) throw Error::invalid(fmt::format("port {}: a stack publishes single ports (no ranges)", *listen));
    auto c = plan::split_addr(*connect);
    if (!c) throw Error::invalid(fmt::format("port {}: a stack publishes single ports (no ranges)", *connect));
    if (l->protocol != c->protocol) {
      throw Error::invalid(
          fmt::format("port {}: published as {} but connects over {}", *listen, l->protocol, c->protocol));
    }
    if (p.search) throw Error::invalid("a stack's published ports are fixed; port search is for kyv up");
    auto addr = SocketAddr::from(l->host, l->port);
    if (!addr) throw Error::invalid(fmt::format("port {}: the host must be an IP address", *listen));
    bool udp = l->protocol == "udp";
    if (udp && (addr->unspecified() || addr->loopback())) {
      throw Error::invalid(
          fmt::format("port {}: a stack publishes UDP on a host address of its own, not {} (a wildcard would take the "
                      "port on every "
                      "host address, the tailnet's included, and loopback sees nothing from outside)",
                      *listen, addr->ip));
    }
    out.push_back(Published{*addr, c->port, udp});
  }
  return out;
}

void check_replicas(std::string_view service, const spec::SandboxSpec& spec) {
  auto ports = published(spec);
  bool udp = false;
  for (const auto& p : ports) udp = udp || p.udp;
  if (!udp || !spec.deploy || !spec.deploy->replicas || *spec.deploy->replicas <= 1) return;
  throw Error::invalid(fmt::format("service {}: a service that publishes UDP runs at most one replica (it has {})",
                                   service, *spec.deploy->replicas));
}

std::vector<spec::PortSpec> instance_ports(const spec::SandboxSpec& spec, bool* udp) {
  std::vector<spec::PortSpec> out;
  for (const auto& p : spec.ports) {
    if (p.bind == spec::PortBind::Guest) out.push_back(p);
  }
  bool any = false;
  for (const auto& p : published(spec)) {
    if (!p.udp) continue;
    spec::PortSpec e;
    e.listen = "udp:" + p.addr.text();
    e.connect = fmt::format("udp:0.0.0.0:{}", p.target);
    e.options = {{"nat", "true"}};
    e.bind = spec::PortBind::Host;
    out.push_back(std::move(e));
    any = true;
  }
  if (udp) *udp = any;
  return out;
}

namespace {

bool start_first(const std::optional<spec::UpdateConfig>& c) {
  return c && c->order && *c->order == spec::UpdateOrder::StartFirst;
}

}  // namespace

void validate_udp(const kyv_core::client::Client& client, const StackDef& def,
                  const std::vector<const StackDef*>& deployed) {
  std::vector<std::pair<std::string, SocketAddr>> wanted;
  for (const auto& [service, spec] : def.file.services) {
    std::vector<SocketAddr> udp;
    for (const auto& p : published(spec)) {
      if (p.udp) udp.push_back(p.addr);
    }
    if (udp.empty()) continue;
    check_replicas(service, spec);
    if (spec.deploy && (start_first(spec.deploy->update_config) || start_first(spec.deploy->rollback_config))) {
      throw Error::invalid(fmt::format(
          "service {}: a service that publishes UDP updates stop-first (two replicas cannot hold one port)", service));
    }
    if (spec.egress) throw Error::invalid(fmt::format("service {}: a service with egress cannot publish UDP", service));
    for (auto& a : udp) wanted.emplace_back(service, std::move(a));
  }
  if (wanted.empty()) return;
  auto allowed = org::udp::allowed_udp(client, def.org);
  std::map<SocketAddr, std::string> taken;
  const std::string self = def.qualified();
  for (const StackDef* other : deployed) {
    if (!other || other->qualified() == self) continue;
    for (const auto& [service, spec] : other->file.services) {
      std::vector<Published> ports;
      try {
        ports = published(spec);
      } catch (const Error&) {
        continue;  // a stored service whose ports no longer pass holds none
      }
      for (const auto& p : ports) {
        if (p.udp) taken[p.addr] = fmt::format("{}/{}", other->qualified(), service);
      }
    }
  }
  std::vector<SocketAddr> seen;
  for (const auto& [service, addr] : wanted) {
    if (std::find(allowed.begin(), allowed.end(), addr) == allowed.end()) {
      throw Error::invalid(
          fmt::format("service {}: org {} may not publish UDP {}; a platform admin allows it (`kyv org create {} "
                      "--allow-udp {}`, or "
                      "the org_update tool's udp)",
                      service, def.org.str(), addr.text(), def.org.str(), addr.text()));
    }
    if (auto t = taken.find(addr); t != taken.end()) {
      throw Error::invalid(fmt::format("service {}: UDP {} is published by {}", service, addr.text(), t->second));
    }
    if (std::find(seen.begin(), seen.end(), addr) != seen.end()) {
      throw Error::invalid(fmt::format("service {}: UDP {} is published twice in this stack", service, addr.text()));
    }
    seen.push_back(addr);
  }
}

}  // namespace kyv_core::stack::ports
