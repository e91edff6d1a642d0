// The tools that act on one named sandbox: start, stop and logs here, the
// port and device tools beside them; the guard they share.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/record.h"
#include "kyv_core/supervise.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/kube.h"
#include "kyv_daemon/sandbox_tools.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_daemon/workspace.h"

namespace kyv_daemon::daemon::tools::sandbox_ops {

namespace mcp = kyv_server::server::mcp;
namespace record = kyv_core::record;
using kyv_core::error::Error;
using kyv_core::sandbox::Sandbox;
using kyv_core::sandbox::SandboxInfo;

namespace {

const char* const kStart =
    "Start a stopped sandbox and wait until it runs. Not a stack replica (scale its stack) nor the workspace "
    "(workspace_start). Members and up.";
const char* const kStop =
    "Stop a sandbox, keeping it and its disk (sandbox_start starts it again): a clean shutdown of at most `timeout` "
    "(default 30s, at most 10m), or `force` to kill it. Not a stack replica (scale its stack to 0) nor the workspace "
    "(workspace_stop). Members and up.";
const char* const kLogs =
    "Recent output of the command a sandbox supervises (its spec's `restart:`; the journal of its kyv-<service> "
    "unit), or of an OCI image's console. `service` picks the unit when it supervises more than one. `tail` lines "
    "(default 200, at most 5000); `since` keeps lines newer than a duration like 10m or an RFC 3339 time (not for an "
    "OCI console, which has no timestamps).";
const char* const kPortList =
    "A sandbox's proxy devices (its published ports) by device name, each with its properties: listen, connect, "
    "bind and the rest.";
const char* const kPortAdd =
    "Add a proxy device to a running sandbox (one already as asked is left alone) and answer its listen address. "
    "`spec` is `[IP:]HOST:GUEST[/udp]` (IP defaults to 127.0.0.1) or `listen=..,connect=..[,bind=guest][,search=N]`. "
    "Remote callers are held to the remote-spec policy, as sandbox_create's ports are: loopback only unless the "
    "operator lists the address, no unix sockets, no guest-bound ports. Not a stack replica nor the workspace "
    "(workspace_port_add). Members and up.";
const char* const kPortRemove =
    "Remove one proxy device (sandbox_port_list names them) from a sandbox. Members and up.";
const char* const kDeviceRemove =
    "Remove one of a sandbox's own devices (instance_get lists them): a disk, a port, a GPU. Not the root disk, nor a "
    "profile's device; and not its network card for a remote caller, nor for anyone when an egress policy confines "
    "it. Not a stack replica nor the workspace. Members and up.";

}  // namespace

const record::Table<StopArgs>& StopArgs::table() {
  static const record::Table<StopArgs> t(
      "StopArgs", {
                      record::field("name", &StopArgs::name).require().nonempty().describe(kSandboxName),
                      record::field("org", &StopArgs::org),
                      record::field("force", &StopArgs::force).describe("Kill instead of a clean shutdown."),
                      record::field("timeout", &StopArgs::timeout).describe("The clean shutdown's deadline, e.g. 30s."),
                  });
  return t;
}

const record::Table<LogsArgs>& LogsArgs::table() {
  static const record::Table<LogsArgs> t(
      "LogsArgs",
      {
          record::field("name", &LogsArgs::name).require().nonempty().describe(kSandboxName),
          record::field("org", &LogsArgs::org),
          record::field("service", &LogsArgs::service)
              .describe("The compose service the sandbox was made from (default: the one it supervises)."),
          record::field("tail", &LogsArgs::tail).range(1, 5000).describe("Lines to return, the latest (default 200)."),
          record::field("since", &LogsArgs::since).describe("A duration back from now (10m, 2h) or an RFC 3339 time."),
      });
  return t;
}

const record::Table<PortAddArgs>& PortAddArgs::table() {
  static const record::Table<PortAddArgs> t(
      "PortAddArgs",
      {
          record::field("name", &PortAddArgs::name).require().nonempty().describe(kSandboxName),
          record::field("org", &PortAddArgs::org),
          record::field("spec", &PortAddArgs::spec)
              .require()
              .describe("e.g. 8080:80, 127.0.0.1:5173:5173, or listen=tcp:127.0.0.1:9000,connect=tcp:127.0.0.1:9000."),
          record::field("device", &PortAddArgs::device)
              .describe("The device's name (default port-<bind>-<listen port>)."),
          record::field("search", &PortAddArgs::search)
              .range(0, 1000)
              .describe("Step past up to this many taken host ports."),
      });
  return t;
}

const record::Table<DeviceArgs>& DeviceArgs::table() {
  static const record::Table<DeviceArgs> t("DeviceArgs",
                                           {
                                               record::field("name", &DeviceArgs::name).require().nonempty().describe(kSandboxName),
                                               record::field("org", &DeviceArgs::org),
                                               record::field("device", &DeviceArgs::device)
                                                   .require()
                                                   .describe("The device's name, from sandbox_port_list or instance_get."),
                                           });
  return t;
}

void register_tools(mcp::Registry& r, const DaemonRef& d, const Ann&) {
  add_tool(r, kSandboxStart, {"Start a sandbox", kStart, Hints::write()},
           [d](SandboxNamed a, const Caller& c) { return sandbox_start(d, a, c); });
  add_tool(r, kSandboxStop, {"Stop a sandbox", kStop, Hints::write()},
           [d](StopArgs a, const Caller& c) { return sandbox_stop(d, a, c); });
  add_tool(r, kSandboxLogs, {"A sandbox's logs", kLogs, Hints::read()},
           [d](LogsArgs a, const Caller& c) { return sandbox_logs(d, a, c); });
  add_tool(r, kSandboxPortList, {"List a sandbox's ports", kPortList, Hints::read()},
           [d](SandboxNamed a, const Caller& c) { return sandbox_port_list(d, a, c); });
  add_tool(r, kSandboxPortAdd, {"Publish a sandbox port", kPortAdd, Hints::write()},
           [d](PortAddArgs a, const Caller& c) { return sandbox_port_add(d, a, c); });
  add_tool(r, kSandboxPortRemove, {"Unpublish a sandbox port", kPortRemove, Hints::write()},
           [d](DeviceArgs a, const Caller& c) { return sandbox_port_remove(d, a, c); });
  add_tool(r, kSandboxDeviceRemove, {"Remove a sandbox device", kDeviceRemove, Hints::destructive()},
           [d](DeviceArgs a, const Caller& c) { return sandbox_device_remove(d, a, c); });
}


std::map<std::string, std::string> labels(const SandboxInfo& info) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : info.config) {
    if (k.size() >= 5 && k.starts_with("user.")) out.emplace(k.substr(5), v);
  }
  return out;
}

