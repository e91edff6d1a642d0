/*
 * Carries a caller's identity to another server in one header value and rebuilds it there. On the
 * sending side for_caller reduces a Caller to an Assertion, which header writes as base64 JSON
 * behind a scheme word. On the receiving side from_header checks and reads that text, and
 * principal turns the result into an auth::Principal. json and read must agree on field names and
 * shapes, as must via_of and principal on the via words.
 */
#include "kyv_server/servers/wire.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/error.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/text.h"

namespace kyv_server::servers::wire {

namespace {

using kyv_core::error::Error;
using Caller = server::mcp::Caller;

// Leaves orgs empty and sets platform_admin, so the receiver has to go by that flag and not by
// memberships.
Assertion as_control_plane(std::string email, std::string via) {
  Assertion a;
  a.email = std::move(email);
  a.name = "kyv control plane";
  a.via = std::move(via);
  a.platform_admin = true;
  return a;
}

// These words go over the wire and principal compares against them, so changing one here means
// changing it there. std::visit needs an overload for each alternative, so a new kind does not
// compile until it has a word.
std::string via_of(const auth::PrincipalKind& k) {
  struct V {
    std::string operator()(const auth::PrincipalKind::Session&) const { return "session"; }
    std::string operator()(const auth::PrincipalKind::ApiToken&) const { return "token"; }
    std::string operator()(const auth::PrincipalKind::Access&) const { return "access"; }
    std::string operator()(const auth::PrincipalKind::Superadmin&) const { return "superadmin"; }
    std::string operator()(const auth::PrincipalKind::Workspace&) const { return "workspace"; }
    std::string operator()(const auth::PrincipalKind::Agent&) const { return "agent"; }
  };
  return std::visit(V{}, k.v);
}

// A reading fault in the words the refusal carries.
struct Malformed {
  std::string what;
};

// An explicit null is a type error here, unlike in optional_text, where it counts as absent. A
// missing field that is not required reads as "".
std::string text_member(const nlohmann::json& o, const char* key, bool required) {
  auto it = o.find(key);
  if (it == o.end()) {
    if (required) throw Malformed{fmt::format("missing field `{}`", key)};
    return {};
  }
  if (!it->is_string()) throw Malformed{fmt::format("invalid type for `{}`: expected a string", key)};
  return it->get<std::string>();
}

std::optional<std::string> optional_text(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Malformed{fmt::format("invalid type for `{}`: expected a string", key)};
  return it->get<std::string>();
}

// Tests validity first so that a bad name surfaces as Malformed, with the name quoted, before
// parse is called.
OrgId org_name(const std::string& name) {
  if (!OrgId::valid(name)) throw Malformed{fmt::format("invalid org name {}", kyv_core::text::quote(name))};
  return OrgId::parse(name);
}

// Matches exactly and with case, so "Admin" is refused. The words have to be those
// auth::role::name gives, as json writes roles with it.
auth::Role role_name(const std::string& text) {
  static const std::pair<const char*, auth::Role> kRoles[] = {
      {"viewer", auth::Role::Viewer}, {"member", auth::Role::Member}, {"admin", auth::Role::Admin}, {"owner", auth::Role::Owner}};
  for (const auto& [n, r] : kRoles) {
    if (text == n) return r;
  }
  throw Malformed{fmt::format("unknown variant {}, expected one of viewer, member, admin, owner",
                              kyv_core::text::quote(text))};
}

// Only email and via are required; other fields keep their defaults when absent. Unknown fields
// are ignored, so a sender may add one without being refused. Faults leave as Malformed, which
// from_header turns into a forbidden error.
Assertion read(const nlohmann::json& o) {
  if (!o.is_object()) throw Malformed{"invalid type: expected an assertion object"};
  Assertion a;
  a.email = text_member(o, "email", true);
  a.name = text_member(o, "name", false);
  a.via = text_member(o, "via", true);
  a.token_name = optional_text(o, "token_name");
  if (auto org = optional_text(o, "token_org")) a.token_org = org_name(*org);
  if (auto it = o.find("scopes"); it != o.end()) {
    if (!it->is_array()) throw Malformed{"invalid type for `scopes`: expected a sequence"};
    for (const auto& s : *it) {
      if (!s.is_string()) throw Malformed{"invalid type in `scopes`: expected a string"};
      a.scopes.push_back(s.get<std::string>());
    }
  }
  if (auto it = o.find("orgs"); it != o.end()) {
    if (!it->is_array()) throw Malformed{"invalid type for `orgs`: expected a sequence"};
    for (const auto& pair : *it) {
      // The size is tested before the elements are indexed. A valid entry looks like ["acme",
      // "admin"].
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        throw Malformed{"invalid entry in `orgs`: expected a pair of org and role"};
      }
      a.orgs.emplace_back(org_name(pair[0].get<std::string>()), role_name(pair[1].get<std::string>()));
    }
  }
  if (auto it = o.find("platform_admin"); it != o.end()) {
    if (!it->is_boolean()) throw Malformed{"invalid type for `platform_admin`: expected a boolean"};
    a.platform_admin = it->get<bool>();
  }
  return a;
}

}  // namespace

Assertion Assertion::control_plane() { return as_control_plane("control-plane", "control-plane"); }

