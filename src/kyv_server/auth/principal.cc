#include "kyv_server/auth/principal.h"

#include <fmt/format.h>

#include "kyv_core/text.h"
#include "kyv_server/auth/error.h"
#include "kyv_server/auth/unicode.h"

namespace kyv_server::auth {

using nlohmann::ordered_json;

namespace role {

Role parse(std::string_view text) {
  if (text == "viewer") return Role::Viewer;
  if (text == "member") return Role::Member;
  if (text == "admin") return Role::Admin;
  if (text == "owner") return Role::Owner;
  throw AuthError::invalid(
      fmt::format("role {}: owner, admin, member or viewer", kyv_core::text::quote(text)));
}

std::string_view name(Role r) {
  switch (r) {
    case Role::Viewer: return "viewer";
    case Role::Member: return "member";
    case Role::Admin: return "admin";
    case Role::Owner: return "owner";
  }
  return "viewer";
}

ordered_json to_json(Role r) { return std::string(name(r)); }

Role from_json(const nlohmann::json& j) {
  std::string text;
  if (j.is_string()) {
    text = j.get<std::string>();
  } else if (j.is_object() && j.size() == 1 && j.begin().value().is_null()) {
    text = j.begin().key();
  } else {
    throw AuthError::invalid("role: a string");
  }
  try {
    return parse(text);
  } catch (const AuthError&) {
    throw AuthError::invalid(fmt::format(
        "unknown variant `{}`, expected one of `viewer`, `member`, `admin`, `owner`", text));
  }
}

}  // namespace role

namespace {

bool glob_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!*-.?[]^_").find(c) != std::string_view::npos;
}

}  // namespace

Scope Scope::parse(std::string_view text) {
  const std::string t = unicode::trim(text);
  if (t == "read") return Scope(Kind::Read, "");
  if (t == "deploy") return Scope(Kind::Deploy, "");
  if (t == "admin") return Scope(Kind::Admin, "");
  if (t.starts_with("tool:")) {
    const std::string_view glob = std::string_view(t).substr(5);
    bool ok = !glob.empty() && glob.size() <= 128;
    for (char c : glob) ok = ok && glob_char(c);
    if (ok) return Scope(Kind::Tool, std::string(glob));
  }
  throw AuthError::invalid(
      fmt::format("scope {}: read, deploy, admin or tool:GLOB", kyv_core::text::quote(t)));
}

