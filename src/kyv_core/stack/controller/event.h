// One entry of the controller's event log, shared by everything that
// reports what happened to a stack (workers, tools, the history recorder).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kyv_core::stack::controller {

struct Event {
  std::uint64_t seq = 0;
  std::uint64_t at = 0;  // milliseconds since the epoch
  std::string level;     // "info", "warn" or "error"
  std::string stack;
  std::string service;  // empty for a whole stack
  std::optional<std::string> instance;
  std::string message;
  std::optional<std::string> kind;

  // Keys in declared order; `service`, `instance` and `kind` only when set.
  nlohmann::ordered_json to_json() const;
  // Invalid when a key is missing or of the wrong type.
  static Event from_json(const nlohmann::json& j);
  bool operator==(const Event&) const = default;
};

}  // namespace kyv_core::stack::controller
