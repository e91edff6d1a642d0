// SFTP for an instance: an upgraded connection bridged to the guest's own
// sftp-server, run as root inside the guest.
#pragma once

#include "guest/guest.h"
#include "kyv_core/fd.h"

namespace incusd_sim::guest {

// Where Debian's openssh-sftp-server installs the server (under the shared /usr).
inline constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

// Starts sftp-server in the guest; throws when it cannot be started.
Process start_sftp_server(const Guest& guest);

// Moves bytes between the connection and the server until either side
// ends; then the server is ended. Blocks.
void bridge_sftp(Process server, kyv_core::fd::UniqueFd conn);

}  // namespace incusd_sim::guest
