// Publishing one more port on a sandbox without converging its whole
// record: the device is resolved from a one-port record, so it looks the
// same as a port declared in the record.
#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/plan/desired.h"
#include "kyv_core/plan/diff.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/sandbox/converge.h"
#include "kyv_core/sandbox/ops.h"
#include "kyv_core/sandbox/ports.h"

namespace kyv_core::sandbox {

namespace {

using Json = nlohmann::json;

// Runs a throwaway record with just this port through plan::resolve and picks the device that is
// not "root". The image and pool names are fillers that do not leave this function; only the
// device's name and wanted properties are used.
std::pair<std::string, plan::DesiredDevice> wanted_device(const std::string& name, const spec::PortSpec& port,
                                                          bool vm) {
  spec::SandboxSpec one;
  one.container_name = name;
  one.image = "unused";
  one.ports = {port};
  one.type = vm ? spec::InstanceType::VirtualMachine : spec::InstanceType::Container;
  plan::HostFacts facts;
  facts.pools = {"unused"};
  plan::Desired desired = plan::resolve(one, {}, facts, "/");
  for (auto& [dev, want] : desired.devices) {
    if (dev != "root") return {dev, want};
  }
  throw error::Error::invalid(fmt::format("{}: the port resolves to no device", name));
}

std::string listen_of(const plan::Props& props) {
  auto it = props.find("listen");
  return it == props.end() ? std::string() : it->second;
}

}  // namespace

std::string Sandbox::add_port(const spec::PortSpec& port) const {
  // The type only shapes the wanted device, so it is read before the lock is taken.
  const bool vm = info().type == "virtual-machine";
  auto [device, want] = wanted_device(instance_name(), port, vm);

  auto held = take_lock(client(), instance_name());
  // Read again under the lock, so that the devices compared here are those the update below will
  // change.
  SandboxInfo now = info();
  if (auto have = now.devices.find(device); have != now.devices.end()) {
    // Returns the listen text of the device in place, not the wanted one, so the caller learns the
    // port in force.
    if (plan::device_matches(want, have->second)) return listen_of(have->second);
    // Left in place, the old device's listener could make the search's local probe skip its port.
    remove_device_unlocked(device);
  }
  // With a search range a refused port leads to the next one; without it, the single update below
  // throws the refusal.
  if (want.search) return add_port_searching(client(), instance_name(), device, want.props, *want.search);
  Json props = Json::object();
  for (const auto& [k, v] : want.props) props[k] = v;
  update_instance(client(), instance_name(), fmt::format("add port {}", device),
                  [&](Json&, Json& devices) { devices[device] = props; });
  return listen_of(want.props);
}

}  // namespace kyv_core::sandbox
