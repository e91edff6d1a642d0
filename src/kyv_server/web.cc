#include "kyv_server/web.h"

#include <algorithm>
#include <string>

#include "kyv_core/text.h"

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

Response answer(const Asset& a, const server::http::Request& req) {
  Response r;
  r.status = 200;
  r.add_header("Content-Type", std::string(content_type(a.path)));
  r.add_header("Cache-Control", std::string(cache_control(a.path)));
  std::string_view body = a.bytes;
  if (!a.gzip.empty() || !a.brotli.empty()) {
    // Caches keep one copy per coding: the immutable assets stay cached.
    r.add_header("Vary", "Accept-Encoding");
    const std::string_view coding = pick_encoding(req.header("accept-encoding"), !a.gzip.empty(), !a.brotli.empty());
    if (coding == "br") body = a.brotli;
    if (coding == "gzip") body = a.gzip;
    if (!coding.empty()) r.add_header("Content-Encoding", std::string(coding));
  }
  if (req.method != "HEAD") r.body.assign(body);
  return secured(std::move(r));
}

// One element of an Accept-Encoding list: its coding (lower case) and
// whether its quality lets it be used (absent or above zero).
struct Accepted {
  std::string coding;
  bool usable = true;
};

Accepted read_element(std::string_view element) {
  Accepted out;
  const std::size_t semi = element.find(';');
  out.coding = kyv_core::text::to_lower_ascii(kyv_core::text::trim(element.substr(0, semi)));
  if (semi == std::string_view::npos) return out;
  for (std::string_view rest = element.substr(semi + 1); !rest.empty();) {
    const std::size_t next = rest.find(';');
    std::string_view param = kyv_core::text::trim(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    // A quality is "0", "0.", "0.0"... (refused) or anything above.
    std::string_view q = param.substr(2);
    out.usable = q.find_first_not_of("0.") != std::string_view::npos;
  }
  return out;
}

}  // namespace

std::string_view pick_encoding(std::optional<std::string_view> accept, bool has_gzip, bool has_brotli) {
  if (!accept) return "";
  std::optional<bool> br, gzip, any;
  for (std::string_view rest = *accept; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    const Accepted e = read_element(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (e.coding == "br") br = e.usable;
    if (e.coding == "gzip" || e.coding == "x-gzip") gzip = gzip.value_or(false) || e.usable;
    if (e.coding == "*") any = e.usable;
  }
  if (has_brotli && br.value_or(any.value_or(false))) return "br";
  if (has_gzip && gzip.value_or(any.value_or(false))) return "gzip";
  return "";
}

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
  if (const Asset* a = find(table, path)) return answer(*a, req);
  std::string_view last = path.substr(path.rfind('/') + 1);
  if (path.starts_with("/assets/") || last.find('.') != std::string_view::npos) {
    return secured(Response::text(404, "not found"));
  }
  if (const Asset* shell = find(table, "/index.html")) return answer(*shell, req);
  return std::nullopt;
}

server::Route routes() {
  return std::make_shared<const std::function<std::optional<Response>(const server::http::Request&)>>(
      [](const server::http::Request& req) { return serve(builtin_assets(), req); });
}

}  // namespace kyv_server::web
