// The secrets a compose document's services use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/stack/def.h"

namespace kyv_core::spec {
struct ComposeFile;
namespace secret {
struct SecretDef;
}
}  // namespace kyv_core::spec

namespace kyv_core::secrets {
class Secrets;
}

namespace kyv_core::org {
class OrgId;
}

namespace kyv_core::stack::secrets {

// The names of the top-level secrets any service uses, through its
// `secrets` list or its environment's secret entries.
std::set<std::string> used_keys(const spec::ComposeFile& file);

// The values of the declarations the store provides, by key: an external
// secret's entry (its `name`, else the key), an inline `age` value opened
// with the store's key, a driver's entry; file and environment sources are
// left out. A declaration that breaks its rules, or whose value cannot be
// had, is Invalid "secret {}: {}" (the key quoted).
std::map<std::string, std::string> resolve(const kyv_core::secrets::Secrets& store, const org::OrgId& org,
                                           const std::map<std::string, spec::secret::SecretDef>& declarations);

// "{stack}_{key}", the store entry of a secret the stack owns; Invalid
// "secret {} of stack {}: {}" when that is no secret name.
std::string owned_name(std::string_view stack, std::string_view key);

// A secret given no value whose stored owned value was bound again.
struct Reused {
  std::string key;
  std::uint64_t version = 0;
  std::uint64_t updated_at = 0;  // seconds since the epoch
  bool operator==(const Reused&) const = default;
};

// A replica that runs an older version of a secret than is bound now.
struct StaleSecret {
  std::string key;
  std::uint64_t running = 0;
  std::uint64_t current = 0;
  nlohmann::ordered_json to_json() const;
  bool operator==(const StaleSecret&) const = default;
};

// One secret change handled for one service.
struct Cycle {
  std::string stack;
  std::string service;
  std::string key;
  std::string secret;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  spec::secret::OnChange action = spec::secret::OnChange::Roll;
  std::optional<std::string> error;
  nlohmann::ordered_json to_json() const;
};

// One replica that received a new value.
struct Applied {
  std::string stack;
  std::string service;
  std::string instance;
  nlohmann::ordered_json to_json() const;
};

struct Bound {
  std::map<std::string, SecretBinding> bindings;
  std::vector<Reused> reused;
};

// Binds every secret key the services use to an org store entry. Every
// key is resolved (declaration, owned name, driver, value, version) before
// anything is written, so a refused deploy leaves the store as it was.
// Plan-only writes nothing and reports the versions a deploy would bind.
Bound bind_reporting(kyv_core::secrets::Secrets& store, const org::OrgId& org, std::string_view stack,
                     const spec::ComposeFile& file, const std::map<std::string, std::string>& given, bool plan_only,
                     bool reuse);

// The bound values of the keys, by key; Invalid "secret {} is not bound in
// this deployment; deploy the stack again" for a key without binding.
std::map<std::string, std::string> values(const kyv_core::secrets::Secrets& store, const org::OrgId& org,
                                          const std::map<std::string, SecretBinding>& bindings,
                                          const std::vector<std::string>& keys);

// The `user.kyv.secrets` label: compact JSON key -> version.
std::string versions_label(const std::map<std::string, std::uint64_t>& versions);
// Nothing for an absent label or any text that is not such an object.
std::optional<std::map<std::string, std::uint64_t>> parse_versions_label(const std::optional<std::string>& label);

// The warning for secrets an OCI service takes as plain environment
// variables, which incus keeps in instance config.
std::optional<std::string> env_exposure_warning(const spec::ComposeFile& file);

std::vector<StaleSecret> stale(const std::map<std::string, std::uint64_t>& running,
                               const std::map<std::string, std::uint64_t>& current);
// The stacks whose replicas a cycle restarted or rolled, each once, sorted.
std::vector<std::string> cycled_stacks(const std::vector<Cycle>& cycles);

}  // namespace kyv_core::stack::secrets
