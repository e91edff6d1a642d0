// Stack files of earlier releases kept secret values inline (base64 text
// under `secrets`). At start they move into the org store as secrets the
// stack owns, the file is rewritten with bindings, and running replicas
// are relabelled so the new form is not taken for a new revision.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/stack/def.h"

namespace kyv_core::secrets {
class Secrets;
}

namespace kyv_core::stack {
class Store;
}

namespace kyv_core::stack::migrate {

struct Migrated {
  std::string stack;               // qualified
  std::vector<std::string> moved;  // keys, in key order
  std::uint64_t relabelled = 0;
  std::string display() const;
};

// Per file in store order: nothing (no migration needed), what was done,
// or "cannot migrate {}: {}"; one "cannot list stacks: {}" when the files
// cannot be listed.
using Outcome = std::variant<std::monostate, Migrated, std::string>;
std::vector<Outcome> run(const Store& store, kyv_core::secrets::Secrets& secrets,
                         const std::optional<kyv_core::client::Client>& client);

// The text members of the definition's `secrets`, by key.
std::map<std::string, std::string> legacy_values(const nlohmann::json& def);

std::optional<Migrated> migrate_file(const Store& store, kyv_core::secrets::Secrets& secrets,
                                     const std::optional<kyv_core::client::Client>& client,
                                     const std::filesystem::path& file);

// The bindings as the `secrets` object of a definition file.
nlohmann::json bindings_json(const std::map<std::string, secrets::SecretBinding>& bindings);

}  // namespace kyv_core::stack::migrate
