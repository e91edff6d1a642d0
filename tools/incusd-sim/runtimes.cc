#include "runtimes.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "exec.h"
#include "guest/net.h"
#include "guest/proxy.h"
#include "systemd/hook.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/text.h"

namespace incusd_sim::runtime {

namespace {

using kyv_core::fd::UniqueFd;
using kyv_core::text::quote;

struct RunningProxy {
  Json props;  // the device as configured when it started
  std::unique_ptr<guest::Proxy> proxy;
};

struct Entry {
  std::shared_ptr<guest::Runtime> rt;
  std::optional<guest::Process> entrypoint;
  UniqueFd netns;
  bool wired = false;  // interfaces on the bridge; else loopback only
  std::vector<guest::net::Interface> ifaces;
  std::map<std::string, RunningProxy> proxies;  // by device name
};

struct Registry {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Entry>> by_instance;
};
Registry& registry() {
  static Registry r;
  return r;
}

std::shared_ptr<Entry> find(const std::string& project, const std::string& name) {
  std::lock_guard lk(registry().mu);
  auto it = registry().by_instance.find({project, name});
  return it == registry().by_instance.end() ? nullptr : it->second;
}

// Ends what an entry runs, in the order that lets nothing linger: the
// guest's processes, then the entrypoint's helper.
void teardown(Entry& e) {
  e.proxies.clear();
  if (e.rt) e.rt->stop();
  e.entrypoint.reset();
  for (const auto& iface : e.ifaces) guest::net::Bridge::shared().release(iface);
  e.ifaces.clear();
  e.netns.reset();
}

bool is_proxy(const Json& d) { return d.is_object() && d.value("type", "") == "proxy"; }

// The NIC devices of an instance in device-name order: (device, interface name).
std::vector<std::pair<std::string, std::string>> nics(const Json& devs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = devs.begin(); it != devs.end(); ++it) {
    if (!it.value().is_object() || it.value().value("type", "") != "nic") continue;
    out.emplace_back(it.key(), it.value().value("name", it.key()));
  }
  return out;
}

// Starts one proxy device, worded as incusd words a failure.
std::unique_ptr<guest::Proxy> start_proxy(const std::string& device, const Json& props, int guest_ns) {
  auto fail = [&](const std::string& why) {
    return HttpError{400, fmt::format("Failed to start device {}: Error occurred when starting proxy device: {}",
                                      quote(device), why)};
  };
  std::string listen = props.value("listen", "");
  std::string connect = props.value("connect", "");
  guest::Endpoint l, c;
  try {
    l = guest::Endpoint::parse(listen);
    c = guest::Endpoint::parse(connect);
  } catch (const kyv_core::error::Error& e) {
    throw fail(e.message());
  }
  // bind=host (the default): listen on the host, connect inside the guest.
  bool in_guest = props.value("bind", "host") == "instance";
  try {
    return guest::Proxy::start(l, in_guest ? guest_ns : -1, c, in_guest ? -1 : guest_ns);
  } catch (const kyv_core::error::Error& e) {
    throw fail(fmt::format("Error: Failed to listen on {}: {}", l.address(), e.message()));
  }
}

std::uint32_t id_of(const Json& cfg, const char* key) {
  std::string v = cfg.value(key, std::string());
  if (v.empty()) return 0;
  if (v.size() > 10 || v.find_first_not_of("0123456789") != std::string::npos || std::stoull(v) > 0xffffffffULL) {
    throw HttpError{400, fmt::format("Invalid {} {}", key, quote(v))};
  }
  return static_cast<std::uint32_t>(std::stoull(v));
}

// The OCI entrypoint, when the instance has one, as a process of the guest
// writing to the console log.
std::optional<guest::Process> start_entrypoint(State& st, const Instance& inst, guest::Runtime& rt) {
  Json cfg = st.expanded_config(inst);
  std::string line = cfg.value("oci.entrypoint", std::string());
  std::vector<std::string> words;
  try {
    words = guest::split_command_line(line);
  } catch (const kyv_core::error::Error& e) {
    throw HttpError{400, fmt::format("Invalid oci.entrypoint: {}", e.message())};
  }
  if (words.empty()) return std::nullopt;
  guest::Command cmd;
  cmd.argv = std::move(words);
  cmd.uid = id_of(cfg, "oci.uid");
  cmd.gid = id_of(cfg, "oci.gid");
  cmd.cwd = cfg.value("oci.cwd", std::string("/"));
  cmd.env = guest_environment(cfg, Json(nullptr), cmd.uid);
  UniqueFd log(::open(st.console_log(inst.project, inst.name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!log) throw HttpError{500, fmt::format("Failed to open the console log of {}", quote(inst.name))};
  cmd.output_fd = log.get();
  try {
    return rt.run(cmd);
  } catch (const kyv_core::error::Error& e) {
    throw HttpError{400, fmt::format("Failed to run the entrypoint: {}", e.message())};
  }
}

}  // namespace

std::vector<guest::Mount> disk_mounts(const State& st, const Instance& inst) {
  // Read-only where the device says so.
  std::map<std::string, bool> readonly;
  Json devs = st.expanded_devices(inst);
  for (auto it = devs.begin(); it != devs.end(); ++it) {
    const Json& d = it.value();
    if (!d.is_object() || d.value("type", "") != "disk") continue;
    std::string ro = d.value("readonly", "false");
    readonly[d.value("path", "")] = ro == "true" || ro == "1" || ro == "yes" || ro == "on";
  }
  std::vector<guest::Mount> out;
  for (const auto& [host, path] : st.disk_mounts(inst)) out.push_back({host, path, readonly[path]});
  return out;
}

void start(State& st, const Instance& inst) {
  stop(inst);
  auto e = std::make_shared<Entry>();
  try {
    const Json devs = st.expanded_devices(inst);
    guest::Guest g(st.rootfs(inst.project, inst.name), inst.name);
    guest::RuntimeOptions o;
    o.mounts = disk_mounts(st, inst);
    e->netns = guest::net::new_namespace();
    auto& bridge = guest::net::Bridge::shared();
    e->wired = bridge.problem().empty();
    if (e->wired) {
      bool first = true;
      for (const auto& [device, ifname] : nics(devs)) {
        e->ifaces.push_back(
            bridge.connect(e->netns.get(), ifname, fmt::format("{}/{}/{}", inst.project, inst.name, ifname), first));
        first = false;
      }
    }
    o.netns.reset(::fcntl(e->netns.get(), F_DUPFD_CLOEXEC, 0));
    e->rt = guest::Runtime::start(g, std::move(o));
    for (auto it = devs.begin(); it != devs.end(); ++it) {
      if (!is_proxy(it.value())) continue;
      e->proxies[it.key()] = RunningProxy{it.value(), start_proxy(it.key(), it.value(), e->rt->netns())};
    }
    e->entrypoint = start_entrypoint(st, inst, *e->rt);
    systemd::boot(st.rootfs(inst.project, inst.name), *e->rt);
  } catch (const kyv_core::error::Error& err) {
    teardown(*e);
    throw HttpError{400, fmt::format("Failed to start instance {}: {}", quote(inst.name), err.message())};
  } catch (...) {
    teardown(*e);
    throw;
  }
  std::lock_guard lk(registry().mu);
  registry().by_instance[{inst.project, inst.name}] = e;
}

void stop(const std::string& project, const std::string& name) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lk(registry().mu);
    auto it = registry().by_instance.find({project, name});
    if (it == registry().by_instance.end()) return;
    e = std::move(it->second);
    registry().by_instance.erase(it);
  }
  teardown(*e);
}

