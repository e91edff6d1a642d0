// How a service is restarted: the sandbox record's `restart` word, and the
// restart policy of a deploy block with its condition.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kyv_core::spec {

// docker compose's `restart:` words.
enum class RestartMode { No, Always, OnFailure, UnlessStopped };

enum class RestartCondition { None, OnFailure, Any };

// When the daemon restarts a failed instance; every field as written, no
// defaults filled in.
struct RestartPolicy {
  std::optional<RestartCondition> condition;
  std::optional<std::string> delay;  // a duration text, not checked here
  std::optional<std::uint32_t> max_attempts;
  std::optional<std::string> window;  // a duration text, not checked here

  bool operator==(const RestartPolicy&) const = default;
};

}  // namespace kyv_core::spec
