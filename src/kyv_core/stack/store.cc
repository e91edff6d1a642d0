#include "kyv_core/stack/store.h"

#include "kyv_core/process.h"

namespace kyv_core::stack {

using process::env;

std::filesystem::path Store::default_dir() {
  if (auto state = env("XDG_STATE_HOME")) return std::filesystem::path(*state) / "kyv";
  if (auto home = env("HOME")) {
    return std::filesystem::path(*home) / ".local/state" / "kyv";
  }
  return "/var/lib/kyv";
}

}  // namespace kyv_core::stack