std::vector<std::string> Scope::normalize(const std::vector<std::string>& texts) {
  if (texts.size() > 32) throw AuthError::invalid("at most 32 scopes");
  std::vector<std::string> out;
  for (const auto& t : texts) {
    auto s = parse(t).as_string();
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  return out;
}

std::string Scope::as_string() const {
  switch (kind_) {
    case Kind::Read: return "read";
    case Kind::Deploy: return "deploy";
    case Kind::Admin: return "admin";
    case Kind::Tool: return "tool:" + glob_;
  }
  return "";
}

namespace agent_kind {

std::string_view name(AgentKind k) { return k == AgentKind::Tailnet ? "tailnet" : "access"; }

std::optional<AgentKind> parse(std::string_view text) {
  if (text == "tailnet") return AgentKind::Tailnet;
  if (text == "access") return AgentKind::Access;
  return std::nullopt;
}

ordered_json to_json(AgentKind k) { return std::string(name(k)); }

AgentKind from_json(const nlohmann::json& j) {
  if (j.is_string()) {
    if (auto k = parse(j.get<std::string>())) return *k;
    throw AuthError::invalid(fmt::format("unknown variant `{}`, expected `tailnet` or `access`",
                                         j.get<std::string>()));
  }
  throw AuthError::invalid("agent kind: a string");
}

}  // namespace agent_kind

ordered_json User::to_json() const {
  ordered_json j;
  j["id"] = id;
  j["email"] = email;
  j["name"] = name;
  j["platform_admin"] = platform_admin;
  j["created_at"] = created_at;
  j["disabled"] = disabled;
  j["has_password"] = has_password;
  return j;
}

ordered_json Membership::to_json() const {
  ordered_json j;
  j["org"] = org.str();
  j["role"] = std::string(role::name(role));
  return j;
}

std::string SuperadminSource::label() const {
  struct V {
    std::string operator()(const Token& t) const { return "token:" + t.name; }
    std::string operator()(const Tailnet& t) const {
      return "tailnet:" + (t.tags.empty() ? t.login : t.node);
    }
    std::string operator()(const Access& a) const { return "access:" + a.name; }
    std::string operator()(const Dev& d) const { return "dev:" + d.email; }
  };
  return std::visit(V{}, v);
}

ordered_json SuperadminSource::to_json() const {
  struct V {
    ordered_json operator()(const Token& t) const {
      return ordered_json{{"kind", "token"}, {"id", t.id}, {"name", t.name}};
    }
    ordered_json operator()(const Tailnet& t) const {
      ordered_json j{{"kind", "tailnet"}, {"login", t.login}, {"node", t.node}};
      if (!t.tags.empty()) j["tags"] = t.tags;
      return j;
    }
    ordered_json operator()(const Access& a) const {
      ordered_json j{{"kind", "access"}, {"name", a.name}};
      if (a.service_token) j["service_token"] = true;
      return j;
    }
    ordered_json operator()(const Dev& d) const {
      return ordered_json{{"kind", "dev"}, {"email", d.email}};
    }
  };
  return std::visit(V{}, v);
}

ordered_json PrincipalKind::to_json() const {
  struct V {
    ordered_json operator()(const Session& s) const {
      return ordered_json{{"kind", "session"}, {"id", s.id}};
    }
    ordered_json operator()(const ApiToken& t) const {
      ordered_json j;
      j["kind"] = "api_token";
      j["id"] = t.id;
      j["org"] = t.org ? ordered_json(t.org->str()) : ordered_json(nullptr);
      j["name"] = t.name;
      if (!t.scopes.empty()) j["scopes"] = t.scopes;
      return j;
    }
    ordered_json operator()(const Access&) const { return ordered_json{{"kind", "access"}}; }
    ordered_json operator()(const Superadmin& s) const {
      ordered_json j;
      j["kind"] = "superadmin";
      j["source"] = s.source.to_json();
      return j;
    }
    ordered_json operator()(const Workspace& w) const {
      return ordered_json{{"kind", "workspace"}, {"org", w.org.str()}, {"name", w.name}};
    }
    ordered_json operator()(const Agent& a) const {
      return ordered_json{{"kind", "agent"}, {"label", a.label}};
    }
  };
  return std::visit(V{}, v);
}

std::optional<Role> Principal::role_in(const OrgId& org) const {
  for (const auto& [o, r] : memberships) {
    if (o.str() == org.str()) return r;
  }
  return std::nullopt;
}

bool Principal::can_admin_org(const OrgId& org) const {
  if (platform_admin) return true;
  const auto r = role_in(org);
  return r && *r >= Role::Member;
}

Principal Principal::downscoped_to(const OrgId& org) const {
  if (!platform_admin && !kind.get<PrincipalKind::Superadmin>()) return *this;
  const auto r = role_in(org);
  Principal p = *this;
  p.platform_admin = false;
  p.user.platform_admin = false;
  p.memberships = {{org, r == Role::Owner ? Role::Owner : Role::Admin}};
  p.pinned_org = org;
  return p;
}

Principal Principal::agent(std::string label, std::vector<std::pair<OrgId, Role>> memberships) {
  Principal p;
  p.user.id = 0;
  p.user.email = label;
  p.user.name = label;
  p.memberships = std::move(memberships);
  p.kind.v = PrincipalKind::Agent{std::move(label)};
  return p;
}

Principal Principal::workspace(const OrgId& org, std::string name, Role role) {
  Principal p;
  p.user.email = "workspace";
  p.user.name = fmt::format("workspace {} in {}", name, org.str());
  p.memberships = {{org, role}};
  p.kind.v = PrincipalKind::Workspace{org, std::move(name)};
  return p;
}

}  // namespace kyv_server::auth
