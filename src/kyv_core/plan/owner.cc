#include "kyv_core/plan/owner.h"

#include <fmt/format.h>

#include "kyv_core/error.h"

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

ForMount for_mount(std::string_view, const spec::SandboxSpec&, const spec::mount::VolumeSpec&,
                   const spec::NamedVolumeSpec*, const HostFacts&, const MountContext&) {
  throw error::Error::invalid("not yet");
}

std::vector<Action> actions(const std::vector<OwnerFixup>&, const std::function<bool(std::string_view)>&,
                            const std::vector<VolumeKey>&) {
  throw error::Error::invalid("not yet");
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
