// What every command run in one sandbox inherits unless the caller says
// otherwise.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace kyv_core::spec {

struct ExecDefaults {
  std::optional<std::string> user;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  bool login = false;

  bool operator==(const ExecDefaults&) const = default;
};

}  // namespace kyv_core::spec
