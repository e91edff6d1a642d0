// The mounts of a service (a host path bind-mounted, or a named custom
// storage volume attached) and the document's named volumes.
//
// A mount is written by users as SOURCE:TARGET[:OPTIONS] or as the long
// mapping; reading always settles its type, and writing always gives the
// long mapping with the type spelled out, so a written mount reads back the
// same whatever its source looks like.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "kyv_core/record.h"

namespace kyv_core::spec::mount {

// What a mount's source is.
enum class MountType { Bind, Volume };
const record::WordList<MountType>& word_list(MountType);

// docker's `volume:` block of the long form.
struct VolumeOptions {
  bool nocopy = false;

  bool operator==(const VolumeOptions&) const = default;
  static const record::Table<VolumeOptions>& table();
};

// The long form as written; exists only on the way in.
struct VolumeMount {
  std::optional<MountType> type;  // settled from the source when absent
  std::string source;
  std::string target;
  bool read_only = false;
  bool external = false;
  std::optional<std::string> pool;
  std::optional<std::string> owner;
  std::optional<std::string> mode;
  std::optional<std::string> device;
  VolumeOptions volume;
  std::map<std::string, std::string> options;

  static const record::Table<VolumeMount>& table();
};

// One mount with its type settled. `owner` and `mode` are kept as written;
// what fits which type is judged when the sandbox is planned.
struct VolumeSpec {
  MountType type = MountType::Volume;
  std::string source;
  std::string target;
  bool read_only = false;
  bool external = false;
  std::optional<std::string> pool;
  std::optional<std::string> owner;
  std::optional<std::string> mode;
  std::optional<std::string> device;
  VolumeOptions volume;
  std::map<std::string, std::string> options;

  bool operator==(const VolumeSpec&) const = default;

  // The long form with its type settled: as given, else `bind` for a source
  // starting with '/', '.' or '~' and `volume` for any other.
  static VolumeSpec from(VolumeMount m);
  // The writer's declaration (always the long mapping).
  static const record::Table<VolumeSpec>& long_form();
};

}  // namespace kyv_core::spec::mount

namespace kyv_core::spec {

// One entry of the document's top-level `volumes`: only what the user
// wrote; the loader fills in `name`.
struct NamedVolumeSpec {
  std::optional<std::string> name;
  std::optional<std::string> pool;            // none or `auto`: the sandbox's own pool
  std::map<std::string, std::string> config;  // applied only when the volume is created
  bool external = false;

  bool operator==(const NamedVolumeSpec&) const = default;
  static const record::Table<NamedVolumeSpec>& table();
};

}  // namespace kyv_core::spec

namespace kyv_core::record {

// The short text, or the long mapping.
template <>
struct Codec<spec::mount::VolumeSpec> {
  static spec::mount::VolumeSpec read(const Node& n, Reader& r);
  static Node write(const spec::mount::VolumeSpec& v) { return spec::mount::VolumeSpec::long_form().write(v); }
  static Json schema(Schema& s);
};

}  // namespace kyv_core::record
