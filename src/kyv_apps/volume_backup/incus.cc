#include "kyv_apps/volume_backup/incus.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "kyv_core/cron.h"
#include "kyv_core/error.h"
#include "kyv_core/sandbox/ops.h"
#include "kyv_core/volume.h"

namespace kyv_apps::volume_backup::incus {

using kyv_core::client::encode_query;
using kyv_core::error::Error;
using Json = nlohmann::json;

namespace {

constexpr auto kHour = std::chrono::seconds(3600);
constexpr auto kTransfer = std::chrono::seconds(600);

std::string text_member(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Auto:
      return "auto";
    case Kind::Manual:
      return "manual";
    case Kind::Other:
      break;
  }
  return "other";
}

nlohmann::ordered_json to_json(const Snapshot& s) {
  nlohmann::ordered_json j;
  j["name"] = s.name;
  j["created_at"] = s.created_at;
  if (!s.description.empty()) j["description"] = s.description;
  j["kind"] = kind_name(s.kind);
  return j;
}

std::string vol(std::string_view pool, std::string_view volume) {
  return fmt::format("/1.0/storage-pools/{}/volumes/custom/{}", encode_query(pool), encode_query(volume));
}

bool is_running(const Client& client, std::string_view instance) {
  const Json j = client.get(fmt::format("/1.0/instances/{}", encode_query(instance)));
  return j.is_object() && text_member(j, "status") == "Running";
}

void set_config(const Client& client, std::string_view pool, std::string_view volume, const Pairs& pairs) {
  if (pairs.empty()) return;
  Json config = Json::object();
  for (const auto& [k, v] : pairs) config[k] = v;
  const Json body{{"config", config}};
  (void)client.mutate("PATCH", vol(pool, volume), &body, fmt::format("label volume {}", volume),
                      client.op_timeout);
}

void snapshot_create(const Client& client, std::string_view pool, std::string_view volume,
                     std::string_view snapshot, std::string_view description) {
  const Json body{{"name", snapshot}, {"description", description}};
  (void)client.mutate("POST", vol(pool, volume) + "/snapshots", &body, fmt::format("snapshot {}/{}", volume, snapshot),
                      kHour);
}

void snapshot_delete(const Client& client, std::string_view pool, std::string_view volume,
                     std::string_view snapshot) {
  (void)client.mutate("DELETE", fmt::format("{}/snapshots/{}", vol(pool, volume), encode_query(snapshot)), nullptr,
                      fmt::format("delete snapshot {}/{}", volume, snapshot), kHour);
}

std::vector<Snapshot> snapshots(const Client& client, std::string_view pool, std::string_view volume) {
  const Json list = client.get(vol(pool, volume) + "/snapshots?recursion=1");
  std::vector<Snapshot> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) continue;
    Snapshot s;
    const std::string full = e["name"].get<std::string>();
    const auto slash = full.rfind('/');
    s.name = slash == std::string::npos ? full : full.substr(slash + 1);
    s.created_at = text_member(e, "created_at");
    s.description = text_member(e, "description");
    const std::string_view n = s.name;
    if (n.starts_with("auto-") && kyv_core::cron::parse_compact_utc(n.substr(5))) {
      s.kind = Kind::Auto;
    } else if (n.starts_with("manual-")) {
      s.kind = Kind::Manual;
    }
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Snapshot& a, const Snapshot& b) { return a.created_at < b.created_at; });
  return out;
}

void copy_from_snapshot(const Client& client, std::string_view pool, std::string_view source,
                        std::string_view snapshot, std::string_view name, const Pairs& pairs) {
  const Json body{{"name", name},
                  {"type", "custom"},
                  {"content_type", "filesystem"},
                  {"source",
                   {{"type", "copy"},
                    {"pool", pool},
                    {"name", fmt::format("{}/{}", source, snapshot)},
                    {"volume_only", true}}}};
  (void)client.mutate("POST", fmt::format("/1.0/storage-pools/{}/volumes/custom", encode_query(pool)), &body,
                      fmt::format("copy {}/{} to {}", source, snapshot, name), kHour);
  set_config(client, pool, name, pairs);
}