void stop(const Instance& inst) { stop(inst.project, inst.name); }

guest::Guest guest_for(State& st, const Instance& inst) {
  guest::Guest g(st.rootfs(inst.project, inst.name), inst.name);
  g.prepare();
  std::shared_ptr<Entry> e = find(inst.project, inst.name);
  if (!e || !e->rt->running()) {
    start(st, inst);
    e = find(inst.project, inst.name);
  }
  if (e) g.attach(e->rt);
  return g;
}

void devices_changed(State& st, const Instance& inst) {
  std::shared_ptr<Entry> e = find(inst.project, inst.name);
  if (!e || !e->rt->running()) return;
  const Json devs = st.expanded_devices(inst);
  // Proxies that went or changed stop first (a changed one may keep its
  // port); the new ones start; on a refusal the old set comes back.
  std::map<std::string, RunningProxy> removed;
  for (auto it = e->proxies.begin(); it != e->proxies.end();) {
    bool same = devs.contains(it->first) && devs[it->first] == it->second.props;
    if (same) {
      ++it;
      continue;
    }
    it->second.proxy.reset();
    removed.emplace(it->first, RunningProxy{std::move(it->second.props), nullptr});
    it = e->proxies.erase(it);
  }
  std::vector<std::string> added;
  try {
    for (auto it = devs.begin(); it != devs.end(); ++it) {
      if (!is_proxy(it.value()) || e->proxies.contains(it.key())) continue;
      e->proxies[it.key()] = RunningProxy{it.value(), start_proxy(it.key(), it.value(), e->rt->netns())};
      added.push_back(it.key());
    }
  } catch (const HttpError&) {
    for (const std::string& name : added) e->proxies.erase(name);
    for (auto& [name, old] : removed) {
      try {
        e->proxies[name] = RunningProxy{old.props, start_proxy(name, old.props, e->rt->netns())};
      } catch (const HttpError&) {
        e->proxies.erase(name);
      }
    }
    throw;
  }
}

