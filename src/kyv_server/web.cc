#include "kyv_server/web.h"

#include <algorithm>

namespace kyv_server::web {

namespace {

using server::http::Response;

constexpr std::pair<const char*, const char*> kSecurity[] = {
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src "
     "'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "same-origin"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=()"},
};

Response secured(Response r) {
  for (const auto& [k, v] : kSecurity) r.add_header(k, v);
  return r;
}

bool under(std::string_view p, std::string_view x) {
  return p == x || (p.starts_with(x) && p.size() > x.size() && p[x.size()] == '/');
}

std::string_view content_type(std::string_view path) {
  std::size_t dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"json", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
  };
  if (dot != std::string_view::npos) {
    for (const auto& [e, t] : kTypes) {
      if (e == ext) return t;
    }
  }
  return "application/octet-stream";
}

std::string_view cache_control(std::string_view path) {
  if (path == "/index.html") return "no-store";
  if (path.starts_with("/assets/")) return "public, max-age=31536000, immutable";
  return "public, max-age=3600";
}

const Asset* find(std::span<const Asset> table, std::string_view path) {
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  return it != table.end() && it->path == path ? &*it : nullptr;
}

Response answer(const Asset& a, bool head) {
  Response r;
  r.status = 200;
  r.add_header("Content-Type", std::string(content_type(a.path)));
  r.add_header("Cache-Control", std::string(cache_control(a.path)));
  if (!head) r.body.assign(a.bytes);
  return secured(std::move(r));
}

}  // namespace

bool is_api_path(std::string_view path) {
  if (under(path, "/api") || under(path, "/mcp") || under(path, "/healthz")) return true;
  if (path.starts_with("/orgs/")) {
    std::string_view rest = path.substr(6);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    // What follows the org, read as if it began with "/".
    std::string_view tail = rest.substr(slash + 1);
    auto tail_under = [&](std::string_view x) { return tail == x || (tail.starts_with(x) && tail.size() > x.size() && tail[x.size()] == '/'); };
    return tail_under("mcp") || tail_under("api");
  }
  return false;
}

std::optional<Response> serve(std::span<const Asset> table, const server::http::Request& req) {
  if (is_api_path(req.path)) return std::nullopt;
  const bool head = req.method == "HEAD";
  if (req.method != "GET" && !head) {
    return secured(Response::text(405, "method not allowed")).header("Allow", "GET, HEAD");
  }
  const std::string_view path = req.path == "/" ? std::string_view("/index.html") : std::string_view(req.path);
  if (const Asset* a = find(table, path)) return answer(*a, head);
  std::string_view last = path.substr(path.rfind('/') + 1);
  if (path.starts_with("/assets/") || last.find('.') != std::string_view::npos) {
    return secured(Response::text(404, "not found"));
  }
  if (const Asset* shell = find(table, "/index.html")) return answer(*shell, head);
  return std::nullopt;
}

server::Route routes() {
  return std::make_shared<const std::function<std::optional<Response>(const server::http::Request&)>>(
      [](const server::http::Request& req) { return serve(builtin_assets(), req); });
}

}  // namespace kyv_server::web
