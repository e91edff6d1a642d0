// Setting up the registry container: the "kyv-system" project, its default
// profile, the data volume, the container with its TLS files and proxy
// device, and the published address and CA. Every step compares first and
// writes only what differs, except the project config and the profile.
#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/net.h"
#include "kyv_core/plan/image.h"
#include "kyv_core/registry.h"
#include "kyv_core/registry/tls.h"
#include "kyv_core/sandbox/host_facts.h"

namespace kyv_core::registry {

using Json = nlohmann::json;

namespace {

constexpr std::string_view kProject = "kyv-system";
constexpr std::string_view kInstance = "registry";
constexpr std::string_view kVolume = "registry-data";
constexpr std::string_view kSocket = "/tmp/registry.sock";

Json project_config(const std::string& addr, const std::string& ca) {
  return {{"features.images", "false"},
          {"features.profiles", "true"},
          {"features.storage.volumes", "true"},
          {"features.networks", "false"},
          {"user.kyv.registry.addr", addr},
          {"user.kyv.registry.ca", ca}};
}

Json wanted_config() {
  Json c = {{"boot.autostart", "true"},
            {"limits.cpu", "2"},
            {"limits.memory", "1GiB"},
            {"user.kyv.role", "registry"}};
  const std::pair<const char*, std::string> env[] = {
      {"REGISTRY_HTTP_NET", "unix"},
      {"REGISTRY_HTTP_ADDR", std::string(kSocket)},
      {"REGISTRY_HTTP_TLS_CERTIFICATE", "/certs/tls.crt"},
      {"REGISTRY_HTTP_TLS_KEY", "/certs/tls.key"},
      {"REGISTRY_STORAGE_DELETE_ENABLED", "true"},
      {"REGISTRY_STORAGE_FILESYSTEM_ROOTDIRECTORY", "/var/lib/registry"},
      {"REGISTRY_LOG_LEVEL", "warn"},
  };
  for (const auto& [k, v] : env) c[fmt::format("environment.{}", k)] = v;
  return c;
}

Json wanted_devices(const std::string& pool, const std::string& addr) {
  return {{"data", {{"type", "disk"}, {"pool", pool}, {"source", kVolume}, {"path", "/var/lib/registry"}}},
          {"https",
           {{"type", "proxy"},
            {"listen", fmt::format("tcp:{}", addr)},
            {"connect", fmt::format("unix:{}", kSocket)},
            {"bind", "host"}}}};
}

}  // namespace

std::pair<std::string, std::string> setup(const client::Client& client, const std::filesystem::path& state_dir,
                                          std::uint16_t port, bool renew, const Log& progress) {
  auto say = [&](const std::string& line) {
    if (progress) progress(line);
  };
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  tls::TlsFiles files = tls::ensure(state_dir / "registry", *net::parse_ip("127.0.0.1"), renew);

  const client::Client h = host(client);
  const client::Client s = sys(client);
  const Json config = project_config(addr, files.ca_cert);

  std::string project_path = fmt::format("/1.0/projects/{}", kProject);
  if (auto project = h.get_opt(project_path)) {
    Json merged = project->value("config", Json::object());
    if (!merged.is_object()) merged = Json::object();
    for (const auto& [k, v] : config.items()) merged[k] = v;
    Json body = {{"description", project->value("description", "")}, {"config", merged}};
    h.mutate("PUT", project_path, &body, fmt::format("update project {}", kProject), h.op_timeout);
  } else {
    say(fmt::format("creating project {}", kProject));
    Json body = {{"name", kProject}, {"description", "kyv system services (not an org)"}, {"config", config}};
    h.mutate("POST", "/1.0/projects", &body, fmt::format("create project {}", kProject), h.op_timeout);
  }

  const std::string pool = sandbox::host_facts(h).pick_pool(std::nullopt);

  Json profile = {{"description", "kyv system services: no network"},
                  {"config", Json::object()},
                  {"devices", {{"root", {{"type", "disk"}, {"path", "/"}, {"pool", pool}}}}}};
  s.mutate("PUT", "/1.0/profiles/default", &profile, "set the system project's default profile", s.op_timeout);

  std::string pool_path = fmt::format("/1.0/storage-pools/{}/volumes/custom", client::encode_query(pool));
  if (!s.get_opt(fmt::format("{}/{}", pool_path, kVolume))) {
    say(fmt::format("creating volume {} on {}", kVolume, pool));
    Json body = {{"name", kVolume}, {"type", "custom"}, {"content_type", "filesystem"}, {"config", Json::object()}};
    s.mutate("POST", pool_path, &body, fmt::format("create volume {}", kVolume), s.op_timeout);
  }

  const Json want_config = wanted_config();
  const Json want_devices = wanted_devices(pool, addr);
  const std::string instance_path = fmt::format("/1.0/instances/{}", kInstance);
  bool changed = false;
  if (auto current = s.get_opt(instance_path)) {
    Json cfg = current->value("config", Json::object());
    Json devices = current->value("devices", Json::object());
    if (!cfg.is_object()) cfg = Json::object();
    if (!devices.is_object()) devices = Json::object();
    bool differs = false;
    for (const auto& [k, v] : want_config.items()) {
      if (!cfg.contains(k) || cfg[k] != v) {
        cfg[k] = v;
        differs = true;
      }
    }
    for (const auto& [k, v] : want_devices.items()) {
      if (!devices.contains(k) || devices[k] != v) {
        devices[k] = v;
        differs = true;
      }
    }
    if (differs) {
      say(fmt::format("updating {}", kInstance));
      Json body = {{"config", cfg}, {"devices", devices}};
      s.mutate("PATCH", instance_path, &body, fmt::format("update {}", kInstance), s.op_timeout);
      changed = true;
    }
  } else {
    say(fmt::format("creating {} from {}", kInstance, kRegistryImage));
    plan::ImageSource source = plan::ImageSource::parse(kRegistryImage);
    Json body = {{"name", kInstance},
                 {"type", "container"},
                 {"source", source.to_api(std::nullopt)},
                 {"config", want_config},
                 {"devices", want_devices},
                 {"profiles", Json::array({"default"})}};
    s.mutate("POST", "/1.0/instances", &body, fmt::format("create {}", kInstance), s.op_timeout);
  }

  s.make_dir(kInstance, "/certs", 0, 0, 0700);
  const std::pair<const char*, std::pair<const std::string*, std::uint32_t>> wanted_files[] = {
      {"/certs/tls.crt", {&files.cert, 0644}},
      {"/certs/tls.key", {&files.key, 0600}},
  };
  for (const auto& [path, content_mode] : wanted_files) {
    auto current = s.read_file(kInstance, path);
    if (!current || *current != *content_mode.first) {
      s.file_request(kInstance, path, *content_mode.first, 0, 0, content_mode.second, "file");
      changed = true;
    }
  }

  Json state = s.get(fmt::format("{}/state", instance_path));
  bool running = state.is_object() && state.contains("status") && state["status"] == "Running";
  std::optional<std::string> action;
  if (!running) {
    action = "start";
  } else if (changed) {
    action = "restart";
  }
  if (action) {
    say(fmt::format("{}ing {}", *action, kInstance));
    Json body = {{"action", *action}, {"timeout", 30}, {"force", true}};
    s.mutate("PUT", fmt::format("{}/state", instance_path), &body, fmt::format("{} {}", *action, kInstance),
             s.op_timeout);
  }

  wait_up(Info{addr, files.ca_cert});
  return {addr, files.ca_cert};
}

}  // namespace kyv_core::registry
