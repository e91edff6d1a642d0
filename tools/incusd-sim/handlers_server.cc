// The server record, the event stream and metrics.
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include "envelope.h"
#include "handlers.h"
#include "runtimes.h"

namespace incusd_sim {

namespace {

// The host's kernel and name, as incusd reports the machine it runs on.
struct HostInfo {
  // These values stand in for whatever the system calls in host_info fail to supply, so the server
  // record has no empty host fields.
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
  // The buffer starts zeroed and gethostname is given one byte less than its size, so the name
  // ends in a zero byte even if it was cut short. An empty name keeps the default.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') h.hostname = name;
  return h;
}

// incusd's name for the personality an architecture also runs.
Json architectures(const std::string& machine) {
  if (machine == "x86_64") return Json::array({"x86_64", "i686"});
  if (machine == "aarch64") return Json::array({"aarch64", "armv7l"});
  // An architecture without a listed companion reports only itself, so "riscv64" gives a list of
  // one.
  return Json::array({machine});
}

Response server_get(Ctx& c) {
  // The host is read once, on the first request, and kept for the life of the process; a later
  // change of hostname does not show. Initialisation of a local static is thread-safe in C++, so
  // it needs no lock.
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
  // The key is left out altogether when no version is set, rather than sent as an empty string.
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
  // The environment is built in any case and removed here, so when it is switched off clients find
  // no such key at all.
  if (!c.state.show_environment) out.erase("environment");
  return sync_response(out);
}

// Per running instance, the figures its state shows (processes, CPU time,
// memory, interface counters) and its root's file system.
Response metrics_get(Ctx& c) {
  // A unique_lock is used rather than a lock_guard because the lock has to be released halfway
  // through, before the slow reads.
  std::unique_lock lk(c.state.mu);
  // Only the exact text "true" selects all projects. Any other value, or none, limits the output
  // to the request's project.
  bool all = c.req.query_or("all-projects") == "true";
  std::string project = c.req.project();
  // The text format wants all samples of a metric together under its header, while the loop below
  // goes instance by instance. Each family therefore collects its own lines, and they are joined
  // at the end.
  struct Family {
    const char* name;
    const char* type;
    const char* help;
    std::string lines;
  };
  // The position in this list is the index passed to add, from 0 for processes to 12 for free
  // bytes. Inserting or moving an entry means renumbering those calls.
  std::vector<Family> fams = {
      {"incus_procs_total", "gauge", "The number of running processes.", ""},
      {"incus_cpu_seconds_total", "counter", "The total number of CPU time used in seconds.", ""},
      {"incus_memory_MemTotal_bytes", "gauge", "The amount of used memory.", ""},
      {"incus_memory_MemAvailable_bytes", "gauge", "The amount of available memory.", ""},
      {"incus_memory_MemFree_bytes", "gauge", "The amount of free memory.", ""},
      {"incus_memory_Mapped_bytes", "gauge", "The amount of used memory.", ""},
      {"incus_network_receive_bytes_total", "counter", "The amount of received bytes on a given interface.", ""},
      {"incus_network_transmit_bytes_total", "counter", "The amount of transmitted bytes on a given interface.", ""},
      {"incus_network_receive_packets_total", "counter", "The amount of received packets on a given interface.", ""},
      {"incus_network_transmit_packets_total", "counter", "The amount of transmitted packets on a given interface.", ""},
      {"incus_filesystem_size_bytes", "gauge", "The size of the filesystem in bytes.", ""},
      {"incus_filesystem_avail_bytes", "gauge", "The number of available bytes.", ""},
      {"incus_filesystem_free_bytes", "gauge", "The number of free bytes.", ""},
  };
  // In the format string, doubled braces print one literal brace and the inner pair takes the
  // labels, giving a line that starts like
  // incus_procs_total{name="c1",project="default",type="container"}.
  auto add = [&](std::size_t f, const std::string& labels, double v) {
    fams[f].lines += fmt::format("{}{{{}}} {}\n", fams[f].name, labels, v);
  };
  long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  // Both factors are converted before multiplying, so the product is not limited by the range of
  // long.
  const double host_memory = static_cast<double>(pages) * static_cast<double>(page);
  // What each running instance's lines need, taken under the lock; its
  // guest is read after the lock is released, as thousands of guests take
  // long to read.
  struct Pending {
    std::string base;
    double total = 0;
    std::filesystem::path rootfs;
    Json state;
    // The probe is prepared under the lock by usage_probe and used by fill_usage after its
    // release, which splits the reading of a guest into a part that needs the state and a part
    // that does not.
    runtime::UsageProbe probe;
  };
  std::vector<Pending> pending;
  for (const auto& [key, inst] : c.state.instances()) {
    if (inst.status != "Running" || (!all && inst.project != project)) continue;
    Pending p;
    p.state = c.state.instance_state_json(inst);
    p.probe = runtime::usage_probe(c.state, inst);
    p.base = fmt::format("name=\"{}\",project=\"{}\",type=\"{}\"", inst.name, inst.project, inst.type);
    p.rootfs = c.state.rootfs(inst.project, inst.name);
    // The host's memory is the total unless a usable limit is found. A percentage limit such as
    // "50%" is not worked out and leaves the host's figure in place.
    double total = host_memory;
    std::string limit = c.state.expanded_config(inst).value("limits.memory", std::string());
    if (!limit.empty() && limit.find('%') == std::string::npos) {
      // atof reads the leading number and ignores the suffix, so "512MiB" gives 512, which the
      // loop multiplies by 1048576 to get 536870912. A number without a listed suffix is taken as
      // bytes, and text that yields 0 falls back to the host's memory.
      double n = std::atof(limit.c_str());
      for (auto [unit, mult] : {std::pair{"GiB", 1073741824.0}, {"MiB", 1048576.0}, {"KiB", 1024.0},
                                {"GB", 1e9}, {"MB", 1e6}, {"kB", 1e3}}) {
        if (limit.ends_with(unit)) {
          n *= mult;
          break;
        }
      }
      if (n > 0) total = n;
    }
    p.total = total;
    pending.push_back(std::move(p));
  }
  // From here on only the copies in pending may be used. References into the state, such as the
  // instances just walked, can go stale as soon as another request gets the lock.
  lk.unlock();
  for (auto& p : pending) {
    Json& s = p.state;
    runtime::fill_usage(p.probe, s);
    const std::string& base = p.base;
    add(0, base, s.value("processes", 0));
    // Usage is divided by 1e9 to turn nanoseconds into seconds, so 2500000000 is reported as 2.5.
    // All of an instance's CPU time goes into the one series labelled cpu 0, mode user.
    add(1, "cpu=\"0\",mode=\"user\"," + base, s.at("cpu").value("usage", 0.0) / 1e9);
    const double used = s.at("memory").value("usage", 0.0);
    const double total = p.total;
    add(2, base, total);
    // Usage can exceed the total, for instance when it was read against a small limit, so the
    // difference is held at zero. Available and free memory both get this figure.
    add(3, base, std::max(0.0, total - used));
    add(4, base, std::max(0.0, total - used));
    add(5, base, used);
    Json net = s.value("network", Json::object());
    // The network entry may be present without being an object, in which case the default above
    // does not apply and the interfaces are skipped.
    if (net.is_object()) {
      for (auto it = net.begin(); it != net.end(); ++it) {
        const Json counters = it.value().value("counters", Json::object());
        std::string labels = fmt::format("device=\"{}\",{}", it.key(), base);
        add(6, labels, counters.value("bytes_received", 0.0));
        add(7, labels, counters.value("bytes_sent", 0.0));
        add(8, labels, counters.value("packets_received", 0.0));
        add(9, labels, counters.value("packets_sent", 0.0));
      }
    }
    struct statvfs v {};
    // If the root's path cannot be read, the instance simply has no file system lines; its other
    // figures still appear. The numbers describe the whole file system the root lies on, so
    // instances sharing one report the same values.
    if (::statvfs(p.rootfs.c_str(), &v) == 0) {
      std::string labels = fmt::format("device=\"root\",fstype=\"dir\",mountpoint=\"/\",{}", base);
      add(10, labels, static_cast<double>(v.f_blocks) * static_cast<double>(v.f_frsize));
      // f_bavail is what unprivileged users can still take and f_bfree also counts reserved
      // blocks, so available can be lower than free. Both are counted in units of f_frsize.
      add(11, labels, static_cast<double>(v.f_bavail) * static_cast<double>(v.f_frsize));
      add(12, labels, static_cast<double>(v.f_bfree) * static_cast<double>(v.f_frsize));
    }
  }
  std::string out;
  // A family without samples still prints its HELP and TYPE lines, so the set of metrics stays the
  // same when nothing is running.
  for (const auto& f : fams) out += fmt::format("# HELP {} {}\n# TYPE {} {}\n{}", f.name, f.help, f.name, f.type, f.lines);
  out += "# EOF\n";
  // The response is built by hand because metrics are plain text and must not be wrapped in the
  // JSON that sync_response makes.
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
