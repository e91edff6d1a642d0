// A sandbox's own egress bridge and ACL in incusd: the bridge has an address
// and nothing routed or translated beyond it, its dnsmasq answers only the
// allowed names (with that address), and the ACL leaves the guest nothing
// but TCP to the proxy's ports there. All of it lives in project "default",
// marked with user.kyv.egress-for, and only what carries our mark is changed
// or removed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/egress/policy.h"
#include "kyv_core/sandbox/progress.h"

namespace kyv_core::egress::plumb {

using Config = std::map<std::string, std::string>;
using Progress = sandbox::Progress;

// 8 hex digits of SHA-256 over "kyv-egress", NUL, project, NUL, instance.
std::string digest8(std::string_view project, std::string_view instance);

struct Plumbing {
  std::string project;
  std::string instance;
  std::string network;  // "kyvbrx" + digest8
  std::string acl;      // "kyvx-" + digest8
  policy::Policy policy;

  static Plumbing make(std::string_view project, std::string_view instance, policy::Policy policy);

  // "project/instance": the mark on the network, the ACL and the instance.
  std::string owner() const;
  // The network's configuration: raw.dnsmasq only with an address and
  // entries; user.kyv.egress-created always.
  Config network_config(const std::optional<std::string>& address, std::int64_t created) const;
  // The DNS lines for dnsmasq; empty without entries.
  std::string dnsmasq(std::string_view address) const;
  // The ACL without its name.
  nlohmann::json acl_body(std::string_view address) const;
  // Device "eth0" of the instance.
  Config nic() const;
  // The stored policy with "project" and "instance", compact, keys sorted.
  std::string policy_json() const;
};

// The bridge's IPv4 address from config.ipv4.address, without its prefix.
std::optional<std::string> bridge_ip(const nlohmann::json& network);
// The prefix length beside it (24 for "10.1.2.1/24"), when bridge_ip finds
// an address and the prefix is a number 0-32.
std::optional<int> bridge_prefix(const nlohmann::json& network);

// Whether the ACL incusd holds differs from the wanted body in description,
// rules or config (a rule's empty fields count as absent).
bool acl_differs(const nlohmann::json& have, const nlohmann::json& want);

// Makes or converges the network, its DNS lines and the ACL, lets the
// sandbox's restricted project use the network and kicks the proxy
// manager. Gives the bridge address ("" when it has none).
std::string prepare(const client::Client& client, const Plumbing& plumbing, const Progress& progress);
// Removes what prepare made for the instance of the client's project;
// what carries another mark stays.
void teardown(const client::Client& client, std::string_view instance);
// The egress networks, as incusd lists them.
std::vector<nlohmann::json> list(const client::Client& client);
// Adds the network to (or removes it from) restricted.networks.access of
// the client's project when it is restricted; concurrent writers of the
// project keep their entries.
void allow_in_project(const client::Client& client, std::string_view network, bool add);

}  // namespace kyv_core::egress::plumb
