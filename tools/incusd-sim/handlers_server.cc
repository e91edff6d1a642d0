// The server record, the event stream and metrics.
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include "envelope.h"
#include "handlers.h"

namespace incusd_sim {

namespace {

// The host's kernel and name, as incusd reports the machine it runs on.
struct HostInfo {
  std::string kernel = "Linux";
  std::string version = "6.1.0";
  std::string machine = "x86_64";
  std::string hostname = "incusd-sim";
};

HostInfo host_info() {
  HostInfo h;
  struct utsname u {};
  if (::uname(&u) == 0) {
    h.kernel = u.sysname;
    h.version = u.release;
    h.machine = u.machine;
  }
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') h.hostname = name;
  return h;
}

// incusd's name for the personality an architecture also runs.
Json architectures(const std::string& machine) {
  if (machine == "x86_64") return Json::array({"x86_64", "i686"});
  if (machine == "aarch64") return Json::array({"aarch64", "armv7l"});
  return Json::array({machine});
}

Response server_get(Ctx& c) {
  static const HostInfo host = host_info();
  std::lock_guard lk(c.state.mu);
  Json env{{"addresses", Json::array()},
           {"architectures", architectures(host.machine)},
           {"certificate", ""},
           {"certificate_fingerprint", ""},
           {"driver", "lxc | qemu"},
           {"driver_version", "6.0.0 | 9.0.0"},
           {"firewall", "nftables"},
           {"kernel", host.kernel},
           {"kernel_architecture", host.machine},
           {"kernel_features",
            {{"idmapped_mounts", "true"},
             {"netnsid_getifaddrs", "true"},
             {"seccomp_listener", "true"},
             {"seccomp_listener_continue", "true"},
             {"uevent_injection", "true"},
             {"unpriv_binfmt", "true"}}},
           {"kernel_version", host.version},
           {"lxc_features",
            {{"cgroup2", "true"},
             {"core_scheduling", "true"},
             {"devpts_fd", "true"},
             {"idmapped_mounts_v2", "true"},
             {"mount_injection_file", "true"},
             {"network_gateway_device_route", "true"},
             {"network_ipvlan", "true"},
             {"network_l2proxy", "true"},
             {"network_phys_macvlan_mtu", "true"},
             {"network_veth_router", "true"},
             {"pidfd", "true"},
             {"seccomp_allow_deny_syntax", "true"},
             {"seccomp_notify", "true"},
             {"seccomp_proxy_send_notify_fd", "true"}}},
           {"os_name", "Debian GNU/Linux"},
           {"os_version", "12"},
           {"project", c.req.project()},
           {"server", "incus"},
           {"server_clustered", false},
           {"server_event_mode", "full-mesh"},
           {"server_name", host.hostname},
           {"server_pid", static_cast<int>(::getpid())},
           {"storage", "dir"},
           {"storage_supported_drivers", Json::array({{{"Name", "dir"}, {"Version", "1"}, {"Remote", false}}})},
           {"storage_version", "1"}};
  if (!c.state.server_version.empty()) env["server_version"] = c.state.server_version;
  Json out = Json{{"api_extensions", c.state.api_extensions},
                            {"api_status", "stable"},
                            {"api_version", "1.0"},
                            {"auth", "trusted"},
                            {"auth_methods", Json::array({"tls"})},
                            {"auth_user_method", "unix"},
                            {"auth_user_name", "root"},
                            {"config", Json::object()},
                            {"environment", env},
                            {"public", false}};
  if (!c.state.show_environment) out.erase("environment");
  return sync_response(out);
}

Response metrics_get(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  bool all = c.req.query_or("all-projects") == "true";
  std::string project = c.req.project();
  std::string out;
  out += "# HELP incus_procs_total The number of running processes.\n# TYPE incus_procs_total gauge\n";
  for (const auto& [key, inst] : c.state.instances) {
    if (inst.status != "Running" || (!all && inst.project != project)) continue;
    out += fmt::format("incus_procs_total{{name=\"{}\",project=\"{}\",type=\"{}\"}} 1\n", inst.name,
                       inst.project, inst.type);
  }
  out += "# HELP incus_memory_MemAvailable_bytes The amount of available memory.\n"
         "# TYPE incus_memory_MemAvailable_bytes gauge\n";
  for (const auto& [key, inst] : c.state.instances) {
    if (inst.status != "Running" || (!all && inst.project != project)) continue;
    out += fmt::format("incus_memory_MemAvailable_bytes{{name=\"{}\",project=\"{}\",type=\"{}\"}} 1073741824\n",
                       inst.name, inst.project, inst.type);
  }
  out += "# EOF\n";
  Response r;
  r.headers.emplace_back("Content-Type", "text/plain; version=0.0.4");
  r.body = out;
  return r;
}

}  // namespace

void register_server(Router& r) {
  r.add("GET", "/1.0", server_get);
  r.add("GET", "/1.0/events", events_handler);
  r.add("GET", "/1.0/metrics", metrics_get);
}

}  // namespace incusd_sim
