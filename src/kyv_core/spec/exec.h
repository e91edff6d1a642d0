// The `exec:` block of a service: exec defaults with no docker equivalent.
#pragma once

#include <map>
#include <string>

#include "kyv_core/record.h"

namespace kyv_core::spec {

struct ExecSpec {
  // Only commands run through exec see it; never written into the instance.
  std::map<std::string, std::string> env;
  // Run argv through the user's login shell.
  bool login = false;

  bool operator==(const ExecSpec&) const = default;
  bool is_empty() const { return env.empty() && !login; }
  static const record::Table<ExecSpec>& table();
};

}  // namespace kyv_core::spec
