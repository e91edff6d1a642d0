// The endpoint's one error answer outside MCP: {"error", "message",
// "data"} with the status chosen by the error's code.
#pragma once

#include <cstdint>
#include <string_view>

#include "kyv_core/error.h"
#include "kyv_server/server/http.h"

namespace kyv_server::server::mcp {

std::uint16_t status_of(std::string_view code);
http::Response error_response(const kyv_core::error::Error& e);
http::Response rest_error(std::uint16_t status, std::string_view code, std::string_view message);

}  // namespace kyv_server::server::mcp
