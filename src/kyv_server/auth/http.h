// Request facts the accounts API and the tool endpoint share.
#pragma once

#include <optional>
#include <string>

#include "kyv_server/server/http.h"

namespace kyv_server::auth::http {

// None for the unix socket; behind a loopback proxy the first
// cf-connecting-ip when it is an address; else the peer's address.
std::optional<std::string> client_ip(const server::http::Request& req);

}  // namespace kyv_server::auth::http
