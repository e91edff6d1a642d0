// The relay behind `kyv ssh-proxy`: OpenSSH's bytes from the input into
// binary websocket messages, the daemon's binary messages to the output,
// until one side ends.
#pragma once

#include "kyv_core/client/websocket.h"

namespace kyv_server::server::ssh {

// Success on the daemon's close or "exit", the connection's close or the
// end of the input; throws kyv_core::error::Error otherwise (the daemon's
// "error" notice as Remote "ssh").
void pump(kyv_core::client::websocket::WebSocket& ws, int input_fd, int output_fd);

}  // namespace kyv_server::server::ssh
