// A stack's replicas as incusd holds them: found by their kyv.* labels,
// which are the only record of which replica belongs where.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/spec/sandbox.h"

namespace kyv_core::client {
struct Client;
}

namespace kyv_core::stack {
struct StackDef;
}

namespace kyv_core::stack::controller {

// One replica as read back.
struct Inst {
  std::string name;
  std::uint32_t slot = 0;
  std::string rev;
  std::string status;
  std::optional<std::map<std::string, std::uint64_t>> versions;
  // The expanded devices the listing gave; null when not read.
  nlohmann::json devices;
  // The state record the listing gave (GET .../state's answer); null when
  // not read.
  nlohmann::json state;
  bool operator==(const Inst&) const = default;
};

}  // namespace kyv_core::stack::controller

namespace kyv_core::stack::controller::instances {

// The replicas of the stack (bare name), or of one service, in the
// client's project, sorted by slot then name. incusd's filter is checked
// again here; a bad slot label reads as 0. `with_state` asks for each
// replica's state record in the same answer (recursion 2), which saves a
// read per replica.
std::vector<Inst> list_instances(const kyv_core::client::Client& client, std::string_view stack,
                                 const std::optional<std::string>& service, bool with_state = false);

}  // namespace kyv_core::stack::controller::instances

namespace kyv_core::stack::controller::instances {

// Runtime state of one instance.
struct InstanceState {
  std::int64_t pid = 0;
  std::optional<std::string> address;
  bool operator==(const InstanceState&) const = default;
};

// The init's pid and the replica's address. The guest controls its own
// interfaces, so the address is taken only from the interface of a nic
// device and only when it lies inside the subnet of that nic's network.
InstanceState instance_state(const kyv_core::client::Client& client, std::string_view name);

// Network name to the subnets its record names.
using Subnets = std::map<std::string, std::vector<std::string>>;
// The same with the instance's expanded devices as a listing gave them
// (null: read here) and the subnets of the networks read so far, which a
// pass shares between its replicas.
InstanceState instance_state(const kyv_core::client::Client& client, std::string_view name,
                             const nlohmann::json& devices, Subnets& subnets);
// The same with the state record as a listing gave it (null: read here).
InstanceState instance_state(const kyv_core::client::Client& client, std::string_view name,
                             const nlohmann::json& devices, const nlohmann::json& state, Subnets& subnets);

// Whether `address` is an IP address inside `cidr` ("10.0.0.1/24").
bool in_subnet(std::string_view address, std::string_view cidr);

}  // namespace kyv_core::stack::controller::instances

namespace kyv_core::stack::controller {

// Wall-clock milliseconds since the epoch; 0 before it.
std::uint64_t now_ms();

// The secrets the service takes up without a rollout, with their versions.
std::map<std::string, std::uint64_t> live_versions(const StackDef& def, std::string_view service);

// The specification of one replica: pinned image, restart always, the
// instance's ports, no domains, the deploy labels and the kyv.* labels.
// Fails only when the published ports are invalid.
spec::SandboxSpec instance_spec(const StackDef& def, std::string_view service, const spec::SandboxSpec& spec,
                                std::uint32_t slot, std::string_view rev);

}  // namespace kyv_core::stack::controller
