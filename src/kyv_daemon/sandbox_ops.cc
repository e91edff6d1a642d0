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

struct StopArgs {
  std::string name;
  std::optional<std::string> org;
  bool force = false;
  std::optional<std::string> timeout;

  static const record::Table<StopArgs>& table() {
    static const record::Table<StopArgs> t("A", {
                                                    record::field("name", &StopArgs::name).require(),
                                                    record::field("org", &StopArgs::org),
                                                    record::field("force", &StopArgs::force),
                                                    record::field("timeout", &StopArgs::timeout),
                                                });
    return t;
  }
};

struct LogsArgs {
  std::string name;
  std::optional<std::string> org;
  std::optional<std::string> service;
  std::optional<std::uint64_t> tail;
  std::optional<std::string> since;

  static const record::Table<LogsArgs>& table() {
    static const record::Table<LogsArgs> t("A", {
                                                    record::field("name", &LogsArgs::name).require(),
                                                    record::field("org", &LogsArgs::org),
                                                    record::field("service", &LogsArgs::service),
                                                    record::field("tail", &LogsArgs::tail),
                                                    record::field("since", &LogsArgs::since),
                                                });
    return t;
  }
};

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

using Handler = Json (*)(const DaemonRef&, Json, const Caller&);

void add(mcp::Registry& r, const DaemonRef& d, const char* tool, const char* title, const char* description,
         Json props, const Json& annotations, Handler h, std::vector<std::string> required = {"name"}) {
  Json all = {{"name", name()}};
  for (auto& [k, v] : props.items()) all[k] = v;
  r.register_tool(mcp::Tool::make(tool, description, obj(std::move(all), required),
                                  [d, h](Json args, const Caller& caller) { return h(d, std::move(args), caller); })
                      .with_title(title)
                      .with_annotations(annotations));
}

}  // namespace

const record::Table<Named>& Named::table() {
  static const record::Table<Named> t("Named", {
                                                   record::field("name", &Named::name).require(),
                                                   record::field("org", &Named::org),
                                               });
  return t;
}

void register_tools(mcp::Registry& r, const DaemonRef& d, const Ann& ann) {
  add(r, d, "sandbox_start", "Start a sandbox", kStart, Json::object(), ann.changing, &sandbox_start);
  add(r, d, "sandbox_stop", "Stop a sandbox", kStop,
      {{"force", {{"type", "boolean"}, {"description", "Kill instead of a clean shutdown."}}},
       {"timeout", {{"type", "string"}, {"description", "The clean shutdown's deadline, e.g. 30s."}}}},
      ann.changing, &sandbox_stop);
  add(r, d, "sandbox_logs", "A sandbox's logs", kLogs,
      {{"service",
        {{"type", "string"},
         {"description", "The compose service the sandbox was made from (default: the one it supervises)."}}},
       {"tail", {{"type", "integer"}, {"minimum", 1}, {"maximum", 5000}}},
       {"since", {{"type", "string"}, {"description", "A duration back from now (10m, 2h) or an RFC 3339 time."}}}},
      ann.read_only, &sandbox_logs);
  add(r, d, "sandbox_port_list", "List a sandbox's ports", kPortList, Json::object(), ann.read_only,
      &sandbox_port_list);
  add(r, d, "sandbox_port_add", "Publish a sandbox port", kPortAdd,
      {{"spec",
        {{"type", "string"},
         {"description", "e.g. 8080:80, 127.0.0.1:5173:5173, or listen=tcp:127.0.0.1:9000,connect=tcp:127.0.0.1:9000."}}},
       {"device", {{"type", "string"}, {"description", "The device's name (default port-<bind>-<listen port>)."}}},
       {"search",
        {{"type", "integer"},
         {"minimum", 0},
         {"maximum", 1000},
         {"description", "Step past up to this many taken host ports."}}}},
      ann.changing, &sandbox_port_add, {"name", "spec"});
  add(r, d, "sandbox_port_remove", "Unpublish a sandbox port", kPortRemove, {{"device", {{"type", "string"}}}},
      ann.changing, &sandbox_port_remove, {"name", "device"});
  add(r, d, "sandbox_device_remove", "Remove a sandbox device", kDeviceRemove, {{"device", {{"type", "string"}}}},
      ann.destructive, &sandbox_device_remove, {"name", "device"});
}

Json name() { return {{"type", "string"}, {"description", "The sandbox, from sandbox_list."}}; }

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

Json sandbox_start(const DaemonRef& d, Json raw, const Caller& caller) {
  const OrgId org = arg_org(raw);
  auto a = args<Named>(std::move(raw));
  const auto client = d->oc(a.org);
  sandbox(*d, caller, client, a.name, "start");
  d->workspaces->mark_active(project_of(org), a.name);
  Sandbox::get(client, a.name).start();
  return Json{{"started", a.name}};
}

Json sandbox_stop(const DaemonRef& d, Json raw, const Caller& caller) {
  auto a = args<StopArgs>(std::move(raw));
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

Json sandbox_logs(const DaemonRef& d, Json raw, const Caller& caller) {
  auto a = args<LogsArgs>(std::move(raw));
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
