// The `deploy` block of a sandbox record: replicas, rollout and rollback
// settings, restart policy, resource limits and instance labels. Every
// record keeps what the document says; users apply the defaults.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "kyv_core/spec/restart.h"

namespace kyv_core::spec {

// What a rollout does when a batch fails.
enum class FailureAction { Pause, Rollback, Continue };

// Whether an old replica stops before or after its replacement starts.
enum class UpdateOrder { StopFirst, StartFirst };

struct UpdateConfig {
  std::optional<std::uint32_t> parallelism;
  std::optional<std::string> delay;  // a duration text, not checked here
  std::optional<FailureAction> failure_action;
  std::optional<std::string> monitor;  // a duration text, not checked here
  std::optional<UpdateOrder> order;

  bool operator==(const UpdateConfig&) const = default;
};

struct ResourceLimits {
  std::optional<std::string> cpus;
  std::optional<std::string> memory;

  bool operator==(const ResourceLimits&) const = default;
};

struct Resources {
  std::optional<ResourceLimits> limits;

  bool operator==(const Resources&) const = default;
};

struct Deploy {
  std::optional<std::string> mode;
  std::optional<std::uint32_t> replicas;
  std::optional<UpdateConfig> update_config;
  std::optional<UpdateConfig> rollback_config;
  std::optional<RestartPolicy> restart_policy;
  std::optional<Resources> resources;
  std::map<std::string, std::string> labels;

  bool operator==(const Deploy&) const = default;
};

}  // namespace kyv_core::spec
