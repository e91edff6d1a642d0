// One mount of a service: a bind mount of a host path or a named volume.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace kyv_core::spec::mount {

enum class MountType { Bind, Volume };

struct VolumeSpec {
  MountType type = MountType::Volume;
  std::string source;
  std::string target;
  bool read_only = false;
  bool external = false;
  bool nocopy = false;
  std::optional<std::string> pool;
  std::optional<std::string> owner;
  std::optional<std::string> mode;
  std::optional<std::string> device;
  std::map<std::string, std::string> options;

  bool operator==(const VolumeSpec&) const = default;
};

}  // namespace kyv_core::spec::mount
