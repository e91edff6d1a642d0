// Where the system keeps its state.
#pragma once

#include <filesystem>

namespace kyv_core::stack {

class Store {
 public:
  // The state root: $XDG_STATE_HOME/kyv, else $HOME/.local/state/kyv, else
  // /var/lib/kyv (empty variables count as unset). Creates nothing.
  static std::filesystem::path default_dir();
};

}  // namespace kyv_core::stack
