// The port and device tools of one sandbox: its proxy devices listed,
// added and removed, and any of its own devices removed.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/record.h"
#include "kyv_core/shorthand.h"
#include "kyv_core/spec/sandbox.h"
#include "kyv_daemon/remote_policy.h"
#include "kyv_daemon/sandbox_tools.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::tools::sandbox_ops {

namespace record = kyv_core::record;
using kyv_core::error::Error;
using kyv_core::sandbox::Sandbox;
using kyv_core::sandbox::SandboxInfo;

namespace {

Json proxies(const SandboxInfo& info) {
  Json out = Json::object();
  for (const auto& [device, props] : info.devices) {
    auto type = props.find("type");
    if (type != props.end() && type->second == "proxy") out[device] = props;
  }
  return out;
}

}  // namespace

Json sandbox_port_list(const DaemonRef& d, const SandboxNamed& a, const Caller& caller) {
  const auto client = d->oc(a.org);
  auto [handle, info] = d->reach(caller, client, a.name);
  return Json{{"name", a.name}, {"ports", proxies(info)}};
}

Json sandbox_port_add(const DaemonRef& d, const PortAddArgs& a, const Caller& caller) {
  auto port = kyv_core::shorthand::port(a.spec);
  if (a.device) port.name = a.device;
  if (a.search) port.search = a.search;
  if (is_remote(caller)) {
    kyv_core::spec::SandboxSpec probe;
    probe.container_name = "unused";
    probe.ports = {port};
    policy::check_spec(d->policy, probe, "/");
  }
  const auto client = d->oc(a.org);
  sandbox(*d, caller, client, a.name, "publish ports of");
  const std::string listen = Sandbox::get(client, a.name).add_port(port);
  return Json{{"name", a.name}, {"listen", listen}};
}

Json sandbox_port_remove(const DaemonRef& d, const DeviceArgs& a, const Caller& caller) {
  const auto client = d->oc(a.org);
  const SandboxInfo info = sandbox(*d, caller, client, a.name, "unpublish ports of");
  if (!proxies(info).contains(a.device)) {
    throw Error::not_found(fmt::format("proxy device {} on {}", a.device, a.name));
  }
  Sandbox::get(client, a.name).remove_device(a.device);
  return Json{{"name", a.name}, {"removed", a.device}};
}

Json sandbox_device_remove(const DaemonRef& d, const DeviceArgs& a, const Caller& caller) {
  const auto client = d->oc(a.org);
  const SandboxInfo info = sandbox(*d, caller, client, a.name, "remove devices of");
  auto dev = info.devices.find(a.device);
  if (dev == info.devices.end()) {
    throw Error::not_found(fmt::format("device {} on {} (instance_get lists them)", a.device, a.name));
  }
  auto type = dev->second.find("type");
  const bool egress = info.config.contains("user.kyv.egress");
  if (type != dev->second.end() && type->second == "nic" && (is_remote(caller) || egress)) {
    throw Error::forbidden(fmt::format("{} is the sandbox's network{}; it stays as created", a.device,
                                       egress ? ", behind its egress policy" : ""));
  }
  Sandbox::get(client, a.name).remove_device(a.device);
  return Json{{"name", a.name}, {"removed", a.device}};
}

}  // namespace kyv_daemon::daemon::tools::sandbox_ops
