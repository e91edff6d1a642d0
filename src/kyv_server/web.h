// The web interface carried inside the executable: its build output as a
// table of (path, bytes) sorted by path, served on the TCP listeners with
// content types, caching and security headers. A file the build compressed
// also carries its gzip and brotli forms, sent to a client whose
// Accept-Encoding takes them. API paths are never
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
  // Empty when the build made no such form (it would not be smaller).
  std::string_view gzip = {};
  std::string_view brotli = {};
};

// The content coding to answer with ("br", "gzip" or "" for none) from an
// Accept-Encoding value, given the forms there are: brotli before gzip,
// an explicit q=0 refuses a coding, "*" stands for any coding not named.
std::string_view pick_encoding(std::optional<std::string_view> accept, bool has_gzip, bool has_brotli);

// The table built into this executable (generated at build time).
std::span<const Asset> builtin_assets();

bool is_api_path(std::string_view path);

// An asset, the shell, a 404 or 405; none for an API path.
std::optional<server::http::Response> serve(std::span<const Asset> table, const server::http::Request& req);

// serve over the built-in table, as a route table.
server::Route routes();

}  // namespace kyv_server::web
