#include "kyv_server/auth/routes.h"

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/text.h"
#include "kyv_server/auth/audit_entries.h"
#include "kyv_server/auth/bodies.h"
#include "kyv_server/auth/error.h"
#include "kyv_server/auth/http.h"

namespace kyv_server::auth::http {

using server::http::Request;
using server::http::Response;
using nlohmann::json;

namespace {

constexpr std::string_view kPrefix = "/api/v1/auth/";

// The user this request signed in, for its audit entry. Each request runs
// start to finish on one thread, and is emptied before every dispatch.
thread_local std::optional<std::int64_t> noted;

bool bearer_scheme(const Request& req) {
  auto auth = req.header("authorization");
  if (!auth) return false;
  std::string_view v = kyv_core::text::trim(*auth);
  return v.find(' ') == 6 && kyv_core::text::iequals_ascii(v.substr(0, 6), "bearer");
}

bool reading(std::string_view method) { return method == "GET" || method == "HEAD"; }

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  while (true) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

Response unauthenticated() { return error_response(401, "unauthenticated", "sign in first"); }
Response no_content() {
  Response r;
  r.status = 204;
  return r;
}

// Runs a signed-in route: 401 without a caller, the route's AuthError as
// its answer.
template <class F>
Response signed_in(const std::optional<Principal>& caller, F&& f) {
  if (!caller) return unauthenticated();
  return f(*caller);
}

bool matches(const std::vector<std::string_view>& segs, std::initializer_list<std::string_view> pattern) {
  if (segs.size() != pattern.size()) return false;
  std::size_t i = 0;
  for (std::string_view p : pattern) {
    if (p != "*" && p != segs[i]) return false;
    ++i;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> allowed_methods(const std::vector<std::string_view>& segs) {
  const std::size_t n = segs.size();
  auto first = [&](std::initializer_list<std::string_view> names) {
    for (auto name : names) {
      if (segs[0] == name) return true;
    }
    return false;
  };
  if (n == 1) {
    if (first({"me", "sessions", "passkeys", "providers", "identities"})) return "GET";
    if (first({"edge", "setup", "tokens", "ssh-keys"})) return "GET, POST";
    if (first({"login", "logout", "password", "invitations"})) return "POST";
    return std::nullopt;
  }
  if (segs[0] == "orgs") {
    if (n == 3 && (segs[2] == "tokens" || segs[2] == "members" || segs[2] == "invitations")) return "GET";
    if (n == 3 && segs[2] == "agent-identities") return "GET, PUT";
    if (n == 4 && (segs[2] == "invitations" || segs[2] == "agent-identities")) return "DELETE";
    if (n == 4 && segs[2] == "members") return "PUT, DELETE";
    return std::nullopt;
  }
  if (matches(segs, {"admin", "users"})) return "GET";
  if (n == 2 && first({"tokens", "sessions", "passkeys", "ssh-keys", "identities"})) return "DELETE";
  if (n == 2 && first({"password-reset", "invitations"})) return "POST";
  if (n == 3 && segs[0] == "passkeys" && (segs[1] == "login" || segs[1] == "register") &&
      (segs[2] == "verify" || segs[2] == "options")) {
    return "POST";
  }
  if (matches(segs, {"oauth", "*", "start"})) return "GET, POST";
  if (matches(segs, {"oauth", "*", "callback"})) return "GET";
  if (matches(segs, {"admin", "users", "*"})) return "PATCH";
  return std::nullopt;
}

std::string session_cookie(const Request& req, std::string_view value, std::int64_t max_age) {
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax; Max-Age={}{}", "kyv_session", value,
                     std::max<std::int64_t>(max_age, 0), plain_loopback_http(req) ? "" : "; Secure");
}

Response AuthApi::session_response(const Request& req, std::uint16_t status, const NewSession& s) const {
  const User u = store_->user(s.session.user_id);
  noted = u.id;
  json ms = json::array();
  for (const auto& m : store_->memberships(u.id)) ms.push_back(ops::plain(m.to_json()));
  const auto now = store_->now();
  json b{{"memberships", ms},
         {"session", {{"expires_at", s.session.expires_at}, {"id", s.session.id}, {"idle_expires_at", s.session.idle_expires_at}}},
         {"user", ops::plain(u.to_json())}};
  return Response::json(status, b).header("Set-Cookie", session_cookie(req, s.secret, s.session.expires_at - now));
}

Response AuthApi::login(const Request& req) const {
  auto b = body<LoginBody>(req.body);
  return session_response(req, 200, store_->login(b.email, b.password, meta(req)));
}

Response AuthApi::logout(const Request& req) const {
  // A bearer caller has no cookie session to end here.
  if (!req.header("authorization")) {
    if (auto secret = cookie(req, "kyv_session")) store_->logout(*secret);
  }
  return no_content().header("Set-Cookie", session_cookie(req, "", 0));
}

void AuthApi::take_attempt(const Request& req) const {
  auto ip = client_ip(req);
  if (!ip) return;
  if (auto retry = store_->login_ip_limiter().take(*ip, static_cast<double>(store_->now()))) {
    throw AuthError::rate_limited(*retry);
  }
}

Response AuthApi::inspect_invitation(const Request& req) const {
  take_attempt(req);
  auto b = body<TokenBody>(req.body);
  auto inv = store_->invitation(b.token);
  if (!inv) throw AuthError::invalid_token("invitation");
  const bool exists = store_->user_by_email(inv->email).has_value();
  return Response::json(200, json{{"account_exists", exists},
                                  {"email", inv->email},
                                  {"expires_at", inv->expires_at},
                                  {"org", inv->org.str()},
                                  {"role", role::name(inv->role)}});
}

Response AuthApi::accept(const Request& req) const {
  take_attempt(req);
  auto b = body<AcceptBody>(req.body);
  auto answer = [](const Accepted& a) {
    return json{{"created", a.created},
                {"membership", {{"org", a.org.str()}, {"role", role::name(a.role)}}},
                {"user", ops::plain(a.user.to_json())}};
  };
  if (auto caller = principal(req)) {
    const Accepted a = store_->accept_invitation_as(b.token, caller->user.id);
    noted = a.user.id;
    return Response::json(200, answer(a));
  }
  if (!b.password) throw AuthError::invalid("password is required");
  const Accepted a = store_->accept_invitation(b.token, b.name, *b.password);
  noted = a.user.id;
  const NewSession s = store_->start_session(a.user.id, meta(req));
  return Response::json(200, answer(a))
      .header("Set-Cookie", session_cookie(req, s.secret, s.session.expires_at - store_->now()));
}

Response AuthApi::reset_request(const Request& req) const {
  take_attempt(req);
  auto b = body<EmailBody>(req.body);
  if (auto token = store_->request_password_reset(b.email)) {
    const std::string email = kyv_core::text::to_lower_ascii(kyv_core::text::trim(b.email));
    // No mailer: the link goes to the log for the operator to hand over.
    const std::string link = config_.public_url ? fmt::format("{}/{}#{}", *config_.public_url, "reset-password", *token)
                                                : *token;
    std::string line = fmt::format(
        "kyv serve: password reset for {} (no mailer is configured, so it is logged here; hand it over yourself): {}\n",
        email, link);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return Response::json(202, json{{"ok", true}});
}

Response AuthApi::reset_confirm(const Request& req) const {
  take_attempt(req);
  auto b = body<ResetConfirmBody>(req.body);
  noted = store_->reset_password(b.token, b.password).id;
  return no_content();
}

AuthApi::AuthApi(std::shared_ptr<AuthStore> store, ApiConfig config)
    : store_(std::move(store)), config_(std::move(config)) {
  if (config_.public_url) {
    std::string_view u = kyv_core::text::trim(*config_.public_url);
    while (u.ends_with('/')) u.remove_suffix(1);
    config_.public_url = u.empty() ? std::nullopt : std::optional<std::string>(std::string(u));
  }
  if (config_.public_url) {
    auto store_clock = [s = store_] { return s->now(); };
    for (const auto& c : config_.providers) providers_.push_back(std::make_shared<const oauth::Provider>(c, store_clock));
    auto rp = webauthn::RelyingParty::from_public_url(*config_.public_url);
    if (rp) {
      rp_ = std::move(*rp);
    } else {
      const std::string line = fmt::format("kyv serve: passkeys are off: {}\n", rp.error());
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  if (!store_->setup_needed()) {
    remove_setup_file();
    return;
  }
  const secret::Token token = secret::new_token(secret::TokenKind::Setup);
  if (!config_.setup_token_file) {
    const std::string line =
        fmt::format("kyv serve: first-run setup needs `{}` on this host\n", config_.first_user_command);
    std::fwrite(line.data(), 1, line.size(), stderr);
  } else {
    const std::string path = config_.setup_token_file->string();
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw AuthError::io(fmt::format("write {}", path), errno);
    const std::string line = token.text + "\n";
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    const int err = errno;
    ::close(fd);
    if (!ok) throw AuthError::io(fmt::format("write {}", path), err);
    const std::string link = fmt::format("{}/setup#{}", config_.public_url.value_or(""), token.text);
    const std::string msg = fmt::format(
        "kyv serve: first-run setup is open. Someone a tailnet or Cloudflare Access listener verified can claim it at "
        "/setup; otherwise open {} (the token is also in {}), or run `{}` on this host\n",
        link, path, config_.first_user_command);
    std::fwrite(msg.data(), 1, msg.size(), stderr);
  }
  std::lock_guard lock(setup_mu_);
  setup_ = token.digest;
}

void AuthApi::remove_setup_file() const {
  if (config_.setup_token_file) ::unlink(config_.setup_token_file->c_str());
}

Response AuthApi::get_setup(const Request& req) const {
  if (store_->setup_needed()) {
    auto e = edge(req);
    return Response::json(200, json{{"edge", e ? ops::plain(e->to_json()) : json(nullptr)}, {"needed", true}});
  }
  remove_setup_file();
  return Response::json(200, json{{"edge", nullptr}, {"needed", false}});
}

Response AuthApi::post_setup(const Request& req) const {
  take_attempt(req);
  auto b = body<SetupBody>(req.body);
  if (!store_->setup_needed()) {
    remove_setup_file();
    throw AuthError::conflict("setup is already done");
  }
  if (b.password && b.password->empty()) b.password.reset();
  User u;
  if (!b.setup_token) {
    u = setup_by_edge(req, b);
  } else {
    {
      std::lock_guard lock(setup_mu_);
      // The shape first: a malformed token is never hashed.
      if (!setup_ || !secret::has_shape(secret::TokenKind::Setup, *b.setup_token)) {
        throw AuthError::invalid_token("setup token");
      }
      const secret::Digest given = secret::hash_token(*b.setup_token);
      if (!secret::equal_ct(secret::digest_view(given), secret::digest_view(*setup_))) {
        throw AuthError::invalid_token("setup token");
      }
    }
    if (!b.email) throw AuthError::invalid("email is required");
    if (!b.password) throw AuthError::invalid("password is required");
    u = store_->first_admin(*b.email, b.name, b.password, std::nullopt);
  }
  {
    std::lock_guard lock(setup_mu_);
    setup_.reset();
  }
  remove_setup_file();
  const std::string line = fmt::format("kyv serve: first-run setup done: {} is platform admin\n", u.email);
  std::fwrite(line.data(), 1, line.size(), stderr);
  return session_response(req, 201, store_->start_session(u.id, meta(req)));
}

void AuthApi::note_user(std::int64_t id) { noted = id; }

std::function<std::optional<Response>(const Request&)> AuthApi::router(std::shared_ptr<const AuthApi> api) {
  return [api = std::move(api)](const Request& req) { return api->handle(req); };
}

std::function<std::optional<Response>(const Request&)> AuthApi::early_router(std::shared_ptr<const AuthApi> api) {
  return [api = std::move(api)](const Request& req) { return api->before_body(req); };
}

namespace {

Response too_large() {
  return error_response(413, "too_large", fmt::format("request body too large: at most {} bytes", AuthApi::kMaxBody));
}

// The routes that spend an attempt of the client address's sign-in bucket.
bool attempt_route(const Request& req, const std::vector<std::string_view>& segs) {
  if (req.method != "POST") return false;
  return matches(segs, {"login"}) || matches(segs, {"setup"}) || matches(segs, {"invitations", "inspect"}) ||
         matches(segs, {"invitations", "accept"}) || matches(segs, {"password-reset", "request"});
}

}  // namespace

std::optional<Response> AuthApi::before_body(const Request& head) const {
  std::string_view path = head.path;
  if (!(path.size() > kPrefix.size() - 1 && path.starts_with(kPrefix))) return std::nullopt;
  const Segs segs = split(path.substr(kPrefix.size()));
  std::optional<Response> answer;
  if (attempt_route(head, segs)) {
    // Spent attempts are told so before a byte of the body is read; the
    // route itself takes the attempt once the body is in.
    if (auto ip = client_ip(head)) {
      if (auto retry = store_->login_ip_limiter().refuses(*ip, static_cast<double>(store_->now()))) {
        answer = auth_error_response(AuthError::rate_limited(*retry));
      }
    }
  }
  if (!answer && head.length > kMaxBody) answer = too_large();
  if (!answer) return std::nullopt;
  noted.reset();
  record(head, segs, *answer, std::nullopt, std::nullopt);
  answer->add_header("Cache-Control", "no-store");
  return answer;
}

void AuthApi::record(const Request& req, const Segs& segs, const Response& answer,
                     const std::optional<Principal>& caller, const std::optional<std::string>& revoked_org) const {
  if (!config_.audit_log) return;
  Audited audited{req, segs, answer, caller, revoked_org, noted, std::nullopt};
  if (req.method == "POST" && segs.size() == 1 && segs[0] == "edge") audited.edge = edge(req);
  const auto entries = audit_entries(*store_, audited);
  noted.reset();
  for (const auto& e : entries) {
    try {
      config_.audit_log->append(e);
    } catch (const std::exception& err) {
      std::string line = fmt::format("kyv serve: {}\n", err.what());
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
}

std::optional<Principal> AuthApi::principal(const Request& req) const {
  if (config_.superadmin) {
    if (auto p = config_.superadmin(req)) return p;
  }
  if (auto p = store_->principal_from_request(req)) return p;
  // A presented but unusable credential never falls through to an ambient
  // identity.
  if (req.header("authorization") || cookie(req, "kyv_session")) return std::nullopt;
  if (config_.agent) return config_.agent(req);
  return std::nullopt;
}

std::optional<Response> AuthApi::handle(const Request& req) const {
  std::string_view path = req.path;
  std::string_view route;
  if (path.size() > kPrefix.size() - 1 && path.starts_with(kPrefix)) {
    route = path.substr(kPrefix.size());
  } else if (path != kPrefix.substr(0, kPrefix.size() - 1)) {
    return std::nullopt;
  }
  const bool changes = !reading(req.method);
  if (changes && !bearer_scheme(req)) {
    auto csrf = req.header("x-kyv-csrf");
    if (!csrf || kyv_core::text::trim(*csrf) != "1") {
      return error_response(403, "csrf", fmt::format("state-changing requests need the {}: 1 header", "X-Kyv-Csrf"))
          .header("Cache-Control", "no-store");
    }
  }
  // A server that did not ask before reading the body still refuses it.
  if (req.body.size() > kMaxBody) return too_large().header("Cache-Control", "no-store");
  const Segs segs = split(route);
  // The provider callback is a GET that signs in or links: audited, and
  // its caller matters.
  const bool callback = req.method == "GET" && matches(segs, {"oauth", "*", "callback"});
  std::optional<Principal> caller;
  std::optional<std::string> revoked_org;
  noted.reset();
  Response answer = [&]() -> Response {
    try {
      if (changes || callback) caller = principal(req);
      if (changes && caller) {
        if (const auto* t = caller->kind.get<PrincipalKind::ApiToken>()) {
          if (!t->scopes.empty() && std::find(t->scopes.begin(), t->scopes.end(), "admin") == t->scopes.end()) {
            return error_response(403, "forbidden",
                                  "this token's scopes do not cover changing accounts, tokens or members (it needs admin)");
          }
        }
      }
      if (req.method == "DELETE" && segs.size() == 2 && segs[0] == "tokens") {
        // The org of the token, read before it goes, for the audit entry.
        try {
          if (auto t = store_->api_token(parse_id(segs[1])); t.org) revoked_org = t.org->str();
        } catch (const AuthError&) {
        }
      }
      return dispatch(req, segs, caller);
    } catch (const AuthError& e) {
      return auth_error_response(e);
    }
  }();
  if (changes || callback) record(req, segs, answer, caller, revoked_org);
  answer.add_header("Cache-Control", "no-store");
  return answer;
}

Response AuthApi::dispatch(const Request& req, const Segs& segs, const std::optional<Principal>& given) const {
  const std::string& m = req.method;
  auto& store = *store_;
  // Reads resolve the caller only when a route needs one.
  auto who = [&]() { return given ? given : principal(req); };
  auto is = [&](std::string_view method, std::initializer_list<std::string_view> pattern) {
    return m == method && matches(segs, pattern);
  };

  if (segs.size() >= 2 && segs[0] == "orgs") return org_route(req, segs, given ? given : principal(req));

  if (is("GET", {"setup"})) return get_setup(req);
  if (is("POST", {"setup"})) return post_setup(req);
  if (is("GET", {"edge"})) return get_edge(req);
  if (is("POST", {"edge"})) return post_edge(req);
  if (is("POST", {"login"})) return login(req);
  if (is("POST", {"logout"})) return logout(req);
  if (is("POST", {"invitations", "inspect"})) return inspect_invitation(req);
  if (is("POST", {"invitations", "accept"})) return accept(req);
  if (is("POST", {"password-reset", "request"})) return reset_request(req);
  if (is("POST", {"password-reset", "confirm"})) return reset_confirm(req);
  if (is("GET", {"me"})) {
    return signed_in(who(), [&](const Principal& p) {
      return Response::json(200, ops::me(store, p, config_.org_lister));
    });
  }
  if (is("GET", {"sessions"})) {
    return signed_in(who(), [&](const Principal& p) { return Response::json(200, ops::sessions(store, p)); });
  }
  if (is("DELETE", {"sessions", "*"})) {
    return signed_in(who(), [&](const Principal& p) {
      const auto id = parse_id(segs[1]);
      ops::may_change_accounts(p);
      if (!store.revoke_session(p.user.id, id)) throw AuthError::not_found(fmt::format("session {}", id));
      return no_content();
    });
  }
  if (is("POST", {"invitations"})) {
    return signed_in(who(), [&](const Principal& p) {
      auto b = body<InviteBody>(req.body);
      return Response::json(201, ops::invite(store, p, b.org, b.email, b.role, config_.public_url));
    });
  }
  if (is("GET", {"tokens"})) {
    return signed_in(who(), [&](const Principal& p) {
      return Response::json(200, ops::tokens(store, p, std::nullopt));
    });
  }
  if (is("POST", {"tokens"})) {
    return signed_in(who(), [&](const Principal& p) {
      return Response::json(201, ops::create_token(store, p, body<ops::NewToken>(req.body)));
    });
  }
  if (is("DELETE", {"tokens", "*"})) {
    return signed_in(who(), [&](const Principal& p) {
      ops::revoke_token(store, p, parse_id(segs[1]));
      return no_content();
    });
  }
  if (is("GET", {"ssh-keys"})) {
    return signed_in(who(), [&](const Principal& p) { return Response::json(200, ops::ssh_keys(store, p)); });
  }
  if (is("POST", {"ssh-keys"})) {
    return signed_in(who(), [&](const Principal& p) {
      auto b = body<SshKeyBody>(req.body);
      return Response::json(201, ops::add_ssh_key(store, p, b.public_key, b.name));
    });
  }
  if (is("DELETE", {"ssh-keys", "*"})) {
    return signed_in(who(), [&](const Principal& p) {
      const auto id = parse_id(segs[1]);
      ops::may_change_accounts(p);
      if (!store.delete_ssh_key(p.user.id, id)) throw AuthError::not_found(fmt::format("SSH key {}", id));
      return no_content();
    });
  }
  if (is("POST", {"password"})) {
    return signed_in(who(), [&](const Principal& p) {
      const auto* s = p.kind.get<PrincipalKind::Session>();
      if (!s) throw AuthError::forbidden("change a password from a signed-in session, not with an API token");
      auto b = body<PasswordBody>(req.body);
      store.change_password(p.user.id, b.current_password, b.new_password, s->id);
      return no_content();
    });
  }
  if (is("GET", {"identities"})) {
    return signed_in(who(), [&](const Principal& p) {
      if (p.kind.get<PrincipalKind::Workspace>()) {
        throw AuthError::forbidden("a workspace token has no reach into accounts, members, invitations, tokens or keys");
      }
      json rows = json::array();
      for (const auto& i : store.list_identities(p.user.id)) {
        json row = ops::plain(i.to_json());
        const oauth::Provider* owner = nullptr;
        for (const auto& pr : providers_) {
          if (pr->config().identity_provider() == i.provider) {
            owner = pr.get();
            break;
          }
        }
        row["provider_id"] = owner ? json(owner->id()) : json(nullptr);
        row["label"] = owner ? owner->label()
                       : i.provider == "tailnet" ? "Tailscale"
                       : i.provider == "access"  ? "Cloudflare Access"
                                                 : i.provider;
        rows.push_back(std::move(row));
      }
      return Response::json(200, json{{"identities", rows}});
    });
  }
  if (is("DELETE", {"identities", "*"})) {
    return signed_in(who(), [&](const Principal& p) {
      if (!p.kind.get<PrincipalKind::Session>()) {
        throw AuthError::forbidden("unlink a provider from a signed-in browser session, not with an API token");
      }
      const auto id = parse_id(segs[1]);
      if (!store.unlink_identity(p.user.id, id)) throw AuthError::not_found(fmt::format("identity {}", id));
      return no_content();
    });
  }
  if (is("GET", {"providers"})) return providers_list();
  if (is("GET", {"oauth", "*", "start"})) return oauth_start_get(req, segs[1]);
  if (is("POST", {"oauth", "*", "start"})) return oauth_start_post(req, segs[1]);
  if (is("GET", {"oauth", "*", "callback"})) return oauth_callback(req, segs[1]);
  if (is("POST", {"passkeys", "login", "options"})) return passkey_login_options(req);
  if (is("POST", {"passkeys", "login", "verify"})) return passkey_login_verify(req);
  if (is("POST", {"passkeys", "register", "options"})) {
    return signed_in(who(), [&](const Principal& p) { return passkey_register_options(req, p); });
  }
  if (is("POST", {"passkeys", "register", "verify"})) {
    return signed_in(who(), [&](const Principal& p) { return passkey_register_verify(req, p); });
  }
  if (is("GET", {"passkeys"})) {
    return signed_in(who(), [&](const Principal& p) {
      json rows = json::array();
      for (const auto& k : store.list_passkeys(p.user.id)) rows.push_back(ops::plain(k.to_json()));
      return Response::json(200, json{{"passkeys", rows}});
    });
  }
  if (is("DELETE", {"passkeys", "*"})) {
    return signed_in(who(), [&](const Principal& p) {
      external::session_only(p, "remove a passkey");
      const auto id = parse_id(segs[1]);
      if (!store.delete_passkey(p.user.id, id)) throw AuthError::not_found(fmt::format("passkey {}", id));
      return no_content();
    });
  }
  if (is("GET", {"admin", "users"})) {
    return signed_in(who(), [&](const Principal& p) { return Response::json(200, ops::users(store, p)); });
  }
  if (is("PATCH", {"admin", "users", "*"})) {
    return signed_in(who(), [&](const Principal& p) {
      const auto id = parse_id(segs[2]);
      return Response::json(200, ops::update_user(store, p, id, body<ops::UserChange>(req.body)));
    });
  }
  if (auto allow = allowed_methods(segs)) {
    return error_response(405, "method_not_allowed", "method not allowed").header("Allow", std::string(*allow));
  }
  return error_response(404, "not_found", "no such endpoint");
}

Response AuthApi::org_route(const Request& req, const Segs& segs, const std::optional<Principal>& caller) const {
  OrgId org = OrgId::default_org();
  try {
    org = OrgId::parse(segs[1]);
  } catch (const kyv_core::error::Error& e) {
    return error_response(400, "invalid", e.message());
  }
  if (!caller) return unauthenticated();
  const Principal& p = *caller;
  auto& store = *store_;
  const std::string& m = req.method;
  const std::size_t n = segs.size();
  const std::string_view what = n >= 3 ? segs[2] : std::string_view();

  if (n == 3 && what == "members" && m == "GET") return Response::json(200, ops::members(store, p, org));
  if (n == 4 && what == "members" && m == "PUT") {
    const auto id = parse_id(segs[3]);
    return Response::json(200, ops::set_role(store, p, org, id, body<RoleBody>(req.body).role));
  }
  if (n == 4 && what == "members" && m == "DELETE") {
    ops::remove_member(store, p, org, parse_id(segs[3]));
    return no_content();
  }
  if (n == 3 && what == "invitations" && m == "GET") return Response::json(200, ops::invitations(store, p, org));
  if (n == 4 && what == "invitations" && m == "DELETE") {
    ops::revoke_invitation(store, p, org, parse_id(segs[3]));
    return no_content();
  }
  if (n == 3 && what == "agent-identities" && m == "GET") {
    return Response::json(200, ops::agent_identities(store, p, org, config_.agent_ways));
  }
  if (n == 3 && what == "agent-identities" && m == "PUT") {
    auto b = body<ops::NewAgentIdentity>(req.body);
    try {
      return Response::json(200, ops::set_agent_identity(store, p, org, b));
    } catch (const AuthError& e) {
      if (e.kind() != AuthError::Kind::Conflict || b.kind != AgentKind::Access) throw;
      std::optional<User> u;
      try {
        u = store.user_by_email(kyv_core::text::trim(b.subject));
      } catch (const AuthError&) {
        throw e;
      }
      if (!u) throw;
      // The Access identity is an account: managed as a member instead.
      return Response::json(409, json{{"data", {{"email", u->email}, {"user_id", u->id}}},
                                      {"error", "is_user"},
                                      {"message", e.message()}});
    }
  }
  if (n == 4 && what == "agent-identities" && m == "DELETE") {
    ops::remove_agent_identity(store, p, org, parse_id(segs[3]));
    return no_content();
  }
  if (n == 3 && what == "tokens" && m == "GET") return Response::json(200, ops::org_tokens(store, p, org));
  ops::visible_org(p, org);
  if (auto allow = allowed_methods(segs)) {
    return error_response(405, "method_not_allowed", "method not allowed").header("Allow", std::string(*allow));
  }
  return error_response(404, "not_found", "no such endpoint");
}

}  // namespace kyv_server::auth::http