void refuse_faulted_proxies(State& st, const Request& req, const Instance& inst, const Json& new_devices) {
  const Json old_devices = st.expanded_devices(inst);
  std::map<int, std::pair<std::string, std::string>> wanted;  // port -> (device, listen)
  for (auto it = new_devices.begin(); it != new_devices.end(); ++it) {
    if (!is_proxy(it.value())) continue;
    if (old_devices.contains(it.key()) && old_devices[it.key()] == it.value()) continue;
    std::string listen = it.value().value("listen", "");
    try {
      wanted[guest::Endpoint::parse(listen).port] = {it.key(), listen};
    } catch (const kyv_core::error::Error&) {
    }
  }
  if (wanted.empty()) return;
  auto f = st.faults.take(req, {"proxy_refuse"}, [&](const Fault& f) { return wanted.contains(f.port); });
  if (!f) return;
  const auto& [device, listen] = wanted.at(f->port);
  guest::Endpoint l = guest::Endpoint::parse(listen);
  throw HttpError{400, fmt::format("Failed to start device {}: Error occurred when starting proxy device: Error: "
                                   "Failed to listen on {}: listen {} {}: bind: address already in use",
                                   quote(device), l.address(), l.protocol(), l.address())};
}

Json network_json(const State& st, const Instance& inst) {
  std::shared_ptr<Entry> e = find(inst.project, inst.name);
  if (!e) return nullptr;
  Json net = Json::object();
  net["lo"] = Json{{"addresses", Json::array({{{"family", "inet"}, {"address", "127.0.0.1"},
                                               {"netmask", "8"}, {"scope", "local"}}})},
                   {"state", "up"}, {"type", "loopback"}, {"mtu", 65536}, {"hwaddr", ""},
                   {"host_name", ""}};
  for (const auto& iface : e->ifaces) {
    net[iface.name] = Json{{"addresses", Json::array({{{"family", "inet"}, {"address", iface.address},
                                                       {"netmask", std::to_string(iface.prefix)}, {"scope", "global"}}})},
                           {"state", "up"}, {"type", "broadcast"}, {"mtu", 1500}, {"hwaddr", iface.hwaddr},
                           {"host_name", iface.host_name}};
  }
  if (!e->wired) {
    // No bridge here (no iproute2 or no right to make one): the guest's
    // interfaces are down, without addresses.
    for (const auto& [device, ifname] : nics(st.expanded_devices(inst))) {
      net[ifname] = Json{{"addresses", Json::array()}, {"state", "down"}, {"type", "broadcast"}, {"mtu", 1500},
                         {"hwaddr", ""}, {"host_name", ""}};
    }
  }
  return net;
}

pid_t init_pid(const Instance& inst) {
  std::shared_ptr<Entry> e = find(inst.project, inst.name);
  return e && e->rt ? e->rt->pid() : -1;
}

}  // namespace incusd_sim::runtime
