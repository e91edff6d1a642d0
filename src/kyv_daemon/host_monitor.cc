#include "kyv_daemon/host_monitor.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/metrics.h"
#include "kyv_core/org.h"

namespace kyv_daemon::daemon::host_monitor {

namespace {

namespace mcp = kyv_server::server::mcp;
namespace metrics = kyv_core::metrics;
using kyv_core::error::Error;
using nlohmann::json;

constexpr const char* kTooOld = "this server's kyv is too old for live detail: upgrade it to see it";

template <class T>
json num(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(*v)) return nullptr;
  }
  return *v;
}

json floats(const std::vector<float>& v) {
  json out = json::array();
  for (float f : v) out.push_back(std::isfinite(f) ? json(f) : json(nullptr));
  return out;
}

json instance_card(const metrics::InstanceSample& i) {
  json org = nullptr;
  if (i.project.starts_with("kyv-") && kyv_core::org::OrgId::valid(i.project.substr(4))) org = i.project.substr(4);
  auto stack = i.labels.find("kyv.stack");
  return {{"name", i.name},
          {"project", i.project},
          {"org", org},
          {"kind", i.kind},
          {"status", i.status},
          {"ip", i.ip ? json(*i.ip) : json(nullptr)},
          {"stack", stack == i.labels.end() ? json(nullptr) : json(stack->second)},
          {"cpu_pct", num(i.cpu_pct)},
          {"cpu_history", floats(i.cpu_history)},
          {"mem_bytes", num(i.mem_bytes)},
          {"net_rx_rate", num(i.net_rx_rate)},
          {"net_tx_rate", num(i.net_tx_rate)},
          {"disk_read_rate", num(i.disk_read_rate)},
          {"disk_write_rate", num(i.disk_write_rate)}};
}

json point(const metrics::HostPoint& p) {
  return {{"t", p.t}, {"cpu", num(p.cpu)}, {"mem_used", num(p.mem_used)}, {"net_rx", num(p.net_rx)},
          {"net_tx", num(p.net_tx)}};
}

// A monitor object rebuilt from an older agent's last heartbeat.
json from_heartbeat(const Fleet::Health& h) {
  json host = metrics::HostSample{}.to_json();
  for (const auto& [k, v] : h.last_heartbeat["host"].items()) host[k] = v;
  host["kyv"] = h.last_heartbeat.contains("kyv") ? h.last_heartbeat["kyv"] : json(nullptr);
  return {{"at", h.last_ok ? *h.last_ok * 1000 : 0},
          {"host", std::move(host)},
          {"history", {{"step", 0}, {"points", json::array()}}},
          {"instances", json::array()}};
}

bool has_host(const Fleet::Health& h) {
  return h.last_heartbeat.is_object() && h.last_heartbeat.contains("host") && h.last_heartbeat["host"].is_object();
}

}  // namespace

std::uint64_t range(const json& value) {
  if (!value.is_object()) return 300;
  auto it = value.find("range");
  if (it == value.end() || !(it->is_number_unsigned() || it->is_number_integer()) || it->is_number_float()) {
    return 300;
  }
  if (it->is_number_unsigned()) return history_secs(static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 3600)));
  return history_secs(it->get<std::int64_t>());
}

std::uint64_t history_secs(std::optional<std::int64_t> secs) {
  if (!secs || *secs < 0) return 300;
  return static_cast<std::uint64_t>(std::clamp<std::int64_t>(*secs, 60, 3600));
}

const kyv_core::record::Table<HostMonitorArgs>& HostMonitorArgs::table() {
  namespace rec = kyv_core::record;
  static const rec::Table<HostMonitorArgs> t(
      "HostMonitorArgs",
      {rec::field("server", &HostMonitorArgs::server).describe("A remote server's name; omitted: this host"),
       rec::field("range", &HostMonitorArgs::range).range(60, 3600).describe("Seconds of history (default 300)"),
       rec::field("org", &HostMonitorArgs::org)});
  return t;
}

json card(const json& host) {
  json out = json::object();
  if (!host.is_object()) return out;
  for (const char* k : {"hostname", "cpus", "cpu_pct", "cpu_history", "mem_used", "mem_total", "disk_used",
                        "disk_total", "net_rx_rate", "net_tx_rate", "load1"}) {
    if (host.contains(k)) out[k] = host[k];
  }
  return out;
}

