#include "kyv_core/plan/owner.h"

#include <fmt/format.h>

#include <algorithm>

#include "kyv_core/error.h"
#include "kyv_core/owner.h"

namespace kyv_core::plan {

nlohmann::ordered_json OwnerFixup::serialize() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["device"] = device;
  j["path"] = path;
  if (owner) j["owner"] = *owner;
  if (mode) j["mode"] = *mode;
  if (new_volume) j["new_volume"] = nlohmann::ordered_json::array({new_volume->first, new_volume->second});
  return j;
}

}  // namespace kyv_core::plan

namespace kyv_core::plan::owner {

ForMount for_mount(std::string_view name, const spec::SandboxSpec& sandbox, const spec::mount::VolumeSpec& mount,
                   const spec::NamedVolumeSpec* named, const HostFacts& facts, const MountContext& where) {
  std::optional<std::string> mode;
  if (mount.mode) {
    auto parsed = ::kyv_core::owner::parse_mode(*mount.mode);
    if (!parsed) throw error::Error::invalid(fmt::format("{}: {}: {}", name, mount.target, parsed.error()));
    mode = fmt::format("{:04o}", *parsed);
  }

  Props keys;
  const std::optional<std::string>& id_source = mount.owner ? mount.owner : sandbox.user;
  if (id_source) {
    if (auto ids = ::kyv_core::owner::numeric_ids(*id_source)) {
      keys["initial.uid"] = std::to_string(ids->first);
      keys["initial.gid"] = std::to_string(ids->second);
    }
  }
  if (mode) keys["initial.mode"] = *mode;
  if (!facts.storage_initial_owner) keys.clear();

  ForMount out;
  auto fixup = [&](std::optional<std::string> owner, std::optional<std::string> m, std::optional<VolumeKey> fresh) {
    out.fixups.push_back(OwnerFixup{where.device, where.path, std::move(owner), std::move(m), std::move(fresh)});
  };
  if (mount.owner) {
    fixup(mount.owner, mode, std::nullopt);
  } else {
    if (sandbox.user && !keys.contains("initial.uid"))
      fixup(sandbox.user, std::nullopt, VolumeKey{where.pool, where.volume});
    if (mode) fixup(std::nullopt, mode, std::nullopt);
  }

  if (named) out.config = named->config;
  for (auto& [k, v] : keys) out.config.try_emplace(k, v);
  return out;
}

std::vector<Action> actions(const std::vector<OwnerFixup>& owners,
                            const std::function<bool(std::string_view device)>& attached,
                            const std::vector<VolumeKey>& missing) {
  std::vector<Action> out;
  for (const auto& f : owners) {
    if (!attached(f.device)) continue;
    if (f.new_volume && std::find(missing.begin(), missing.end(), *f.new_volume) == missing.end()) continue;
    out.emplace_back(FixOwner{f.path, f.owner, f.mode, f.new_volume.has_value()});
  }
  return out;
}

std::string describe(const FixOwner& a) {
  std::string line;
  if (!a.owner)
    line = fmt::format("~ chmod {} {}", a.mode ? *a.mode : std::string("-"), a.path);
  else if (!a.mode)
    line = fmt::format("~ chown {} {}", *a.owner, a.path);
  else
    line = fmt::format("~ chown {} {}, chmod {}", *a.owner, a.path, *a.mode);
  if (a.fresh_only) line += " (new volume the image did not seed)";
  return line;
}

}  // namespace kyv_core::plan::owner
