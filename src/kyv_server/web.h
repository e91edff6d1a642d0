// The web interface carried inside the executable: its build output as a
// table of (path, bytes) sorted by path, served on the TCP listeners with
// content types, caching and security headers. API paths are never
// answered here; unknown paths without a file name get the shell, so the
// application's own routes load.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "kyv_server/server.h"
#include "kyv_server/server/http.h"

namespace kyv_server::web {

struct Asset {
  std::string_view path;
  std::string_view bytes;
};

// The table built into this executable (generated at build time).
std::span<const Asset> builtin_assets();

bool is_api_path(std::string_view path);

// An asset, the shell, a 404 or 405; none for an API path.
std::optional<server::http::Response> serve(std::span<const Asset> table, const server::http::Request& req);

// serve over the built-in table, as a route table.
server::Route routes();

}  // namespace kyv_server::web
