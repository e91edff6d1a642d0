// The accounts API under /api/v1/auth/: the CSRF and token-scope rules, the
// route table with its 405 and 404 answers, the caller's principal, and
// AuthError answers. Every answer carries Cache-Control: no-store.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_server/audit.h"
#include "kyv_server/auth/agent_identities.h"
#include "kyv_server/auth/external.h"
#include "kyv_server/auth/ops.h"
#include "kyv_server/auth/principal.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/server/http.h"

namespace kyv_server::auth::http {

using PrincipalFn = std::function<std::optional<Principal>(const server::http::Request&)>;
using EdgeFn = std::function<std::optional<::kyv_server::auth::edge::EdgeIdentity>(const server::http::Request&)>;

struct ApiConfig {
  agent_identities::AgentWays agent_ways;
  std::optional<std::string> public_url;
  // The principal of a superadmin the daemon's gate recognises.
  PrincipalFn superadmin;
  // The principal of an org agent identity something in front of the
  // daemon vouches for; asked only of requests without a credential.
  PrincipalFn agent;
  ops::OrgLister org_lister;
  // Where the first-run setup token is written (mode 0600).
  std::optional<std::filesystem::path> setup_token_file;
  // Where the changes are recorded; none records nothing.
  std::shared_ptr<audit::AuditLog> audit_log;
  // Who a tailnet or an edge access service in front of the daemon vouches
  // for on a request (`can_claim` when that one may claim setup).
  EdgeFn edge;
  // Whether a sign-in from outside may create an account uninvited.
  bool open_signup = false;
};

class AuthApi {
 public:
  // With setup still needed, mints the setup token, writes it to the token
  // file and logs the setup link. Throws AuthError when the store cannot
  // tell or the file cannot be written.
  AuthApi(std::shared_ptr<AuthStore> store, ApiConfig config);

  // The answer, or none when the path is not this API's.
  std::optional<server::http::Response> handle(const server::http::Request& req) const;
  // The handler the listeners install; it holds the API.
  static std::function<std::optional<server::http::Response>(const server::http::Request&)> router(
      std::shared_ptr<const AuthApi> api);

  std::optional<Principal> principal(const server::http::Request& req) const;
  // A new session's answer: the user, the memberships and the session's
  // times, and the cookie carrying its secret.
  server::http::Response session_response(const server::http::Request& req, std::uint16_t status,
                                          const NewSession& s) const;
  server::http::Response login(const server::http::Request& req) const;
  server::http::Response logout(const server::http::Request& req) const;
  server::http::Response inspect_invitation(const server::http::Request& req) const;
  server::http::Response accept(const server::http::Request& req) const;
  server::http::Response reset_request(const server::http::Request& req) const;
  server::http::Response reset_confirm(const server::http::Request& req) const;
  server::http::Response get_setup(const server::http::Request& req) const;
  server::http::Response post_setup(const server::http::Request& req) const;
  // Who the edge says is calling; a request with an Authorization header
  // has no edge identity.
  std::optional<::kyv_server::auth::edge::EdgeIdentity> edge(const server::http::Request& req) const;
  server::http::Response get_edge(const server::http::Request& req) const;
  server::http::Response post_edge(const server::http::Request& req) const;
  const std::optional<std::string>& public_url() const { return config_.public_url; }

 private:
  using Segs = std::vector<std::string_view>;
  server::http::Response dispatch(const server::http::Request& req, const Segs& segs,
                                  const std::optional<Principal>& caller) const;
  server::http::Response org_route(const server::http::Request& req, const Segs& segs,
                                   const std::optional<Principal>& caller) const;

  // One attempt from the sign-in bucket of the client's address; a request
  // without an address is not limited.
  void take_attempt(const server::http::Request& req) const;

  void remove_setup_file() const;
  // The first platform admin claimed as the request's edge identity.
  User setup_by_edge(const server::http::Request& req, const SetupBody& b) const;

  std::shared_ptr<AuthStore> store_;
  ApiConfig config_;
  // The digest of the setup token minted at start-up, until it is used.
  mutable std::mutex setup_mu_;
  mutable std::optional<secret::Digest> setup_;
};

// The Set-Cookie value of the session cookie; Secure unless the request is
// plain loopback http.
std::string session_cookie(const server::http::Request& req, std::string_view value, std::int64_t max_age);

// The Allow header of a path answered 405, or none for a 404.
std::optional<std::string_view> allowed_methods(const std::vector<std::string_view>& segs);

}  // namespace kyv_server::auth::http
