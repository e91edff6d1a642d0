// Request facts the accounts API and the tool endpoint share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kyv_server/server/http.h"

namespace kyv_server::auth::http {

// None for the unix socket; behind a loopback proxy the first
// cf-connecting-ip when it is an address; else the peer's address.
std::optional<std::string> client_ip(const server::http::Request& req);

// The value of the first cookie of exactly that name over every Cookie
// header, trimmed of white space and then of double quotes; an empty value
// counts as absent and hides any later one.
std::optional<std::string> cookie(const server::http::Request& req, std::string_view name);

}  // namespace kyv_server::auth::http
