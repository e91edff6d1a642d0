// The wanted state of one instance, resolved from a sandbox record: every
// refusal of a record as a whole is made here, in a fixed order, before
// anything is sent to incusd.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/clock.h"
#include "kyv_core/plan/action.h"
#include "kyv_core/plan/host_facts.h"
#include "kyv_core/plan/image.h"
#include "kyv_core/plan/owner.h"
#include "kyv_core/spec/exec_defaults.h"
#include "kyv_core/spec/instance_type.h"
#include "kyv_core/spec/mount.h"
#include "kyv_core/spec/ready_check.h"
#include "kyv_core/spec/sandbox.h"

namespace kyv_core::client {
struct Client;
}

namespace kyv_core::egress::plumb {
struct Plumbing;
}

namespace kyv_core::plan {

struct DesiredDevice {
  Props props;
  // For a published port: how many listen ports above the wanted one may be
  // tried when it is taken.
  std::optional<std::uint16_t> search;

  bool operator==(const DesiredDevice&) const = default;
  // {"props"[, "search"]}
  nlohmann::ordered_json serialize() const;
};

struct EnsureVolume {
  std::string pool;
  std::string name;
  Props config;           // applied only when the volume is created
  bool external = false;  // must exist already; never created

  bool operator==(const EnsureVolume&) const = default;
  // {"pool", "name", "config", "external"}
  nlohmann::ordered_json serialize() const;
};

// The id-map modes planning tells apart (others are the spec's own modes).
inline constexpr std::uint8_t kIdmapAuto = 0;
inline constexpr std::uint8_t kIdmapNone = 1;
inline constexpr std::uint8_t kIdmapAlways = 2;
inline constexpr std::uint8_t kIdmapUnset = 255;  // no mode given, or raw text

// Run before the first start of an instance the apply step has just created.
using CreateHook = std::function<void(const client::Client& client, const std::string& instance)>;

struct Desired {
  std::string name;
  spec::InstanceType instance_type = spec::InstanceType::Container;
  ImageSource image;
  std::string pool;
  std::vector<std::string> profiles;
  Props config;  // real values, secrets included once a caller adds them
  // Keys written only in the creation request (an existing instance is
  // never converged to them): whose object the new instance is.
  Props create_config;
  std::map<std::string, DesiredDevice> devices;
  std::vector<EnsureVolume> volumes;
  std::vector<OwnerFixup> owners;
  std::vector<spec::ReadyCheck> ready;
  spec::ExecDefaults exec;
  std::shared_ptr<const egress::plumb::Plumbing> egress;  // present exactly with an egress field
  clock::Duration ready_timeout{0};
  std::set<std::string> secret_config_keys;  // "environment.NAME" keys holding secrets
  std::uint8_t idmap_mode = kIdmapUnset;
  std::shared_ptr<const CreateHook> hook;  // resolution leaves it empty

  bool is_oci() const { return image.protocol && *image.protocol == "oci"; }

  // {"name", "instance_type", "image", "pool", "profiles", "config",
  //  "devices", "volumes", "owners", "ready", "exec"}; secret values masked.
  nlohmann::ordered_json serialize() const;
};

// What the egress part adds to a sandbox with an egress field.
struct EgressContribution {
  std::shared_ptr<const egress::plumb::Plumbing> plumbing;
  Props nic;     // inserted as device "eth0"
  Props config;  // merged over the configuration
};

// The egress part's planning hook: (egress field, incus project, instance
// name). Throws the egress part's error.
using EgressContribute = std::function<EgressContribution(const egress::policy::EgressSpec& egress,
                                                          std::string_view project, std::string_view name)>;

// The process-wide hook used by `resolve` without one; the egress part sets
// it at start. Until then a record with an egress field is refused rather
// than given open network.
void set_egress_contribute(EgressContribute contribute);
EgressContribute egress_contribute();

// The wanted state, or the first refusal (Invalid with its exact message,
// or the error of the part that failed). Reads the file system and HOME only
// for bind sources; keeps nothing.
Desired resolve(const spec::SandboxSpec& spec, const std::map<std::string, spec::NamedVolumeSpec>& named_volumes,
                const HostFacts& facts, const std::filesystem::path& base_dir);
// The same with an explicit egress hook.
Desired resolve(const spec::SandboxSpec& spec, const std::map<std::string, spec::NamedVolumeSpec>& named_volumes,
                const HostFacts& facts, const std::filesystem::path& base_dir, const EgressContribute& contribute);

}  // namespace kyv_core::plan
