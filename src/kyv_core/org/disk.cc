#include "kyv_core/org/disk.h"

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/error.h"

namespace kyv_core::org::disk {

bool disk_limited(const client::Client& client) {
  const std::string project = client.project_or_default();
  // Project records live outside every project, so ask from "default".
  const client::Client global = client.in_project("default");
  try {
    const auto record = global.get(fmt::format("/1.0/projects/{}", client::encode_query(project)));
    if (!record.is_object()) return false;
    const auto config = record.find("config");
    if (config == record.end() || !config->is_object()) return false;
    const auto limit = config->find("limits.disk");
    return limit != config->end() && limit->is_string();
  } catch (const error::Error&) {
    // The question only decides a default size; an unreadable project is
    // simply not limited.
    return false;
  }
}

nlohmann::json sized_root(const client::Client& client, nlohmann::json body) {
  auto devices = body.find("devices");
  if (devices == body.end() || !devices->is_object()) return body;
  auto root = devices->find("root");
  if (root == devices->end() || !root->is_object() || root->contains("size")) return body;
  if (disk_limited(client)) (*root)["size"] = "10GiB";
  return body;
}

}  // namespace kyv_core::org::disk
