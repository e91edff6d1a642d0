#include "kyv_core/stack/store.h"

#include <cstdlib>

namespace kyv_core::stack {

namespace {

const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

}  // namespace

std::filesystem::path Store::default_dir() {
  if (const char* state = env_nonempty("XDG_STATE_HOME"))
    return std::filesystem::path(state) / "kyv";
  if (const char* home = env_nonempty("HOME")) {
    return std::filesystem::path(home) / ".local/state" / "kyv";
  }
  return "/var/lib/kyv";
}

}  // namespace kyv_core::stack
