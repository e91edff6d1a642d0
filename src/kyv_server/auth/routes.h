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
#include "kyv_server/auth/oauth.h"
#include "kyv_server/auth/ops.h"
#include "kyv_server/auth/pending.h"
#include "kyv_server/auth/principal.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/auth/webauthn.h"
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
  // The host command that makes the first account, as the hints print it:
  // it must reach this daemon's kyv.db when run as printed.
  std::string first_user_command = "kyv user create EMAIL";
  // Where the changes are recorded; none records nothing.
  std::shared_ptr<audit::AuditLog> audit_log;
  // Who a tailnet or an edge access service in front of the daemon vouches
  // for on a request (`can_claim` when that one may claim setup).
  EdgeFn edge;
  // The sign-in providers, in their order; used only with a public URL.
  std::vector<oauth::ProviderConfig> providers;
  // Whether a sign-in from outside may create an account uninvited.
  bool open_signup = false;
};

class AuthApi {
 public:
  // With setup still needed, mints the setup token, writes it to the token
  // file and logs the setup link. Throws AuthError when the store cannot
  // tell or the file cannot be written.
  AuthApi(std::shared_ptr<AuthStore> store, ApiConfig config);

  // The largest body a route of this API takes: every body here is a few
  // fields, and sign-in is open to anyone.
  static constexpr std::size_t kMaxBody = 65536;

  // The answer, or none when the path is not this API's.
  std::optional<server::http::Response> handle(const server::http::Request& req) const;
  // The handler the listeners install; it holds the API.
  static std::function<std::optional<server::http::Response>(const server::http::Request&)> router(
      std::shared_ptr<const AuthApi> api);
  // The answer to a request's head, before its body is read (`length` is
  // what it announced): 413 past kMaxBody, 429 for a sign-in attempt from
  // an address whose attempts are spent (audited as the route audits it);
  // none to read the body and go on.
  std::optional<server::http::Response> before_body(const server::http::Request& head) const;
  static std::function<std::optional<server::http::Response>(const server::http::Request&)> early_router(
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

  // Sign-in with providers and passkeys (signin_routes.cc).
  server::http::Response providers_list() const;
  server::http::Response oauth_start_get(const server::http::Request& req, std::string_view provider) const;
  server::http::Response oauth_start_post(const server::http::Request& req, std::string_view provider) const;
  server::http::Response oauth_callback(const server::http::Request& req, std::string_view provider) const;
  server::http::Response passkey_login_options(const server::http::Request& req) const;
  server::http::Response passkey_login_verify(const server::http::Request& req) const;
  server::http::Response passkey_register_options(const server::http::Request& req, const Principal& p) const;
  server::http::Response passkey_register_verify(const server::http::Request& req, const Principal& p) const;
  // The redirect of a browser sign-in that failed mid-flow.
  server::http::Response fail(const external::Flow* flow, const AuthError& e) const;
  std::string redirect_uri(std::string_view provider) const;
  const std::optional<webauthn::RelyingParty>& relying_party() const { return rp_; }
  const std::vector<std::shared_ptr<const oauth::Provider>>& providers() const { return providers_; }
  // Notes the user this request signed in or acted for, for its audit entry.
  static void note_user(std::int64_t id);

 private:
  using Segs = std::vector<std::string_view>;
  // The audit entries of a change (or a sign-in callback) and its answer.
  void record(const server::http::Request& req, const Segs& segs, const server::http::Response& answer,
              const std::optional<Principal>& caller, const std::optional<std::string>& revoked_org) const;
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

  struct Begun {
    std::string url;
    std::string cookie;
  };
  Begun oauth_begin(const server::http::Request& req, std::string_view provider,
                    const std::optional<std::string>& next, const std::optional<std::string>& invite,
                    const std::optional<std::string>& intent) const;
  const oauth::Provider& provider(std::string_view id) const;

  std::shared_ptr<AuthStore> store_;
  ApiConfig config_;
  std::vector<std::shared_ptr<const oauth::Provider>> providers_;
  std::optional<webauthn::RelyingParty> rp_;
  mutable external::Pending<external::Flow> flows_;
  mutable external::Pending<external::Challenge> challenges_;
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
