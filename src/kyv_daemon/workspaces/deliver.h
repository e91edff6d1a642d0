// Credential delivery into a running workspace: the token, the listed
// secrets and the login profile, written through incusd's file API. The
// secrets directory and every directory under it belong to root with the
// workspace user's group (0750), so the user reads its files but can never
// swap an entry for a link the next delivery would follow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "kyv_core/error.h"

namespace kyv_daemon::daemon::workspaces::secrets {

struct Delivered {
  std::uint64_t version = 0;
};
struct NotRunning {};
using Pushed = std::variant<Delivered, NotRunning, kyv_core::error::Error>;

// The sentence a caller reports for one push.
std::string outcome(std::string_view secret, const Pushed& result);

}  // namespace kyv_daemon::daemon::workspaces::secrets
