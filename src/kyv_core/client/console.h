// The console log cache: incusd's console output per instance, kept in
// SQLite so several readers and processes share it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kyv_core::client::console {

// Deletes the instance's cached output. Never fails.
void forget(std::string_view project, std::string_view instance);

}  // namespace kyv_core::client::console
