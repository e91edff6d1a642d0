// The server record, the event stream and metrics.
#include <unistd.h>

#include <fmt/format.h>

#include "envelope.h"
#include "handlers.h"

namespace incusd_sim {

namespace {

Response server_get(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  Json env{{"architectures", Json::array({"x86_64", "i686"})},
           {"driver", "lxc | qemu"},
           {"driver_version", "6.0.0 | 9.0.0"},
           {"firewall", "nftables"},
           {"kernel", "Linux"},
           {"kernel_architecture", "x86_64"},
           {"kernel_version", "6.1.0"},
           {"os_name", "Debian GNU/Linux"},
           {"os_version", "12"},
           {"project", c.req.project()},
           {"server", "incus"},
           {"server_clustered", false},
           {"server_event_mode", "full-mesh"},
           {"server_name", "incusd-sim"},
           {"server_pid", static_cast<int>(::getpid())},
           {"storage", "dir"},
           {"storage_supported_drivers", Json::array({{{"Name", "dir"}, {"Version", "1"}, {"Remote", false}}})},
           {"storage_version", "1"}};
  if (!c.state.server_version.empty()) env["server_version"] = c.state.server_version;
  return sync_response(Json{{"api_extensions", c.state.api_extensions},
                            {"api_status", "stable"},
                            {"api_version", "1.0"},
                            {"auth", "trusted"},
                            {"auth_methods", Json::array({"tls"})},
                            {"auth_user_method", "unix"},
                            {"auth_user_name", "root"},
                            {"config", Json::object()},
                            {"environment", env},
                            {"public", false}});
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