json local(const kyv_core::stack::controller::Controller& controller, std::uint64_t range_secs) {
  return local(controller.snapshot(), range_secs);
}

json local(const kyv_core::stack::controller::Snapshot& snap, std::uint64_t range_secs) {
  const auto [step, points] = metrics::downsample(*snap.points, range_secs, snap.sampled_at / 1000, 300);
  json history_points = json::array();
  for (const auto& p : points) history_points.push_back(point(p));
  json host = snap.host.to_json();
  host["kyv"] = KYV_VERSION;
  json instances = json::array();
  for (const auto& [key, i] : snap.instances) instances.push_back(instance_card(i));
  return {{"at", snap.sampled_at},
          {"host", std::move(host)},
          {"history", {{"step", step}, {"points", std::move(history_points)}}},
          {"instances", std::move(instances)}};
}

json answer(const Daemon& d, const Fleet* fleet, const HostMonitorArgs& args) {
  if (!d.controller) throw Error::invalid("the stack controller is not running");
  return answer(d.controller->snapshot(), fleet, args);
}

json answer(const kyv_core::stack::controller::Snapshot& snap, const Fleet* fleet, const HostMonitorArgs& args) {
  const std::uint64_t secs = history_secs(args.range);
  const std::string hostname = snap.host.hostname;
  json servers = json::array();
  servers.push_back({{"name", hostname},
                     {"local", true},
                     {"kind", "local"},
                     {"vm_org", nullptr},
                     {"state", "up"},
                     {"last_ok", nullptr},
                     {"host", card(snap.host.to_json())}});
  std::vector<Fleet::Record> records;
  if (fleet) records = fleet->records();
  for (const auto& r : records) {
    const auto h = fleet->health(r.name);
    servers.push_back({{"name", r.name},
                       {"local", false},
                       {"kind", r.vm_org ? "vm" : "ssh"},
                       {"vm_org", r.vm_org ? json(*r.vm_org) : json(nullptr)},
                       {"state", h.state},
                       {"last_ok", h.last_ok ? json(*h.last_ok) : json(nullptr)},
                       {"host", has_host(h) ? card(h.last_heartbeat["host"]) : json(nullptr)}});
  }
  const std::string wanted = args.server.value_or("");
  const Fleet::Record* remote = nullptr;
  for (const auto& r : records)
    if (!wanted.empty() && r.name == wanted) remote = &r;
  if (!wanted.empty() && !remote && wanted != hostname) {
    throw Error::not_found(fmt::format("server {}", wanted));
  }
  json out = {{"servers", std::move(servers)}, {"error", nullptr}, {"partial", false}};
  if (!remote) {
    out["server"] = hostname;
    out["monitor"] = local(snap, secs);
    return out;
  }
  out["server"] = remote->name;
  try {
    out["monitor"] = fleet->call(remote->name, "/internal/v1/monitor", json{{"range", secs}}, std::chrono::seconds(4));
  } catch (const Error& e) {
    const auto h = fleet->health(remote->name);
    if (e.is_not_found() && has_host(h)) {
      out["monitor"] = from_heartbeat(h);
      out["error"] = kTooOld;
      out["partial"] = true;
    } else {
      out["monitor"] = nullptr;
      out["error"] = e.message();
    }
  }
  return out;
}

void register_tool(mcp::Registry& r, std::shared_ptr<const Daemon> d, std::shared_ptr<const Fleet> fleet) {
  add_tool(r, kHostMonitor,
           {"Host monitor",
            "Live resource use of this host or one remote server, as `top`/`bottom` show it: CPU (overall and per "
            "core), load, uptime, memory and swap, each storage pool, disk I/O and every network interface with its "
            "addresses and rates, the last `range` seconds (60-3600, default 300) of CPU, memory and network, and "
            "every instance's CPU, memory, network and disk rates. `servers` has a card per server (this host first) "
            "with its health and latest heartbeat numbers; `server` picks a remote one by name. Superadmins only.",
            Hints::read()},
           [d, fleet](HostMonitorArgs args, const Caller&) { return answer(*d, fleet.get(), args); });
}

}  // namespace kyv_daemon::daemon::host_monitor
