// What id-map planning knows of the host: root's subordinate id ranges and
// whether bind mounts are owned by the caller.
#pragma once

#include <string>

namespace kyv_core::idmap {

struct SubIds {
  std::string subuid;              // the whole of /etc/subuid, empty when unreadable
  std::string subgid;              // the whole of /etc/subgid, empty when unreadable
  bool bind_caller_owned = false;  // KYV_BIND_CALLER_OWNED=1

  bool operator==(const SubIds&) const = default;

  // /etc/subuid, /etc/subgid and the environment; never fails.
  static SubIds read_host();
  // The same from other files (an unreadable or non-UTF-8 file is empty).
  static SubIds read_files(const std::string& subuid_path, const std::string& subgid_path);
};

}  // namespace kyv_core::idmap
