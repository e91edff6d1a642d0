// What a new definition does to each service of the running one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kyv_core::stack {
struct StackDef;
}

namespace kyv_core::stack::controller {

struct DeployChange {
  std::string service;
  std::string change;  // "create", "update", "scale", "unchanged" or "remove"
  std::string rev;     // under the new definition; empty for "remove"
  std::uint32_t replicas = 0;

  nlohmann::ordered_json to_json() const;
  bool operator==(const DeployChange&) const = default;
};

}  // namespace kyv_core::stack::controller

namespace kyv_core::stack::changes {

// The services of `next` in name order, then those only `current` has.
std::vector<controller::DeployChange> diff(const StackDef* current, const StackDef& next);

}  // namespace kyv_core::stack::changes