kyv_core::client::stream::BodyReader export_volume(const Client& client, std::string_view pool,
                                                   std::string_view volume, std::string_view backup,
                                                   kyv_core::clock::Clock& clk) {
  const std::int64_t expires = std::max<std::int64_t>(clk.unix_seconds(), 0) + 86400;
  const Json body{{"name", backup},
                  {"volume_only", true},
                  {"optimized_storage", false},
                  {"compression_algorithm", "none"},
                  {"expires_at", kyv_core::cron::rfc3339(expires)}};
  (void)client.mutate("POST", vol(pool, volume) + "/backups", &body, fmt::format("back up {}", volume), kHour);
  return client.get_stream(fmt::format("{}/backups/{}/export", vol(pool, volume), encode_query(backup)), kTransfer);
}

void backup_delete(const Client& client, std::string_view pool, std::string_view volume, std::string_view backup) {
  (void)client.mutate("DELETE", fmt::format("{}/backups/{}", vol(pool, volume), encode_query(backup)), nullptr,
                      fmt::format("delete the export of {}", volume), client.op_timeout);
}

void import(const Client& client, std::string_view pool, std::string_view name,
            kyv_core::client::stream::ByteSource& source) {
  const kyv_core::client::Headers headers{{"Content-Type", "application/octet-stream"},
                                          {"X-Incus-name", std::string(name)}};
  const auto reply =
      client.post_stream(fmt::format("/1.0/storage-pools/{}/volumes/custom", encode_query(pool)), headers, source,
                         kTransfer);
  if (reply.async) (void)client.wait_operation(reply.operation, fmt::format("import {}", name), kHour);
}

void delete_volume(const Client& client, std::string_view pool, std::string_view volume,
                   kyv_core::clock::Clock& clk) {
  const auto start = clk.now();
  for (;;) {
    try {
      kyv_core::volume::remove(client, pool, volume);
      return;
    } catch (const Error& e) {
      if (e.is_not_found()) return;
      if (clk.now() - start >= std::chrono::seconds(30)) throw;
    }
    clk.sleep_for(std::chrono::seconds(1));
  }
}

void attach(const Client& client, std::string_view instance, std::string_view device, std::string_view pool,
            std::string_view volume, std::string_view path) {
  const Json disk{{"type", "disk"}, {"pool", pool}, {"source", volume}, {"path", path}};
  kyv_core::sandbox::update_instance(client, instance, fmt::format("attach {} to {}", volume, instance),
                                     [&](Json&, Json& devices) {
                                       if (!devices.is_object()) devices = Json::object();
                                       devices[std::string(device)] = disk;
                                     });
}

void detach(const Client& client, std::string_view instance, std::string_view pool, std::string_view volume) {
  kyv_core::sandbox::update_instance(
      client, instance, fmt::format("detach {} from {}", volume, instance), [&](Json&, Json& devices) {
        if (!devices.is_object()) return;
        for (auto it = devices.begin(); it != devices.end();) {
          const Json& d = it.value();
          // A same-named volume of another pool is another volume.
          if (d.is_object() && text_member(d, "type") == "disk" && text_member(d, "source") == volume &&
              text_member(d, "pool") == pool) {
            it = devices.erase(it);
          } else {
            ++it;
          }
        }
      });
}

std::vector<std::string> instances_using(const std::vector<std::string>& used_by) {
  constexpr std::string_view prefix = "/1.0/instances/";
  std::vector<std::string> out;
  for (const std::string_view u : used_by) {
    if (!u.starts_with(prefix)) continue;
    const std::string_view rest = u.substr(prefix.size());
    const std::string_view name = rest.substr(0, rest.find_first_of("/?"));
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

}  // namespace kyv_apps::volume_backup::incus