SandboxInfo sandbox(const Daemon& d, const Caller& caller, const kyv_core::client::Client& client,
                    std::string_view name, std::string_view verb) {
  auto [handle, info] = d.reach(caller, client, name);
  const auto l = labels(info);
  const std::string kind = workspace::kind_of(l);
  if (kind == "sandbox") return std::move(info);
  if (kind == "workspace") {
    throw Error::invalid(fmt::format("{} is the org's workspace; the workspace_* tools {} it", name, verb));
  }
  if (kind == "replica") {
    throw Error::invalid(fmt::format(
        "{} belongs to stack {}; its controller would undo this (scale, redeploy or change the stack instead)", name,
        l.at("kyv.stack")));
  }
  throw Error::invalid(fmt::format("{} is a {}'s machine; it goes when the {} ends", name, kind, kind));
}

std::string one_service(std::string_view name, const std::vector<std::string>& services) {
  if (services.empty()) {
    throw Error::invalid(fmt::format(
        "{} supervises no command (its spec has no `restart:`), so kyv keeps no log of it; sandbox_exec reads its files",
        name));
  }
  if (services.size() == 1) return services.front();
  std::string all;
  for (const auto& s : services) all += (all.empty() ? "" : ", ") + s;
  throw Error::invalid(fmt::format("{} supervises {}; say which with `service`", name, all));
}

Json sandbox_start(const DaemonRef& d, const SandboxNamed& a, const Caller& caller) {
  const OrgId org = arg_org(a.org);
  const auto client = d->oc(a.org);
  sandbox(*d, caller, client, a.name, "start");
  d->workspaces->mark_active(project_of(org), a.name);
  Sandbox::get(client, a.name).start();
  return Json{{"started", a.name}};
}

Json sandbox_stop(const DaemonRef& d, const StopArgs& a, const Caller& caller) {
  kyv_core::flex::Duration deadline{30, 0};
  if (a.timeout) {
    auto parsed = kyv_core::flex::parse_duration(*a.timeout);
    if (!parsed) throw Error::invalid(parsed.error());
    deadline = *parsed;
  }
  if (deadline > kyv_core::flex::Duration{600, 0}) throw Error::invalid("timeout is at most 10m");
  const auto client = d->oc(a.org);
  sandbox(*d, caller, client, a.name, "stop");
  Sandbox::get(client, a.name).stop(a.force, deadline.to_nanos());
  return Json{{"stopped", a.name}};
}

Json sandbox_logs(const DaemonRef& d, const LogsArgs& a, const Caller& caller) {
  const auto client = d->oc(a.org);
  auto [handle, info] = d->reach(caller, client, a.name);
  auto oci = info.config.find("volatile.container.oci");
  const bool console = oci != info.config.end() && oci->second == "true";
  std::optional<std::int64_t> cutoff;
  if (a.since) cutoff = kube::look::since_cutoff(*a.since);
  const Sandbox sb = Sandbox::get(client, a.name);
  std::uint64_t lines = a.tail.value_or(200);
  lines = std::clamp<std::uint64_t>(lines, 1, 5000);
  std::string service;
  if (console) service = a.service.value_or("");
  else service = a.service ? *a.service : one_service(a.name, kyv_core::supervise::supervised(sb));
  std::map<std::string, std::string> logs{{a.name, kyv_core::supervise::logs(sb, service, console, cutoff ? 5000 : lines)}};
  const bool applied = kube::look::window_logs(logs, cutoff, lines);
  Json out = {{"name", a.name},
              {"source", console ? std::string("console") : kyv_core::supervise::unit_name(service)},
              {"logs", logs.begin()->second}};
  if (!applied) {
    out["note"] = "since was not applied: an OCI image's console log has no timestamps, so all of its tail is shown";
  }
  return out;
}

}  // namespace kyv_daemon::daemon::tools::sandbox_ops
