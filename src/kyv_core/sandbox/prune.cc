/*
 * Finds instances whose label holds an absolute host path that no longer exists, and force-deletes
 * them unless it is a dry run. A single listing supplies the names and labels, and the matches are
 * sorted before anything is deleted. Each path is examined only when its instance's turn comes, so
 * a directory that reappears during a long run still spares its sandbox.
 */
#include "kyv_core/sandbox/prune.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/sandbox/ops.h"
#include "kyv_core/text.h"

namespace kyv_core::sandbox {

namespace {

using Json = client::Json;

struct Listed {
  std::string name;
  std::string status;
  std::optional<std::string> label;
};

std::string string_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A label is a "user." key of the configuration other than the system's
// own "user.kyv." keys.
std::optional<std::string> label_of(const Json& obj, std::string_view key) {
  // The key comes without its "user." prefix: "project" reads "user.project", while "kyv.x" would
  // read the system's "user.kyv.x" and matches nothing.
  if (key.starts_with("kyv.")) return std::nullopt;
  auto config = obj.find("config");
  if (config == obj.end() || !config->is_object()) return std::nullopt;
  auto it = config->find("user." + std::string(key));
  if (it == config->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

nlohmann::ordered_json PruneItem::serialize() const {
  nlohmann::ordered_json out;
  out["name"] = name;
  out["path"] = path;
  out["deleted"] = deleted;
  return out;
}

bool path_is_gone(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return false;
  // ENOTDIR means that a parent of the path is now something other than a directory, so nothing
  // can exist below it.
  return errno == ENOENT || errno == ENOTDIR;
}

std::vector<PruneItem> prune_missing_path(const client::Client& client, std::string_view label, bool dry_run,
                                          const Progress& progress, clock::Clock& clk) {
  // The label text is a filter: KEY, or KEY=VALUE for one value only.
  std::size_t eq = label.find('=');
  // Splits at the first '=' only: "dir=/a=b" gives the key "dir" and the value "/a=b". Without
  // one, `eq` is npos and substr takes the whole label.
  std::string_view key = label.substr(0, eq);
  std::optional<std::string_view> value;
  if (eq != std::string_view::npos) value = label.substr(eq + 1);

  Json listing = client.get("/1.0/instances?recursion=1");
  std::vector<Listed> listed;
  if (listing.is_array()) {
    for (const auto& obj : listing) {
      if (!obj.is_object()) continue;
      auto l = label_of(obj, key);
      if (!l || (value && *l != *value)) continue;
      listed.push_back({string_member(obj, "name"), string_member(obj, "status"), l});
    }
  }
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });

  std::vector<PruneItem> items;
  for (const auto& s : listed) {
    const std::string& path = *s.label;
    // A relative path is skipped because stat would resolve it against this process's working
    // directory, which has nothing to do with the sandbox.
    if (path.empty() || path[0] != '/' || !path_is_gone(path)) continue;
    if (dry_run) {
      progress(fmt::format("would delete {}  ({}={} is gone)", s.name, label, path));
    } else {
      progress(fmt::format("deleting {}  ({}={} is gone)", s.name, label, path));
      // The result is ignored: an instance that vanished since the listing is reported as deleted
      // too.
      force_delete(client, s.name, clk);
    }
    items.push_back({s.name, path, !dry_run});
  }
  return items;
}

}  // namespace kyv_core::sandbox
