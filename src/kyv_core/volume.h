// incusd's custom storage volumes: the named filesystem volumes sandboxes
// mount. Stateless; every call goes to incusd in the client's project.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kyv_core::client {
struct Client;
}

namespace kyv_core::volume {

struct VolumeInfo {
  std::string name;
  std::string pool;  // always the pool asked about
  std::string content_type;
  std::map<std::string, std::string> config;
  std::vector<std::string> used_by;

  // From incusd's record of one volume; a record of another shape gives
  // empty fields. Never fails.
  static VolumeInfo from_api(std::string_view pool, const nlohmann::json& record);

  bool operator==(const VolumeInfo&) const = default;
};

// The five keys, in declared order (ordered_json) or sorted (json).
void to_json(nlohmann::ordered_json& j, const VolumeInfo& v);
void to_json(nlohmann::json& j, const VolumeInfo& v);

// "/1.0/storage-pools/{pool}/volumes/custom/{name}", both percent-encoded.
std::string vol_path(std::string_view pool, std::string_view name);

// Nothing when the volume does not exist.
std::optional<VolumeInfo> get(const client::Client& client, std::string_view pool,
                              std::string_view name);

// The pool's custom volumes, sorted by name.
std::vector<VolumeInfo> list(const client::Client& client, std::string_view pool);

// Creates the volume when missing (with a 10GiB default size in
// disk-limited projects). True when this call created it.
bool ensure(const client::Client& client, std::string_view pool, std::string_view name,
            const std::map<std::string, std::string>& config);

// Deletes a volume that nothing uses; refuses a missing or used one.
void remove(const client::Client& client, std::string_view pool, std::string_view name);

}  // namespace kyv_core::volume
