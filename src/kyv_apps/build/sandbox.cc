#include "kyv_apps/build/sandbox.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/error.h"
#include "kyv_core/org/disk.h"
#include "kyv_core/stack/names.h"

namespace kyv_apps::build {

using kyv_core::error::Error;
using nlohmann::json;
using namespace std::chrono_literals;

std::string sandbox_name(std::string_view app) {
  std::string s;
  for (char c : app) s += std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80 ? c : '-';
  const auto first = s.find_first_not_of('-');
  s = first == std::string::npos ? std::string() : s.substr(first, s.find_last_not_of('-') - first + 1);
  return fmt::format("build-{}-{}{}", s, kyv_core::stack::new_id(), kyv_core::stack::new_id());
}

std::string cache_volume(std::string_view key, bool vm) {
  std::string k(key);
  std::replace(k.begin(), k.end(), '.', '-');
  return fmt::format("build-cache-{}{}", k, vm ? "-vm" : "");
}

void create_sandbox(const kyv_core::client::Client& client, const std::string& name, const std::string& alias,
                    bool untrusted, const std::string& pool, const std::string& cache, const BuildOptions& options,
                    const std::string& app, Deadline deadline) {
  json cache_dev = {{"type", "disk"}, {"pool", pool}, {"source", cache}};
  if (!untrusted) cache_dev["path"] = "/var/lib/buildkit";
  json root = {{"type", "disk"}, {"path", "/"}, {"pool", pool}};
  if (untrusted) root["size"] = "20GiB";
  json body = {{"name", name},
               {"type", untrusted ? "virtual-machine" : "container"},
               {"source", {{"type", "image"}, {"alias", alias}}},
               {"config",
                {{"limits.cpu", std::to_string(options.cpus)}, {"limits.memory", options.memory}, {"user.kyv.build", app}}},
               {"devices", {{kCacheDisk, cache_dev}, {"root", root}}},
               {"profiles", {"default"}}};
  const Duration left = remaining(deadline, "creating the build sandbox");
  body = kyv_core::org::disk::sized_root(client, std::move(body));
  client.mutate("POST", "/1.0/instances", &body, fmt::format("create build sandbox {}", name),
                std::min<Duration>(left, std::max<Duration>(client.create_timeout, 600s)));
  const Duration left2 = remaining(deadline, "starting the build sandbox");
  const json start = {{"action", "start"}, {"timeout", 60}};
  client.mutate("PUT", fmt::format("/1.0/instances/{}/state", kyv_core::client::encode_query(name)), &start,
                fmt::format("start build sandbox {}", name), std::min<Duration>(left2, 300s));
}

std::string ensure_cache(const kyv_core::client::Client& client, const std::string& pool, std::string_view key,
                         bool vm, const std::string& size, const LineSink& sink) {
  const std::string name = cache_volume(key, vm);
  const std::string base = fmt::format("/1.0/storage-pools/{}/volumes/custom", kyv_core::client::encode_query(pool));
  try {
    client.get(fmt::format("{}/{}", base, kyv_core::client::encode_query(name)));
    return name;
  } catch (const Error& e) {
    if (!e.is_not_found()) throw;
  }
  sink(fmt::format("creating build cache volume {}", name));
  json config = json::object();
  if (vm || kyv_core::org::disk::disk_limited(client)) config["size"] = size;
  const json body = {{"name", name}, {"content_type", vm ? "block" : "filesystem"}, {"config", config}};
  try {
    client.mutate("POST", base, &body, fmt::format("create volume {}", name), client.op_timeout);
  } catch (const Error& e) {
    if (e.is_conflict()) return name;  // a concurrent build made it first
    // incusd can report that clash as the failed operation's own error,
    // which names no conflict: the volume being there is what counts.
    try {
      client.get(fmt::format("{}/{}", base, kyv_core::client::encode_query(name)));
    } catch (const Error&) {
      throw e;
    }
  }
  return name;
}

std::string uplink_network(const kyv_core::client::Client& client) {
  const json list = client.get("/1.0/networks?recursion=1");
  std::vector<std::string> names;
  if (list.is_array())
    for (const auto& n : list) {
      if (!n.is_object()) continue;
      const auto managed = n.find("managed"), type = n.find("type"), nm = n.find("name");
      if (managed == n.end() || *managed != true || type == n.end() || *type != "bridge" || nm == n.end() ||
          !nm->is_string() || nm->get<std::string>().starts_with("kyvbr"))
        continue;
      names.push_back(nm->get<std::string>());
    }
  if (std::find(names.begin(), names.end(), "incusbr0") != names.end()) return "incusbr0";
  if (names.empty()) throw Error::invalid("no managed bridge to prepare the builder image on");
  return names.front();
}

}  // namespace kyv_apps::build
