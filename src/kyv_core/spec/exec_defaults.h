// What every command run in one sandbox inherits unless the caller says
// otherwise. Read from a JSON value (library mode's parameters) and written
// to one (the planner's desired state).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "kyv_core/record.h"

namespace kyv_core::spec {

struct ExecDefaults {
  std::optional<std::string> user;  // a name or a number
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  bool login = false;  // through the user's login shell

  bool operator==(const ExecDefaults&) const = default;
  static const record::Table<ExecDefaults>& table();
};

}  // namespace kyv_core::spec
