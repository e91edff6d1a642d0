// What one operation knows of incusd and of the host, read once by
// kyv_core::sandbox::host_facts and then only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/idmap.h"
#include "kyv_core/org.h"

namespace kyv_core::plan {

// Host paths beginning with `from` are seen by incusd under `to`.
struct PathMap {
  std::string from;
  std::string to;
  bool operator==(const PathMap&) const = default;
};

struct HostFacts {
  idmap::SubIds sub_ids;
  std::vector<std::string> pools;  // incusd's order
  std::string project = "default";
  std::optional<PathMap> path_map;
  std::optional<std::string> server_version;
  std::optional<std::string> shared_root;  // left empty by host_facts
  std::optional<org::OrgId> org;
  std::optional<std::string> registry;  // the local registry's address
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  bool disk_initial_copy = false;
  bool storage_initial_owner = false;

  // The pool to use: the wanted one (checked against `pools` when there are
  // any), or for none, "" or "auto": incus-zfs, else default, else the
  // first. Invalid when there is none or the wanted one is unknown.
  std::string pick_pool(const std::optional<std::string>& wanted) const;

  // KYV_HOST_PATH_MAP (FROM=TO) when set, else HOME mapped to the path in
  // /etc/workspace/guest-home; never fails.
  static std::optional<PathMap> detect_path_map();
  // The same with the workspace file named (tests).
  static std::optional<PathMap> detect_path_map_from(const std::string& guest_home_file);

  // The path as incusd sees it.
  std::string translate(std::string_view path) const;
};

}  // namespace kyv_core::plan
