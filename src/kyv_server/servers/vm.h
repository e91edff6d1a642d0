// Dedicated org VMs: reading a placement from tool arguments, the VM's size
// and its limits, whether this host can run VMs, the VM's create body and
// bridge, booting it to an address, installing the agent in it, and
// deleting a VM.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/org.h"
#include "kyv_core/clock.h"
#include "kyv_server/servers/provision.h"

namespace kyv_server::servers::vm {

using kyv_core::org::OrgId;

inline constexpr const char* kProject = "kyv-system";
inline constexpr const char* kMark = "user.kyv.dedicated-vm";

struct VmSize {
  std::uint32_t cpus = 2;
  std::string memory = "4GiB";
  std::string disk = "40GiB";
  nlohmann::json to_json() const { return {{"cpus", cpus}, {"memory", memory}, {"disk", disk}}; }
};

struct VmOptions {
  std::optional<std::uint64_t> cpus;
  std::optional<std::string> memory;
  std::optional<std::string> disk;
  // Invalid for an unknown key or a wrong type.
  static VmOptions from_json(const nlohmann::json& j);
  VmSize resolve() const;
};

struct Local {};
struct Server {
  std::string name;
};
using Placement = std::variant<Local, Server, VmSize>;

std::optional<std::uint64_t> parse_bytes(std::string_view text);
Placement placement(const nlohmann::json& arguments);

// Nothing when this host can run dedicated VMs, else why not; from the
// server's "/1.0" record and whether /dev/kvm exists.
std::optional<std::string> support_reason(const nlohmann::json& server, bool kvm);
std::optional<std::string> support(const kyv_core::client::Client& incus);

// The managed bridges a VM may use, in incusd's order, and the one chosen.
std::vector<nlohmann::json> bridges(const nlohmann::json& networks);
std::optional<nlohmann::json> choose_bridge(const nlohmann::json& networks);

nlohmann::json instance_body(const std::string& org, const VmSize& size, const std::string& pool,
                             const std::string& bridge);

// The global IPv4 address on the NIC carrying the instance's eth0 MAC.
std::optional<std::string> nic_address(const nlohmann::json& instance, const nlohmann::json& state);
std::optional<std::string> address(const kyv_core::client::Client& incus, const std::string& path);
// Makes the address the NIC's fixed one; failures are only logged.
void pin(const kyv_core::client::Client& incus, const std::string& path, const std::string& address,
         const provision::Provision& run);

// How long each step of a VM's provisioning may take; tests shorten them.
struct Limits {
  std::chrono::seconds create{1200};
  std::chrono::seconds start{300};
  std::chrono::seconds boot{600};
  std::chrono::milliseconds pause{2000};
  std::chrono::seconds probe{20};
  std::chrono::seconds upload{600};
  std::chrono::seconds install{1800};
};

struct Booted {
  std::string address;  // the VM's
  std::string bridge;   // the host bridge's own IPv4 address
};

// Makes sure the org's VM exists (adopting only one marked as the org's),
// runs, answers through its guest agent and has a global IPv4 address,
// which is then pinned on its NIC.
Booted boot(const kyv_core::client::Client& incus, const OrgId& org, const VmSize& size,
            const provision::Provision& run, const Limits& limits = {},
            kyv_core::clock::Clock& clock = kyv_core::clock::system());

// Copies the executable into the VM and runs the install script there as
// root; the last non-blank line it printed.
std::string install(const kyv_core::client::Client& incus, const OrgId& org, std::string_view binary,
                    const std::string& script, const std::string& upload_path, const provision::Provision& run,
                    const Limits& limits = {});

// Deletes a dedicated VM; one already gone is success, an unmarked one is
// refused.
void delete_(const kyv_core::client::Client& incus, const std::string& project, const std::string& instance);

}  // namespace kyv_server::servers::vm
