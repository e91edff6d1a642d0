// Requests, principals and recording hooks for the tool endpoint's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_server/auth/principal.h"
#include "kyv_server/auth/superadmin.h"
#include "kyv_server/server/http.h"
#include "kyv_server/server/mcp/caller.h"
#include "kyv_server/server/mcp/endpoint.h"
#include "kyv_server/server/mcp/hooks.h"

namespace endpoint_test {
namespace audit = kyv_server::audit;

namespace http = kyv_server::server::http;
namespace mcp = kyv_server::server::mcp;
namespace auth = kyv_server::auth;
using kyv_core::org::OrgId;

// sockaddr_in wants the port in network byte order, hence htons; inet_pton already stores the
// address that way.
inline http::SocketAddr v4(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return http::SocketAddr::of(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

inline http::Request tcp_request(std::string method, std::string target, http::Headers headers = {},
                                 std::string body = {}, const char* ip = "192.0.2.10") {
  http::Request r;
  r.method = std::move(method);
  // Used below without a check, so the target must be one that split_target accepts.
  auto t = http::split_target(target);
  r.path = t->path;
  r.query = t->query;
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.peer = http::TcpPeer{v4(ip, 51514)};
  return r;
}

// Built as a TCP request whose peer is then replaced. A uid of nullopt means the peer's user is
// not known, and the caller then reads "local" instead of "local(uid 1000)".
inline http::Request unix_request(std::string method, std::string target, http::Headers headers = {},
                                  std::string body = {}, std::optional<std::uint32_t> uid = 1000) {
  http::Request r = tcp_request(std::move(method), std::move(target), std::move(headers), std::move(body));
  r.peer = http::UnixPeer{uid};
  return r;
}

// The admin flag is set on the user and on the principal, so the two cannot disagree in a test.
inline std::shared_ptr<const auth::Principal> principal(std::string email, auth::PrincipalKind kind,
                                                         bool platform_admin = false,
                                                         std::vector<std::pair<OrgId, auth::Role>> orgs = {}) {
  auth::Principal p;
  p.user.id = 7;
  p.user.email = std::move(email);
  p.user.platform_admin = platform_admin;
  p.platform_admin = platform_admin;
  p.memberships = std::move(orgs);
  p.kind = std::move(kind);
  return std::make_shared<const auth::Principal>(std::move(p));
}

inline std::shared_ptr<const auth::superadmin::Superadmin> superadmin(auth::SuperadminSource source) {
  return auth::superadmin::Superadmin::synthetic(std::move(source));
}

// Every audit record, copied out of its borrowed views.
struct Recorded {
  std::string caller;
  std::string action;
  nlohmann::json arguments;
  std::string surface;
  // Whether the record named a tool; a request refused during authentication has none.
  bool tool = false;
  std::optional<std::string> error;
};

// The hook keeps a pointer to this object, so the log must outlive the hooks made from it. The
// mutex guards rows while records come in; a test reads them once its calls have returned.
struct AuditLog {
  std::mutex mu;
  std::vector<Recorded> rows;
  mcp::Hook<void(const mcp::Audited&)> hook() {
    return mcp::hook<void(const mcp::Audited&)>([this](const mcp::Audited& a) {
      std::lock_guard lock(mu);
      rows.push_back({a.caller.text(), std::string(a.action), a.arguments, a.origin.surface, a.tool != nullptr,
                      a.error ? std::optional<std::string>(a.error->message()) : std::nullopt});
    });
  }
};

// A principal hook that always gives the same answer.
inline mcp::Hook<mcp::Authenticated(const http::Request&, const kyv_server::server::access::Identity*)> answers(
    mcp::Authenticated a) {
  // Captured by value, so the hook does not depend on the caller's variable and can answer
  // repeatedly.
  return mcp::hook<mcp::Authenticated(const http::Request&, const kyv_server::server::access::Identity*)>(
      [a](const http::Request&, const kyv_server::server::access::Identity*) { return a; });
}

// Throws on a body that is not JSON, so a plain-text answer fails the test here.
inline nlohmann::json body_of(const http::Response& r) { return nlohmann::json::parse(r.body); }

}  // namespace endpoint_test
