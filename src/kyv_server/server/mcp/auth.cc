// Request authentication: the principal hook's answer, the edge assertion,
// the local socket user, the credentials switch and the browser rules for
// credentials a browser attaches by itself.
#include <openssl/rand.h>

#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/text.h"
#include "kyv_server/auth/http.h"
#include "kyv_server/server/mcp/endpoint.h"
#include "kyv_server/server/mcp/errors.h"

namespace kyv_server::server::mcp {

namespace text = kyv_core::text;

namespace {

bool has_session_cookie(const http::Request& req) {
  auto cookie = req.header("Cookie");
  if (!cookie) return false;
  std::string_view rest = *cookie;
  while (true) {
    std::size_t semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    if (piece.starts_with("kyv_session=")) return true;
    if (semi == std::string_view::npos) return false;
    rest.remove_prefix(semi + 1);
  }
}

// "scheme://rest" with an http(s) scheme and a rest without path, query,
// fragment or user part.
std::optional<std::string_view> origin_rest(std::string_view origin) {
  origin = text::trim(origin);
  std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = origin.substr(0, sep);
  if (!text::iequals_ascii(scheme, "http") && !text::iequals_ascii(scheme, "https")) return std::nullopt;
  std::string_view rest = origin.substr(sep + 3);
  if (rest.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  return rest;
}

bool valid_request_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string random_request_id() {
  unsigned char bytes[8] = {};
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw Error::io(kyv_core::error::IoError::custom(kyv_core::error::IoKind::Other, "no random bytes for a request id"));
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

const char* kCsrf = "missing X-Kyv-Csrf header";

}  // namespace

bool is_mcp_path(std::string_view path) {
  if (path == "/mcp") return true;
  if (!path.starts_with("/orgs/") || !path.ends_with("/mcp")) return false;
  std::string_view org = path.substr(6, path.size() - 6 - 4);
  return !org.empty() && org.find('/') == std::string_view::npos;
}

bool origin_is_local(std::string_view origin) {
  auto rest = origin_rest(origin);
  if (!rest) return false;
  std::string_view host, after;
  if (rest->starts_with("[")) {
    std::size_t close = rest->find(']');
    if (close == std::string_view::npos) return false;
    host = rest->substr(0, close + 1);
    after = rest->substr(close + 1);
  } else {
    std::size_t colon = rest->find(':');
    host = rest->substr(0, colon);
    after = colon == std::string_view::npos ? std::string_view{} : rest->substr(colon);
  }
  if (!after.empty()) {
    if (after.size() < 2 || after[0] != ':') return false;
    for (char c : after.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  return text::iequals_ascii(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

namespace ambient {

std::optional<std::string> origin_authority(std::string_view origin) {
  auto rest = origin_rest(origin);
  if (!rest || rest->empty()) return std::nullopt;
  return text::to_lower_ascii(*rest);
}

std::optional<std::string_view> ambient_ok(const http::Request& req) {
  if (auto o = req.header("Origin")) {
    auto host = req.header("Host");
    auto authority = origin_authority(*o);
    if (!host || !authority || text::to_lower_ascii(text::trim(*host)) != *authority) return "origin not allowed";
  }
  if (req.method == "GET" || req.method == "HEAD") return std::nullopt;
  if (!is_mcp_path(req.path)) {
    auto csrf = req.header("X-Kyv-Csrf");
    if (csrf && *csrf == "1") return std::nullopt;
    return kCsrf;
  }
  auto ct = req.header("Content-Type");
  std::string type = ct ? text::to_lower_ascii(text::trim(*ct)) : std::string();
  if (type.size() >= 16 && type.starts_with("application/json")) return std::nullopt;
  return "/mcp needs Content-Type: application/json";
}

}  // namespace ambient

namespace origin {

audit::Origin origin(const http::Request& req, const Caller& caller, bool mcp) {
  audit::Origin o;
  if (std::holds_alternative<http::UnixPeer>(req.peer)) {
    o.surface = "cli";
  } else if (mcp) {
    o.surface = "mcp";
  } else if (const auto* p = caller.get<Caller::Principal>();
             p && p->principal->kind.get<auth::PrincipalKind::Session>()) {
    o.surface = "web";
  } else {
    o.surface = "rest";
  }
  auto rid = req.header("X-Request-Id");
  if (rid && valid_request_id(*rid)) {
    o.request_id = std::string(*rid);
  } else if (auto ray = req.header("cf-ray"); ray && valid_request_id(*ray)) {
    o.request_id = std::string(*ray);
  } else {
    o.request_id = random_request_id();
  }
  o.ip = auth::http::client_ip(req);
  if (auto ua = req.header("User-Agent")) o.user_agent = std::string(*ua);
  return o;
}

}  // namespace origin

AuthOutcome Endpoint::refuse_ambient(const Hook<void(const Audited&)>& audit, const http::Request& req,
                                     std::string_view description, Caller caller) {
  auto reason = ambient::ambient_ok(req);
  if (!reason) return caller;
  std::fputs(fmt::format("kyv serve: refused {} on {} {}: {}\n", description, req.method, req.path, *reason).c_str(),
             stderr);
  if (audit) {
    audit::Origin o = origin::origin(req, caller, is_mcp_path(req.path));
    Error e = Error::forbidden(std::string(*reason));
    nlohmann::json args = nlohmann::json::object();
    std::string_view action = caller.get<Caller::Superadmin>() ? "superadmin.refused" : "agent.refused";
    (*audit)(Audited{caller, action, args, o, nullptr, &e});
  }
  return rest_error(403, "forbidden", *reason);
}

AuthOutcome Endpoint::authenticate(const http::Request& req) const {
  bool has_authorization = req.header("Authorization").has_value();
  bool has_cookie = has_session_cookie(req);

  Authenticated found = NoCredentials{};
  std::optional<access::Identity> identity;
  if (!access) {
    if (hooks.principal) found = (*hooks.principal)(req, nullptr);
    if (std::holds_alternative<InvalidCredentials>(found)) return rest_error(401, "unauthorized", "invalid credentials");
    if (std::holds_alternative<NoCredentials>(found)) {
      if (auto o = req.header("Origin"); o && !origin_is_local(*o)) {
        std::fputs(fmt::format("kyv serve: refused origin {}\n", text::quote(*o)).c_str(), stderr);
        return rest_error(403, "forbidden", "origin not allowed");
      }
      if (const auto* u = std::get_if<http::UnixPeer>(&req.peer)) return Caller{Caller::Local{u->uid}};
      if (hooks.credentials_required) {
        return rest_error(401, "unauthorized", "sign in: send an API token as Authorization: Bearer (kyv token create)")
            .header("WWW-Authenticate", "Bearer");
      }
      return Caller{Caller::Unauthenticated{std::get<http::TcpPeer>(req.peer).addr}};
    }
  } else {
    auto assertion = req.header("Cf-Access-Jwt-Assertion");
    std::string_view value = assertion ? text::trim(*assertion) : std::string_view{};
    if (value.empty()) return rest_error(401, "unauthorized", "missing Cloudflare Access assertion");
    auto validated = access->validate(value);
    if (!validated) {
      std::fputs(
          fmt::format("kyv serve: refused {}: {}\n", http::peer_text(req.peer), validated.error().message).c_str(),
          stderr);
      return rest_error(401, "unauthorized", "invalid Cloudflare Access assertion");
    }
    identity = *validated;
    if (hooks.principal) found = (*hooks.principal)(req, &*identity);
    if (std::holds_alternative<InvalidCredentials>(found)) return rest_error(401, "unauthorized", "invalid credentials");
    if (std::holds_alternative<NoCredentials>(found)) {
      // The edge attaches its assertion to every browser request, cross-site
      // posts included: it is ambient.
      Caller c{Caller::Access{*identity}};
      std::string description = c.text();
      return refuse_ambient(hooks.audit, req, description, std::move(c));
    }
  }

  if (auto* p = std::get_if<std::shared_ptr<const auth::Principal>>(&found)) {
    if (!has_authorization && has_cookie && req.method != "GET") {
      auto csrf = req.header("X-Kyv-Csrf");
      if (!csrf || *csrf != "1") return rest_error(403, "forbidden", kCsrf);
    }
    Caller c{Caller::Principal{*p}};
    if ((*p)->kind.get<auth::PrincipalKind::Agent>()) {
      std::string description = fmt::format("agent {}", c.text());
      return refuse_ambient(hooks.audit, req, description, std::move(c));
    }
    if ((*p)->kind.get<auth::PrincipalKind::Access>() && !has_authorization && !has_cookie) {
      std::string description = c.text();
      return refuse_ambient(hooks.audit, req, description, std::move(c));
    }
    return c;
  }
  const auto& s = std::get<std::shared_ptr<const auth::superadmin::Superadmin>>(found);
  Caller c{Caller::Superadmin{s}};
  if (std::holds_alternative<auth::SuperadminSource::Token>(s->source.v)) return c;
  std::string description = fmt::format("superadmin {}", s->source.label());
  return refuse_ambient(hooks.audit, req, description, std::move(c));
}

}  // namespace kyv_server::server::mcp
