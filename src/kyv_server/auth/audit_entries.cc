#include "kyv_server/auth/audit_entries.h"

#include "kyv_server/auth/http.h"

#include "kyv_core/json_parse.h"
#include "kyv_core/text.h"

namespace kyv_server::auth::http {

using nlohmann::json;

namespace {

json parsed(std::string_view text) {
  return kyv_core::json_parse::parse_or_discarded(text, kyv_core::json_parse::kRequestValues);
}

std::optional<std::string> str(const json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> integer(const json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  return std::nullopt;
}

const json& member(const json& j, std::string_view key) {
  static const json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

bool is(const Audited& a, std::string_view method, std::initializer_list<std::string_view> pattern) {
  if (a.req.method != method || a.segs.size() != pattern.size()) return false;
  std::size_t i = 0;
  for (auto p : pattern) {
    if (p != "*" && p != a.segs[i]) return false;
    ++i;
  }
  return true;
}

std::string outcome(const Audited& a, const json& answer) {
  if (a.answer.status < 400) return "ok";
  if (auto code = str(answer, "error")) return *code;
  return "http_" + std::to_string(a.answer.status);
}

}  // namespace

audit::Origin origin(const server::http::Request& req) {
  audit::Origin o;
  o.surface = req.header("authorization") ? "rest" : "web";
  o.ip = client_ip(req);
  if (auto ua = req.header("user-agent")) o.user_agent = std::string(*ua);
  auto id = req.header("x-request-id");
  if (!id) id = req.header("cf-ray");
  if (id && id->size() <= 64) o.request_id = std::string(*id);
  return o;
}

std::vector<audit::NewEntry> audit_entries(const AuthStore& store, const Audited& a) {
  const json body = parsed(a.req.body);
  const json answer = parsed(a.answer.body);
  const std::string result = outcome(a, answer);
  const audit::Origin from = origin(a.req);
  std::vector<audit::NewEntry> out;

  auto from_caller = [&] { return a.caller ? audit::Actor::from_principal(*a.caller) : std::optional<audit::Actor>(); };

  if (is(a, "PATCH", {"admin", "users", "*"})) {
    if (!body.is_object()) return out;
    auto entry = [&](std::string action) {
      audit::NewEntry e;
      if (auto act = from_caller()) e.actor = *act;
      e.origin = from;
      e.action = std::move(action);
      e.target = std::string(a.segs[2]);
      auto email = str(member(answer, "user"), "email");
      e.details = json{{"email", email ? json(*email) : json(nullptr)}};
      e.outcome = result;
      out.push_back(std::move(e));
    };
    const json& d = member(body, "disabled");
    if (d.is_boolean()) entry(d.get<bool>() ? "auth.user_disable" : "auth.user_enable");
    const json& p = member(body, "platform_admin");
    if (p.is_boolean()) entry(p.get<bool>() ? "auth.platform_admin_grant" : "auth.platform_admin_revoke");
    return out;
  }

  audit::NewEntry e;
  e.details = json::object();
  const std::string seg1 = a.segs.size() > 1 ? std::string(a.segs[1]) : "";
  const std::string seg3 = a.segs.size() > 3 ? std::string(a.segs[3]) : "";
  if (is(a, "POST", {"setup"})) {
    e.action = "auth.setup";
    e.target = str(member(answer, "user"), "email");
    if (!e.target) e.target = str(body, "email");
    const bool by_token = body.is_object() && body.contains("setup_token") && !body["setup_token"].is_null();
    e.details = json{{"method", by_token ? "setup_token" : "edge"}};
  } else if (is(a, "POST", {"edge"})) {
    e.action = "auth.login";
    if (a.edge) e.details = json{{"method", agent_kind::name(a.edge->kind)}, {"subject", a.edge->subject}};
  } else if (is(a, "POST", {"login"})) {
    e.action = "auth.login";
    e.details = json{{"method", "password"}};
  } else if (is(a, "POST", {"passkeys", "login", "verify"})) {
    e.action = "auth.login";
    e.details = json{{"method", "passkey"}};
  } else if (is(a, "POST", {"passkeys", "register", "verify"})) {
    e.action = "auth.passkey_add";
    if (auto id = integer(member(answer, "passkey"), "id")) e.target = std::to_string(*id);
  } else if (is(a, "GET", {"oauth", "*", "callback"})) {
    bool session_set = false;
    for (const auto& [name, value] : a.answer.headers) {
      if (kyv_core::text::iequals_ascii(name, "set-cookie") && value.size() > 11 && value.starts_with("kyv_session=")) {
        session_set = true;
      }
    }
    e.action = session_set || !a.caller ? "auth.login" : "auth.identity_link";
    e.details = json{{"provider", seg1}};
  } else if (is(a, "POST", {"logout"})) {
    e.action = "auth.logout";
  } else if (is(a, "POST", {"tokens"})) {
    e.action = "auth.token_create";
    e.target = str(body, "name");
    e.org = str(body, "org");
    if (auto id = integer(member(answer, "info"), "id")) e.details["id"] = *id;
    if (member(body, "scopes").is_array()) e.details["scopes_count"] = member(body, "scopes").size();
  } else if (is(a, "POST", {"ssh-keys"})) {
    e.action = "auth.ssh_key_add";
    const json& key = member(answer, "ssh_key");
    e.target = str(key, "fingerprint");
    if (auto id = integer(key, "id")) e.details["id"] = *id;
    if (auto kind = str(key, "algorithm")) e.details["kind"] = *kind;
  } else if (is(a, "POST", {"password"})) {
    e.action = "auth.password_change";
  } else if (is(a, "POST", {"invitations"})) {
    e.action = "auth.invitation_create";
    e.target = str(body, "email");
    e.org = str(body, "org");
    if (auto role = str(body, "role")) e.details["role"] = *role;
  } else if (is(a, "POST", {"invitations", "accept"})) {
    e.action = "auth.invitation_accept";
    e.org = str(member(answer, "membership"), "org");
  } else if (is(a, "POST", {"password-reset", "request"})) {
    e.action = "auth.password_reset_request";
    e.target = str(body, "email");
  } else if (is(a, "POST", {"password-reset", "confirm"})) {
    e.action = "auth.password_reset";
  } else if (is(a, "PUT", {"orgs", "*", "agent-identities"})) {
    e.action = "auth.agent_identity_set";
    e.target = str(member(answer, "identity"), "subject");
    e.org = seg1;
    if (auto kind = str(body, "kind")) e.details["kind"] = *kind;
    if (auto role = str(body, "role")) e.details["role"] = *role;
  } else if (is(a, "PUT", {"orgs", "*", "members", "*"})) {
    e.action = "auth.role_change";
    e.target = seg3;
    e.org = seg1;
    if (auto role = str(body, "role")) e.details["role"] = *role;
  } else if (is(a, "DELETE", {"tokens", "*"})) {
    e.action = "auth.token_revoke";
    e.target = seg1;
    e.org = a.revoked_org;
  } else if (is(a, "DELETE", {"identities", "*"})) {
    e.action = "auth.identity_unlink";
    e.target = seg1;
  } else if (is(a, "DELETE", {"sessions", "*"})) {
    e.action = "auth.session_revoke";
    e.target = seg1;
  } else if (is(a, "DELETE", {"ssh-keys", "*"})) {
    e.action = "auth.ssh_key_remove";
    e.target = seg1;
  } else if (is(a, "DELETE", {"passkeys", "*"})) {
    e.action = "auth.passkey_remove";
    e.target = seg1;
  } else if (is(a, "DELETE", {"orgs", "*", "invitations", "*"})) {
    e.action = "auth.invitation_revoke";
    e.target = seg3;
    e.org = seg1;
  } else if (is(a, "DELETE", {"orgs", "*", "members", "*"})) {
    e.action = "auth.member_remove";
    e.target = seg3;
    e.org = seg1;
  } else if (is(a, "DELETE", {"orgs", "*", "agent-identities", "*"})) {
    e.action = "auth.agent_identity_remove";
    e.target = seg3;
    e.org = seg1;
  } else {
    return out;
  }

  // The user this request signed in, else the caller, else the e-mail
  // address typed, else nobody.
  std::optional<audit::Actor> actor;
  if (a.noted) {
    try {
      Principal who;
      who.user = store.user(*a.noted);
      who.kind.v = PrincipalKind::Session{0};
      actor = audit::Actor::from_principal(who);
    } catch (const AuthError&) {
    }
  }
  if (!actor) actor = from_caller();
  if (!actor) {
    if (auto email = str(body, "email")) actor = audit::Actor::claimed(*email);
  }
  e.actor = actor ? *actor : audit::Actor::anonymous("anonymous");
  e.origin = from;
  e.outcome = result;
  if (is(a, "GET", {"oauth", "*", "callback"})) {
    // The callback reports its refusals by redirect.
    if (auto loc = a.answer.get_header("location")) {
      std::string_view rest = *loc;
      while (true) {
        const auto cut = rest.find_first_of("?&");
        const std::string_view piece = rest.substr(0, cut);
        if (piece.starts_with("error=")) {
          e.outcome = std::string(piece.substr(6));
          break;
        }
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
      }
    }
  }
  out.push_back(std::move(e));
  return out;
}

}  // namespace kyv_server::auth::http
