// One readiness check of a sandbox.
#pragma once

#include <string>
#include <vector>

namespace kyv_core::spec {

struct ReadyCheck {
  enum class Kind { Running, Agent, DefaultRoute, UserExists, PathWritable, Command };
  Kind kind = Kind::Running;
  std::string arg;                // the user of UserExists, the path of PathWritable
  std::vector<std::string> argv;  // the arguments of Command

  bool operator==(const ReadyCheck&) const = default;
};

}  // namespace kyv_core::spec
