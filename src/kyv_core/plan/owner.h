// Owner and mode of the mount points of named volumes: the keys a volume is
// created with so its root starts as wanted, and the fix-ups made in the
// guest after the start.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyv_core/plan/action.h"
#include "kyv_core/plan/host_facts.h"
#include "kyv_core/spec/mount.h"
#include "kyv_core/spec/sandbox.h"

namespace kyv_core::plan {

// (pool, volume name)
using VolumeKey = std::pair<std::string, std::string>;

struct OwnerFixup {
  std::string device;                // the disk device mounting the volume
  std::string path;                  // the mount point in the guest
  std::optional<std::string> owner;  // as written: a name, uid or uid:gid
  std::optional<std::string> mode;   // four octal digits
  // Only when this volume is created by the same plan.
  std::optional<VolumeKey> new_volume;

  bool operator==(const OwnerFixup&) const = default;

  // {"device", "path"[, "owner"][, "mode"][, "new_volume": [pool, name]]}
  nlohmann::ordered_json serialize() const;
};

}  // namespace kyv_core::plan

namespace kyv_core::plan::owner {

// Where one volume mount lands.
struct MountContext {
  std::string device;
  std::string path;  // the mount point
  std::string pool;
  std::string volume;
};

struct ForMount {
  Props config;  // to create the volume with
  std::vector<OwnerFixup> fixups;
  bool operator==(const ForMount&) const = default;
};

// Invalid "NAME: TARGET: MESSAGE" for a mode that is not octal.
ForMount for_mount(std::string_view name, const spec::SandboxSpec& sandbox, const spec::mount::VolumeSpec& mount,
                   const spec::NamedVolumeSpec* named, const HostFacts& facts, const MountContext& where);

// The fix_owner steps of a plan, in the order of `owners`: those whose
// device `attached` accepts, and for a fresh-only one, whose volume is among
// `missing` (created by this plan).
std::vector<Action> actions(const std::vector<OwnerFixup>& owners,
                            const std::function<bool(std::string_view device)>& attached,
                            const std::vector<VolumeKey>& missing);

// The text line of a fix_owner step.
std::string describe(const FixOwner& action);

}  // namespace kyv_core::plan::owner
