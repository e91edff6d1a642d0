// The `deploy` block of a sandbox record: replicas, rollout and rollback
// settings, restart policy, resource limits and instance labels. Every
// record keeps what the document says and checks only the types of its
// fields; the users of the records apply the documented defaults.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "kyv_core/record.h"
#include "kyv_core/spec/restart.h"

namespace kyv_core::spec {

// What a rollout does when a batch fails.
enum class FailureAction { Pause, Rollback, Continue };
const record::WordList<FailureAction>& word_list(FailureAction);

// Whether an old replica stops before or after its replacement starts.
enum class UpdateOrder { StopFirst, StartFirst };
const record::WordList<UpdateOrder>& word_list(UpdateOrder);

// How replicas are replaced by another revision (`update_config`,
// `rollback_config`).
struct UpdateConfig {
  std::optional<std::uint32_t> parallelism;
  std::optional<std::string> delay;  // a duration text, not checked here
  std::optional<FailureAction> failure_action;
  std::optional<std::string> monitor;  // a duration text, not checked here
  std::optional<UpdateOrder> order;

  bool operator==(const UpdateConfig&) const = default;
  static const record::Table<UpdateConfig>& table();
};

// `deploy.resources.limits`: texts as written (a number as its digits).
struct ResourceLimits {
  std::optional<std::string> cpus;
  std::optional<std::string> memory;

  bool operator==(const ResourceLimits&) const = default;
  static const record::Table<ResourceLimits>& table();
};

struct Resources {
  std::optional<ResourceLimits> limits;

  bool operator==(const Resources&) const = default;
  static const record::Table<Resources>& table();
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
  static const record::Table<Deploy>& table();
};

}  // namespace kyv_core::spec
