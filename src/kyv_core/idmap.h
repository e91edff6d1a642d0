// The `raw.idmap` of an instance, worked out from its id map setting and
// root's subordinate id ranges on the host.
//
// incus refuses a `raw.idmap` entry for a host id that root's subordinate
// range already contains and needs one for an id outside it, so a
// container's `auto` mapping is decided per id. A VM that shares host
// directories maps the caller's ids to the guest's service user instead,
// and only on an incus that translates the ids of such shares.
#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyv_core/spec/idmap.h"
#include "kyv_core/spec/mount.h"

namespace kyv_core::idmap {

// What planning knows of the host.
struct SubIds {
  std::string subuid;  // the whole of /etc/subuid, empty when unreadable
  std::string subgid;  // the whole of /etc/subgid, empty when unreadable
  bool bind_caller_owned = false;  // KYV_BIND_CALLER_OWNED=1

  bool operator==(const SubIds&) const = default;

  // /etc/subuid, /etc/subgid and the environment; never fails.
  static SubIds read_host();
  // The same from other files (an unreadable or non-UTF-8 file is empty).
  static SubIds read_files(const std::string& subuid_path, const std::string& subgid_path);
};

// (host id, guest id)
using Pair = std::pair<std::uint32_t, std::uint32_t>;

struct Plan {
  std::optional<spec::IdmapMode> mode;  // none for the raw form and when nothing applies
  std::optional<std::string> raw;       // the value for `raw.idmap`

  bool operator==(const Plan&) const = default;
};

// Whether a range of `owner` in a subordinate id file contains the id. A
// count of 1 is a delegation of that id, not a range.
bool in_subid_range(std::string_view text, std::string_view owner, std::uint32_t id);

// "both H G" when the pairs are equal, else "uid H G" and/or "gid H G" lines.
std::optional<std::string> render(std::optional<Pair> uid, std::optional<Pair> gid);

// The container rule for one setting.
std::optional<std::string> resolve(const spec::IdmapSpec& setting, const SubIds& host);

Plan plan_container(const std::optional<spec::IdmapSpec>& setting, const SubIds& host);

// The guest ids of a VM's service user (USER or USER:GROUP; root is 0, a
// name 1000, no user root).
Pair vm_service_ids(const std::optional<std::string>& user);

// incus 7.5 or later translates the ids of host directories shared into
// VMs.
bool incus_translates_vm_shares(const std::optional<std::string>& version);

// Whether a sandbox bind-mounts a host directory.
bool has_bind_mount(const std::vector<spec::mount::VolumeSpec>& volumes);

// The VM rule. Refuses (Invalid) a VM that shares host directories with ids
// translated on an incus not known to translate them; warns on `warn` for
// `idmap: none`.
Plan plan_vm(std::string_view name, const std::optional<spec::IdmapSpec>& setting,
             const std::optional<std::string>& user, bool bind_mounts, const std::optional<std::string>& version,
             std::uint32_t host_uid, std::uint32_t host_gid, std::ostream& warn = std::cerr);

// The same over a sandbox record's `idmap`, `user` and `volumes`.
template <class Sandbox>
Plan plan_vm(std::string_view name, const Sandbox& sandbox, const std::optional<std::string>& version,
             std::uint32_t host_uid, std::uint32_t host_gid, std::ostream& warn = std::cerr) {
  return plan_vm(name, sandbox.idmap, sandbox.user, has_bind_mount(sandbox.volumes), version, host_uid, host_gid,
                 warn);
}

}  // namespace kyv_core::idmap
