#include "kyv_core/volume.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/org/disk.h"

namespace kyv_core::volume {

namespace {

std::string collection_path(std::string_view pool) {
  return fmt::format("/1.0/storage-pools/{}/volumes/custom", client::encode_query(pool));
}

std::string string_at(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  return (it != record.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

template <class J>
void fill(J& j, const VolumeInfo& v) {
  j = J::object();
  j["name"] = v.name;
  j["pool"] = v.pool;
  j["content_type"] = v.content_type;
  J config = J::object();
  for (const auto& [k, val] : v.config) config[k] = val;
  j["config"] = std::move(config);
  j["used_by"] = v.used_by;
}

}  // namespace

VolumeInfo VolumeInfo::from_api(std::string_view pool, const nlohmann::json& record) {
  VolumeInfo v;
  v.pool = pool;
  if (!record.is_object()) return v;
  v.name = string_at(record, "name");
  v.content_type = string_at(record, "content_type");
  if (const auto c = record.find("config"); c != record.end() && c->is_object()) {
    for (const auto& [k, val] : c->items()) {
      v.config[k] = val.is_string()
                        ? val.get<std::string>()
                        : val.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  if (const auto u = record.find("used_by"); u != record.end() && u->is_array()) {
    for (const auto& e : *u) {
      if (e.is_string()) v.used_by.push_back(e.get<std::string>());
    }
  }
  return v;
}

void to_json(nlohmann::ordered_json& j, const VolumeInfo& v) { fill(j, v); }
void to_json(nlohmann::json& j, const VolumeInfo& v) { fill(j, v); }

std::string vol_path(std::string_view pool, std::string_view name) {
  return fmt::format("{}/{}", collection_path(pool), client::encode_query(name));
}

std::optional<VolumeInfo> get(const client::Client& client, std::string_view pool,
                              std::string_view name) {
  try {
    return VolumeInfo::from_api(pool, client.get(vol_path(pool, name)));
  } catch (const error::Error& e) {
    if (e.is_not_found()) return std::nullopt;
    throw;
  }
}

std::vector<VolumeInfo> list(const client::Client& client, std::string_view pool) {
  const std::string path = collection_path(pool) + "?recursion=1";
  const auto answer = client.get(path);
  // An answer of another shape is not an empty pool: saying so could make a
  // caller believe every volume is gone.
  if (!answer.is_array()) {
    throw error::Error::protocol(
        fmt::format("GET {}: expected an array of volumes, got {}", path, answer.type_name()));
  }
  std::vector<VolumeInfo> out;
  out.reserve(answer.size());
  for (const auto& record : answer) out.push_back(VolumeInfo::from_api(pool, record));
  std::stable_sort(out.begin(), out.end(),
                   [](const VolumeInfo& a, const VolumeInfo& b) { return a.name < b.name; });
  return out;
}

bool ensure(const client::Client& client, std::string_view pool, std::string_view name,
            const std::map<std::string, std::string>& config) {
  if (get(client, pool, name)) return false;

  auto wanted = config;
  if (!wanted.contains("size") && org::disk::disk_limited(client)) wanted["size"] = "10GiB";
  nlohmann::json body = {
      {"name", name},
      {"type", "custom"},
      {"content_type", "filesystem"},
      {"config", wanted},
  };
  try {
    client.mutate("POST", collection_path(pool), &body, fmt::format("create volume {}", name),
                  client.op_timeout);
    return true;
  } catch (const error::Error&) {
    // Another process may have created it meanwhile; that is success too.
    if (get(client, pool, name)) return false;
    throw;
  }
}

void remove(const client::Client& client, std::string_view pool, std::string_view name) {
  const auto vol = get(client, pool, name);
  if (!vol) throw error::Error::not_found(fmt::format("volume {} in pool {}", name, pool));
  if (!vol->used_by.empty()) {
    throw error::Error::invalid(
        fmt::format("volume {} is in use by {}", name, fmt::join(vol->used_by, ", ")));
  }
  client.mutate("DELETE", vol_path(pool, name), nullptr, fmt::format("delete volume {}", name),
                client.op_timeout);
}

}  // namespace kyv_core::volume