// Callers without a principal get a descriptive text in place of an email, such as "local(uid
// 1000) via control plane". A Principal caller has its own user, memberships and admin flag
// copied. Nothing is returned when the caller is of no handled kind or its principal pointer is
// null.
std::optional<Assertion> Assertion::for_caller(const Caller& caller) {
  if (const auto* l = caller.get<Caller::Local>()) {
    return as_control_plane(l->uid ? fmt::format("local(uid {}) via control plane", *l->uid) : "local via control plane",
                            "local");
  }
  if (const auto* u = caller.get<Caller::Unauthenticated>()) {
    return as_control_plane(fmt::format("unauthenticated {} via control plane", u->addr.str()),
                            "local");
  }
  if (const auto* s = caller.get<Caller::Superadmin>()) {
    return as_control_plane(fmt::format("{} via control plane", s->superadmin->source.label()), "superadmin");
  }
  const auto* p = caller.get<Caller::Principal>();
  if (!p || !p->principal) return std::nullopt;
  const auth::Principal& pr = *p->principal;
  Assertion a;
  a.email = pr.user.email;
  a.name = pr.user.name;
  a.via = via_of(pr.kind);
  a.orgs = pr.memberships;
  a.platform_admin = pr.platform_admin;
  // The token fields are shared between kinds: an API token fills all three, a workspace its name
  // and org, an agent only its label as token_name. principal reverses this by looking at via.
  if (const auto* t = pr.kind.get<auth::PrincipalKind::ApiToken>()) {
    a.token_name = t->name;
    a.token_org = t->org;
    a.scopes = t->scopes;
  } else if (const auto* w = pr.kind.get<auth::PrincipalKind::Workspace>()) {
    a.token_name = w->name;
    a.token_org = w->org;
  } else if (const auto* g = pr.kind.get<auth::PrincipalKind::Agent>()) {
    a.token_name = g->label;
  }
  return a;
}

// The ordered type keeps fields in the order they are set, so equal assertions give equal text.
// Empty optionals and scopes are left out, and read takes their absence as the default.
std::string Assertion::json() const {
  nlohmann::ordered_json j;
  j["email"] = email;
  j["name"] = name;
  j["via"] = via;
  if (token_name) j["token_name"] = *token_name;
  if (token_org) j["token_org"] = token_org->str();
  if (!scopes.empty()) j["scopes"] = scopes;
  // Set to an array first, so a caller without memberships sends [] and each push adds one
  // two-element entry.
  j["orgs"] = nlohmann::ordered_json::array();
  for (const auto& [org, role] : orgs) j["orgs"].push_back({org.str(), std::string(auth::role::name(role))});
  j["platform_admin"] = platform_admin;
  // Writes compact text, and bytes that are not valid UTF-8 become replacement characters where
  // the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The two flags must stay equal to those from_header passes to base64_decode, or the text will not
// read back.
std::string Assertion::header() const { return "KyvAssert " + kyv_core::text::base64_encode(json(), true, false); }

// The scheme is matched with case and includes its trailing space; further whitespace around the
// payload is dropped. A wrong scheme, bad base64, bad JSON and a bad field all end as a forbidden
// error.
Assertion Assertion::from_header(std::string_view value) {
  constexpr std::string_view kScheme = "KyvAssert ";
  if (value.size() < kScheme.size() || value.substr(0, kScheme.size()) != kScheme) {
    throw Error::forbidden("not a control-plane assertion");
  }
  std::string_view rest = value.substr(kScheme.size());
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && space(rest.back())) rest.remove_suffix(1);
  auto bytes = kyv_core::text::base64_decode(rest, true, false);
  if (!bytes) throw Error::forbidden("a malformed assertion");
  try {
    // The parser itself accepts a repeated key without complaint, so keys are collected as they
    // are met. Depth 1 means the outermost object: a second "email" there is refused, while keys
    // nested deeper are not compared.
    std::set<std::string> seen;
    auto doc = kyv_core::json_parse::parse(
        *bytes, [&seen](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
          if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
            const auto key = parsed.get<std::string>();
            if (!seen.insert(key).second) throw Malformed{fmt::format("duplicate field `{}`", key)};
          }
          return true;
        });
    return read(doc);
  } catch (const Malformed& m) {
    throw Error::forbidden(fmt::format("a malformed assertion: {}", m.what));
  } catch (const nlohmann::json::exception& e) {
    throw Error::forbidden(fmt::format("a malformed assertion: {}", e.what()));
  }
}

// One admin flag travels, and it is set on both the user and the principal so that code reading
// either sees the same answer.
auth::Principal Assertion::principal() const {
  auth::Principal p;
  p.user.email = email;
  p.user.name = name;
  p.user.platform_admin = platform_admin;
  p.memberships = orgs;
  p.platform_admin = platform_admin;
  // The Workspace kind needs an org, so without token_org this falls through to the last branch.
  if (via == "workspace" && token_org) {
    p.kind.v = auth::PrincipalKind::Workspace{*token_org, token_name.value_or("")};
  } else if (via == "access") {
    p.kind.v = auth::PrincipalKind::Access{};
  } else if (via == "token") {
    auth::PrincipalKind::ApiToken t;
    t.name = token_name.value_or("");
    t.org = token_org;
    t.scopes = scopes;
    p.kind.v = std::move(t);
  } else if (via == "agent") {
    p.kind.v = auth::PrincipalKind::Agent{token_name.value_or("")};
  } else {
    // Takes "session" and also "local", "superadmin", "control-plane" and unknown words;
    // platform_admin above still applies to them. The assertion has no field for the session's
    // value, so 0 is filled in.
    p.kind.v = auth::PrincipalKind::Session{0};
  }
  return p;
}

}  // namespace kyv_server::servers::wire
