// What callers see of a running stack: plain records copied out of the
// controller, each with a JSON writer. The writers build JSON objects,
// whose keys come out in ascending byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/stack/secrets.h"

namespace kyv_core::stack::controller {

// One replica.
struct InstanceStatus {
  std::string name;
  std::uint32_t slot = 0;
  std::string rev;
  std::string status;
  std::string health = "none";  // "healthy", "unhealthy", "starting" or "none"
  std::optional<std::string> ip;
  bool in_rotation = false;
  std::uint32_t restarts = 0;
  std::string last_probe;  // omitted when empty
  std::optional<float> cpu_pct;
  std::vector<float> cpu_history;
  std::optional<std::uint64_t> mem_bytes;
  std::optional<std::uint64_t> disk_bytes;
  std::vector<secrets::StaleSecret> stale_secrets;  // omitted when empty

  nlohmann::json to_json() const;
  bool operator==(const InstanceStatus&) const = default;
};

// One slot of a rollout in progress.
struct SlotRollout {
  std::uint32_t slot = 0;
  std::optional<std::string> old;
  std::optional<std::string> old_rev;
  std::string old_state = "none";
  std::optional<std::string> new_;  // "new"
  std::string new_state = "waiting";

  nlohmann::json to_json() const;
  bool operator==(const SlotRollout&) const = default;
};

struct RolloutStatus {
  std::string to_rev;
  std::string order;
  std::uint64_t parallelism = 1;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t started_at = 0;
  std::vector<SlotRollout> slots;

  nlohmann::json to_json() const;
  bool operator==(const RolloutStatus&) const = default;
};

// One published port of a service.
struct PortStatus {
  std::string listen;
  std::uint16_t target = 0;
  std::vector<std::string> backends;
  std::optional<std::string> error;  // omitted when absent
  std::uint64_t accepted = 0;
  std::uint64_t active = 0;
  std::vector<float> rate_history;

  nlohmann::json to_json() const;
  bool operator==(const PortStatus&) const = default;
};

// One service as its worker last published it.
struct ServiceStatus {
  std::string service;
  std::string image;
  std::string rev;
  std::uint32_t replicas = 0;  // wanted
  std::uint32_t running = 0;
  std::uint32_t healthy = 0;  // in rotation
  std::string state = "starting";
  std::optional<std::string> message;  // omitted when absent
  std::vector<InstanceStatus> instances;
  std::vector<PortStatus> ports;
  std::optional<RolloutStatus> rollout;  // omitted when absent
  std::uint64_t checked_at = 0;
  std::vector<nlohmann::json> domains;                // omitted when empty
  std::optional<nlohmann::json> last_failed_attempt;  // omitted when absent

  nlohmann::json to_json() const;
  bool operator==(const ServiceStatus&) const = default;
};

// One deployed stack.
struct StackStatus {
  std::string name;
  std::string org;
  std::uint64_t deployed_at = 0;
  std::string deployed_by;
  bool has_previous = false;
  bool converged = false;
  std::vector<ServiceStatus> services;

  nlohmann::json to_json() const;
  bool operator==(const StackStatus&) const = default;
};

}  // namespace kyv_core::stack::controller
