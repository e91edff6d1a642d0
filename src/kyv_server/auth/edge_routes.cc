// Setup claimed, and sign-in, as the identity a tailnet or an edge access
// service in front of the daemon vouches for.
#include <fmt/format.h>

#include "kyv_core/text.h"
#include "kyv_server/auth/error.h"
#include "kyv_server/auth/http.h"
#include "kyv_server/auth/routes.h"

namespace kyv_server::auth::http {

using nlohmann::json;
using server::http::Request;
using server::http::Response;

namespace {

std::string_view edge_name(AgentKind kind) { return kind == AgentKind::Tailnet ? "Tailscale" : "Cloudflare Access"; }

}  // namespace

std::optional<edge::EdgeIdentity> AuthApi::edge(const Request& req) const {
  // A request that brings its own credential speaks for itself, whatever
  // the edge added.
  if (req.header("authorization")) return std::nullopt;
  if (!config_.edge) return std::nullopt;
  return config_.edge(req);
}

Response AuthApi::get_edge(const Request& req) const {
  auto e = edge(req);
  return Response::json(200, json{{"edge", e ? ops::plain(e->to_json()) : json(nullptr)}});
}

User AuthApi::setup_by_edge(const Request& req, const SetupBody& b) const {
  auto e = edge(req);
  if (!e) {
    throw AuthError::forbidden(fmt::format(
        "nothing in front of kyv vouched for you (no tailnet or Cloudflare Access identity): open the setup link the "
        "daemon logged, or run `{}` on the host",
        config_.first_user_command));
  }
  if (!e->can_claim) {
    throw AuthError::forbidden(fmt::format("{} is not on this server's superadmin list for {}, so it cannot claim setup",
                                           e->name, edge_name(e->kind)));
  }
  std::optional<std::string> email;
  if (b.email && !kyv_core::text::trim(*b.email).empty()) {
    email = b.email;
  } else {
    email = e->email;
  }
  if (!email) throw AuthError::invalid(fmt::format("{} vouches for no email address; enter one", edge_name(e->kind)));
  return store_->first_admin(*email, b.name, b.password, e->external());
}

Response AuthApi::post_edge(const Request& req) const {
  take_attempt(req);
  auto e = edge(req);
  if (!e) {
    throw AuthError::refused("no_edge_identity",
                             "nothing in front of kyv vouched for you (no tailnet or Cloudflare Access identity)");
  }
  const auto [user, outcome] = store_->external_sign_in(e->external(), std::nullopt, config_.open_signup);
  (void)outcome;
  return session_response(req, 200, store_->start_session(user.id, meta(req)));
}

}  // namespace kyv_server::auth::http
