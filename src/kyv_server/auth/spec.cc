#include "kyv_server/auth/spec.h"

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace kyv_server::auth::http::spec {

using nlohmann::json;

namespace {

json t(std::string_view type) {
  json j = json::object();
  j["type"] = type;
  return j;
}
// Always present, possibly null: the plain type first.
json nullable(std::string_view type) {
  json j = json::object();
  j["type"] = json::array({type, "null"});
  return j;
}
json array_of(json items) {
  json j = json::object();
  j["type"] = "array";
  j["items"] = std::move(items);
  return j;
}
json string_enum(std::initializer_list<std::string_view> values) {
  json e = json::array();
  for (auto v : values) e.push_back(v);
  return json{{"type", "string"}, {"enum", std::move(e)}};
}
json described(json schema, std::string_view text) {
  schema["description"] = text;
  return schema;
}
// An object that admits members beyond those it names.
json open_object(std::string_view description) {
  return json{{"type", "object"}, {"additionalProperties", true}, {"description", description}};
}
json tagged(std::initializer_list<std::string_view> kinds) {
  return json{{"type", "object"},
              {"properties", {{"kind", string_enum(kinds)}}},
              {"required", json::array({"kind"})},
              {"additionalProperties", true}};
}

json edge_or_null() { return json{{"oneOf", json::array({t("null"), r("EdgeIdentity")})}}; }

// Answers.
json setup_get() { return obj({{"needed", t("boolean")}, {"edge", edge_or_null()}}, {"needed", "edge"}); }
json edge_get() { return obj({{"edge", edge_or_null()}}, {"edge"}); }
json session_answer() { return r("SessionAnswer"); }
json me() { return r("Me"); }
json providers() { return r("Providers"); }
json invitation_info() { return r("InvitationInfo"); }
json sessions() { return list("sessions", "Session"); }
json tokens() { return list("tokens", "ApiToken"); }
json org_tokens() { return list("tokens", "OrgToken"); }
json ssh_keys() { return list("ssh_keys", "SshKey"); }
json identities() { return list("identities", "Identity"); }
json passkeys() { return list("passkeys", "Passkey"); }
json users() { return list("users", "AdminUser"); }
json members() { return list("members", "Member"); }
json invitations() { return list("invitations", "Invitation"); }
json invite_answer() {
  return obj({{"invitation", r("Invitation")}, {"token", t("string")}, {"link", nullable("string")}},
             {"invitation", "token", "link"});
}
json accept_answer() {
  return obj({{"user", r("User")}, {"membership", r("Membership")}, {"created", t("boolean")}},
             {"user", "membership", "created"});
}
json new_token_answer() { return obj({{"token", t("string")}, {"info", r("ApiToken")}}, {"token", "info"}); }
json ssh_key_answer() { return obj({{"ssh_key", r("SshKey")}}, {"ssh_key"}); }
json ok_answer() { return obj({{"ok", t("boolean")}}, {"ok"}); }
json url_answer() { return obj({{"url", t("string")}}, {"url"}); }
json passkey_answer() { return obj({{"passkey", r("Passkey")}}, {"passkey"}); }
json public_key_options() {
  return obj({{"publicKey",
               open_object("WebAuthn options, in the JSON form of PublicKeyCredential.parse*OptionsFromJSON().")}},
             {"publicKey"});
}
json user_answer() { return obj({{"user", r("User")}}, {"user"}); }
json role_answer() { return obj({{"user_id", t("integer")}, {"role", r("Role")}}, {"user_id", "role"}); }

// Request bodies: every member they name, and nothing else (a route
// refuses a member it does not read, naming it).
json closed(json schema) {
  schema["additionalProperties"] = false;
  return schema;
}
json setup_body() {
  return closed(obj({{"setup_token", described(t("string"), "From the setup link the daemon logs. Omit it to claim setup as "
                                                     "the edge identity (GET setup's `edge`).")},
              {"email", described(t("string"), "Required with a setup token; with an edge identity, defaults to the "
                                               "email it vouches for.")},
              {"name", t("string")},
              {"password", described(t("string"), "Required with a setup token; optional for an edge identity.")}},
             {}));
}
json login_body() { return closed(obj({{"email", t("string")}, {"password", t("string")}}, {"email", "password"})); }
json token_body() { return closed(obj({{"token", t("string")}}, {"token"})); }
json accept_body() {
  return closed(obj({{"token", t("string")}, {"name", t("string")}, {"password", t("string")}}, {"token"}));
}
json invite_body() {
  return closed(obj({{"org", t("string")}, {"email", t("string")}, {"role", r("Role")}}, {"org", "email"}));
}
json new_token_body() {
  return obj({{"name", t("string")},
              {"org", nullable("string")},
              {"expires", described(nullable("string"), "90d, 12h; absent: never.")},
              {"scopes", described(array_of(t("string")), "read, deploy, admin, tool:GLOB.")}},
             {"name"});
}
json ssh_key_body() { return closed(obj({{"public_key", t("string")}, {"name", t("string")}}, {"public_key"})); }
json password_body() {
  return closed(
      obj({{"current_password", t("string")}, {"new_password", t("string")}}, {"current_password", "new_password"}));
}
json email_body() { return closed(obj({{"email", t("string")}}, {"email"})); }
json reset_body() { return closed(obj({{"token", t("string")}, {"password", t("string")}}, {"token", "password"})); }
json oauth_body() {
  return closed(
      obj({{"next", t("string")}, {"invite", t("string")}, {"intent", string_enum({"login", "link"})}}, {}));
}
json credential_body() {
  return closed(obj({{"name", t("string")}, {"credential", open_object("The browser's credential.toJSON().")}},
                    {"credential"}));
}
json credential_login_body() {
  return closed(obj({{"credential", open_object("The browser's credential.toJSON().")}}, {"credential"}));
}
json passkey_login_body() { return closed(obj({{"email", t("string")}}, {})); }
json role_body() { return closed(obj({{"role", r("Role")}}, {"role"})); }
// Only the given fields change, and nothing else may be sent.
json user_change() {
  return json{{"type", "object"},
              {"properties", {{"disabled", t("boolean")}, {"platform_admin", t("boolean")}}},
              {"additionalProperties", false}};
}

constexpr std::string_view kSetup =
    "first-run setup happens once, in a browser, as the tailnet or Access identity, or with the setup link from the "
    "host";
constexpr std::string_view kFlow = "a browser sign-in flow: it sets the session cookie a person's browser carries";
constexpr std::string_view kCredential =
    "for someone who holds no credential yet: the token or address they bring is the credential";
constexpr std::string_view kAccount =
    "a way into the account: changed from a signed-in browser session only, so a leaked token cannot lock its owner "
    "out or let an attacker in";

constexpr Marker S{Marker::Kind::BrowserOnly, kSetup};
constexpr Marker F{Marker::Kind::BrowserOnly, kFlow};
constexpr Marker C{Marker::Kind::BrowserOnly, kCredential};
constexpr Marker A{Marker::Kind::BrowserOnly, kAccount};
constexpr Marker tool(std::string_view name) { return Marker{Marker::Kind::Tool, name}; }

const std::array<AuthRoute, 44> kRoutes{{
    {S, "GET", "setup", "Is first-run setup needed", "anyone", nullptr, setup_get, 200, true},
    {S, "POST", "setup", "Create the first platform admin", "an edge identity, or anyone with the setup token",
     setup_body, session_answer, 201, true},
    {F, "GET", "edge", "Who the tailnet or Cloudflare Access says is calling", "anyone", nullptr, edge_get, 200, true},
    {F, "POST", "edge", "Sign in as the tailnet or Cloudflare Access identity", "an edge identity", nullptr,
     session_answer, 200, true},
    {F, "POST", "login", "Sign in with a password", "anyone", login_body, session_answer, 200, true},
    {F, "POST", "logout", "Sign out", "anyone", nullptr, nullptr, 204, true},
    {tool("whoami"), "GET", "me", "Who is calling", "signed in", nullptr, me, 200},
    {tool("session_list"), "GET", "sessions", "Your sessions", "signed in", nullptr, sessions, 200},
    {tool("session_revoke"), "DELETE", "sessions/{id}", "End a session", "signed in", nullptr, nullptr, 204},
    {tool("invitation_create"), "POST", "invitations", "Invite someone to an org", "org owners and admins",
     invite_body, invite_answer, 201},
    {C, "POST", "invitations/inspect", "What an invitation is for", "anyone with the token", token_body,
     invitation_info, 200, true},
    {C, "POST", "invitations/accept", "Accept an invitation", "anyone with the token", accept_body, accept_answer, 200,
     true},
    {tool("token_list"), "GET", "tokens", "Your API tokens", "signed in", nullptr, tokens, 200},
    {tool("token_create"), "POST", "tokens", "Create an API token",
     "signed in with a session or an Access or tailnet identity; never with a token", new_token_body,
     new_token_answer, 201},
    {tool("token_revoke"), "DELETE", "tokens/{id}", "Revoke an API token", "its user, or the org's owners and admins",
     nullptr, nullptr, 204},
    {tool("ssh_key_list"), "GET", "ssh-keys", "Your SSH keys", "signed in", nullptr, ssh_keys, 200},
    {tool("ssh_key_add"), "POST", "ssh-keys", "Add an SSH key", "signed in, with an account", ssh_key_body,
     ssh_key_answer, 201},
    {tool("ssh_key_remove"), "DELETE", "ssh-keys/{id}", "Remove an SSH key", "signed in, with an account", nullptr,
     nullptr, 204},
    {A, "POST", "password", "Change your password", "signed in with a session", password_body, nullptr, 204},
    {C, "POST", "password-reset/request", "Ask for a password reset", "anyone", email_body, ok_answer, 202, true},
    {C, "POST", "password-reset/confirm", "Set a password with a reset token", "anyone with the token", reset_body,
     nullptr, 204, true},
    {F, "GET", "providers", "How one can sign in here", "anyone", nullptr, providers, 200, true},
    {F, "GET", "oauth/{provider}/start", "Start a provider sign-in (redirect)", "anyone", nullptr, nullptr, 303, true},
    {F, "POST", "oauth/{provider}/start", "Start a provider sign-in", "anyone", oauth_body, url_answer, 200, true},
    {F, "GET", "oauth/{provider}/callback", "The provider's redirect back", "the provider's redirect", nullptr, nullptr,
     303, true},
    {A, "GET", "identities", "Your linked sign-in identities", "signed in", nullptr, identities, 200},
    {A, "DELETE", "identities/{id}", "Unlink a sign-in identity", "signed in with a session", nullptr, nullptr, 204},
    {A, "GET", "passkeys", "Your passkeys", "signed in", nullptr, passkeys, 200},
    {A, "DELETE", "passkeys/{id}", "Remove a passkey", "signed in with a session", nullptr, nullptr, 204},
    {A, "POST", "passkeys/register/options", "Begin adding a passkey", "signed in with a session", nullptr,
     public_key_options, 200},
    {A, "POST", "passkeys/register/verify", "Finish adding a passkey", "signed in with a session", credential_body,
     passkey_answer, 201},
    {F, "POST", "passkeys/login/options", "Begin a passkey sign-in", "anyone", passkey_login_body, public_key_options,
     200, true},
    {F, "POST", "passkeys/login/verify", "Finish a passkey sign-in", "anyone", credential_login_body, session_answer,
     200, true},
    {tool("user_list"), "GET", "admin/users", "Every user", "platform admins", nullptr, users, 200},
    {tool("user_update"), "PATCH", "admin/users/{id}", "Disable a user, or grant platform admin", "platform admins",
     user_change, user_answer, 200},
    {tool("member_list"), "GET", "orgs/{org}/members", "An org's members", "org members", nullptr, members, 200},
    {tool("member_update"), "PUT", "orgs/{org}/members/{user_id}", "Change a member's role", "org owners and admins",
     role_body, role_answer, 200},
    {tool("member_remove"), "DELETE", "orgs/{org}/members/{user_id}", "Remove a member (or leave)",
     "org owners and admins, or the member leaving", nullptr, nullptr, 204},
    {tool("invitation_list"), "GET", "orgs/{org}/invitations", "An org's pending invitations", "org owners and admins",
     nullptr, invitations, 200},
    {tool("invitation_revoke"), "DELETE", "orgs/{org}/invitations/{id}", "Revoke an invitation",
     "org owners and admins", nullptr, nullptr, 204},
    {tool("agent_identity_list"), "GET", "orgs/{org}/agent-identities", "An org's tailnet and Access agent identities",
     "org members", nullptr, agent_identities, 200},
    {tool("agent_identity_set"), "PUT", "orgs/{org}/agent-identities",
     "Map a tailnet or Access identity to a role in the org", "org owners and admins", agent_identity_body,
     agent_identity_answer, 200},
    {tool("agent_identity_remove"), "DELETE", "orgs/{org}/agent-identities/{id}", "Remove an agent identity",
     "org owners and admins", nullptr, nullptr, 204},
    {tool("token_list"), "GET", "orgs/{org}/tokens", "Every API token in an org", "org owners and admins", nullptr,
     org_tokens, 200},
}};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The letters and digits of a path as "_"-joined words.
std::string words(std::string_view path) {
  std::string out;
  bool gap = false;
  for (char c : path) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!word) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += '_';
    gap = false;
    out += c;
  }
  return out;
}

json params(std::string_view path) {
  json out = json::array();
  while (true) {
    const std::size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    if (seg.size() > 1 && seg.front() == '{' && seg.back() == '}') {
      std::string_view name = seg.substr(1, seg.size() - 2);
      const bool integer = name == "id" || name == "user_id";
      std::string_view meaning = name == "id"        ? "Its number, as the list shows it."
                                 : name == "user_id" ? "The member's account number."
                                 : name == "org"     ? "The org's name."
                                 : name == "provider" ? "The sign-in provider: github, google or oidc."
                                                      : "";
      json param{{"name", name}, {"in", "path"}, {"required", true}, {"schema", t(integer ? "integer" : "string")}};
      if (!meaning.empty()) param["description"] = meaning;
      out.push_back(std::move(param));
    }
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

json user_properties() {
  return {{"id", t("integer")},          {"email", t("string")},      {"name", t("string")},
          {"platform_admin", t("boolean")}, {"created_at", t("integer")}, {"disabled", t("boolean")},
          {"has_password", t("boolean")}};
}
json user_required() {
  return json::array({"id", "email", "name", "platform_admin", "created_at", "disabled", "has_password"});
}

// What a field of the accounts half means, by its name: given to every
// property that says nothing of itself, so that a field reads the same in
// every request and answer (times are seconds since the epoch).
constexpr std::pair<std::string_view, std::string_view> kMeanings[] = {
    {"id", "Its number."},
    {"user_id", "The account's number."},
    {"org", "The org's name."},
    {"name", "Its name, as lists show it."},
    {"email", "The email address."},
    {"role", "The role in the org."},
    {"user", "The account."},
    {"users", "The accounts."},
    {"memberships", "The orgs the account belongs to, with its role in each."},
    {"membership", "The membership the call made."},
    {"members", "The org's members."},
    {"created_at", "When it was made."},
    {"created_by", "Who made it."},
    {"expires_at", "When it ends."},
    {"idle_expires_at", "When it ends if left unused until then."},
    {"last_used", "When it was last used; null: never."},
    {"last_seen", "When it was last used."},
    {"last_active", "When the account last made a call; null: never."},
    {"accepted_at", "When it was accepted; null: not yet."},
    {"invited_by", "The number of the account that invited; null: an invitation made on the host."},
    {"platform_admin", "The account manages the host's users and orgs."},
    {"disabled", "The account may not sign in."},
    {"has_password", "The account has a password."},
    {"password", "The password: at least 12 characters."},
    {"current_password", "The password now."},
    {"new_password", "The new password: at least 12 characters."},
    {"token", "The token, shown only once."},
    {"tokens", "The API tokens (never their values)."},
    {"info", "The token's record."},
    {"scopes", "What the token may do: read, deploy, admin, tool:GLOB."},
    {"session", "The session the answer's cookie carries."},
    {"sessions", "The account's sessions."},
    {"current", "This is the session making the call."},
    {"user_agent", "The browser's User-Agent at sign-in."},
    {"ip", "The address it signed in from."},
    {"invitation", "The invitation."},
    {"invitations", "The pending invitations."},
    {"link", "The invitation's link, when --public-url is set; else null."},
    {"account_exists", "An account with this email exists: accepting joins it to the org."},
    {"created", "The call made a new account."},
    {"public_key", "The public key, in OpenSSH's one-line form."},
    {"fingerprint", "The key's SHA256 fingerprint."},
    {"algorithm", "The key's type, such as ssh-ed25519."},
    {"ssh_key", "The SSH key."},
    {"ssh_keys", "The account's SSH keys."},
    {"passkey", "The passkey."},
    {"passkeys", "The account's passkeys; in Providers, whether passkey sign-in is offered."},
    {"credential_id", "The passkey's credential id (base64url)."},
    {"alg", "The passkey's COSE algorithm."},
    {"sign_count", "The authenticator's signature counter."},
    {"transports", "How the browser reaches the authenticator (usb, nfc, ble, internal, hybrid)."},
    {"aaguid", "The authenticator's model; null when it gives none."},
    {"identity", "The identity."},
    {"identities", "The identities."},
    {"provider", "The sign-in provider: github, google or oidc."},
    {"provider_id", "The provider's own number for the person, when it has one."},
    {"providers", "The sign-in providers offered."},
    {"label", "What the sign-in page shows for it."},
    {"subject", "Who the provider or the edge says it is."},
    {"email_verified", "The provider vouches for the email."},
    {"kind", "Which kind it is."},
    {"note", "A note for people, kept with it."},
    {"start", "Where a browser starts this provider's sign-in."},
    {"url", "The provider's page to send the browser to."},
    {"next", "Where the browser goes after signing in: a path on this server."},
    {"invite", "An invitation token to accept once signed in."},
    {"intent", "login signs in; link adds the provider's identity to the signed-in account."},
    {"open_signup", "A verified provider email makes an account without an invitation (--open-signup)."},
    {"needed", "No account exists yet: first-run setup is open."},
    {"edge", "Who the tailnet or Cloudflare Access says is calling; null: nothing in front of kyv vouched."},
    {"superadmin", "How the caller is a superadmin; null: it is not one."},
    {"available", "What the server can match agent identities with."},
    {"reach", "Who already has the server's whole reach, by how they are known."},
    {"platform_admins", "The platform admins (accounts)."},
    {"access_superadmins", "The superadmins by Cloudflare Access identity (--superadmin-access)."},
    {"tailnet_superadmins", "The superadmins by tailnet identity (--superadmin-tailnet)."},
    {"count", "How many there are."},
    {"source", "How the caller is a superadmin, as one label: token:NAME, tailnet:LOGIN, access:NAME or dev:EMAIL."},
    {"via", "The same, as a record: what the request carried that made it a superadmin."},
    {"account", "The superadmin is also a kyv account."},
    {"ok", "The request was taken."},
    {"error", "The error's code: invalid, unauthorized, forbidden, not_found, csrf, ..."},
    {"message", "What went wrong, for people."},
};

// Gives each property of `schema` (and of the objects inside it) that has
// no description the meaning of its name.
void describe(json& schema) {
  if (!schema.is_object()) return;
  if (auto p = schema.find("properties"); p != schema.end() && p->is_object()) {
    for (auto& [name, prop] : p->items()) {
      if (prop.is_object() && !prop.contains("description")) {
        for (const auto& [field, meaning] : kMeanings) {
          if (field == name) {
            prop["description"] = meaning;
            break;
          }
        }
      }
      describe(prop);
    }
  }
  for (const char* key : {"items", "additionalProperties"}) {
    if (auto it = schema.find(key); it != schema.end()) describe(*it);
  }
  for (const char* key : {"oneOf", "anyOf"}) {
    if (auto it = schema.find(key); it != schema.end() && it->is_array()) {
      for (auto& alt : *it) describe(alt);
    }
  }
}

}  // namespace

json r(std::string_view name) {
  json j = json::object();
  j["$ref"] = fmt::format("#/components/schemas/{}", name);
  return j;
}

json obj(json properties, const json& required) {
  json j = json::object();
  j["type"] = "object";
  j["properties"] = std::move(properties);
  j["required"] = required;
  return j;
}

json obj(json properties, std::initializer_list<std::string_view> required) {
  json names = json::array();
  for (auto n : required) names.push_back(n);
  return obj(std::move(properties), names);
}

json list(std::string_view key, std::string_view schema) {
  return obj(json{{key, array_of(r(schema))}}, {key});
}

std::span<const AuthRoute> auth_routes() { return kRoutes; }

json paths() {
  json out = json::object();
  // Shared by every operation: built once, copied.
  const json error{{"description", "An error"}, {"content", {{"application/json", {{"schema", r("AuthError")}}}}}};
  for (const AuthRoute& row : kRoutes) {
    const std::string path = fmt::format("/api/v1/auth/{}", row.path);
    const std::string m = lower(row.method);
    json op{{"operationId", fmt::format("auth_{}_{}", m, words(row.path))},
            {"tags", json::array({"identity"})},
            {"summary", row.summary},
            {"description", fmt::format("Who: {}.", row.who)}};
    json ok;
    if (row.answer) {
      json answer = row.answer();
      describe(answer);
      ok = {{"description", "OK"}, {"content", {{"application/json", {{"schema", std::move(answer)}}}}}};
    } else if (row.status == 303) {
      ok = {{"description", "A redirect (Location)"}};
    } else {
      ok = {{"description", "No content"}};
    }
    json responses = json::object();
    responses["default"] = error;
    responses[std::to_string(row.status)] = std::move(ok);
    op["responses"] = std::move(responses);
    op[row.marker.kind == Marker::Kind::Tool ? "x-kyv-tool" : "x-kyv-browser-only"] = row.marker.text;
    json p = params(row.path);
    // The router refuses a write without a bearer token unless it carries
    // this header (a browser cannot send it cross-site): a client of a
    // credential-free write always sends it.
    if (m != "get") {
      p.push_back({{"name", "X-Kyv-Csrf"},
                   {"in", "header"},
                   {"required", row.open},
                   {"schema", {{"type", "string"}, {"enum", json::array({"1"})}}},
                   {"description", "1; needed on every write made without a bearer token, else 403 \"csrf\"."}});
    }
    if (!p.empty()) op["parameters"] = std::move(p);
    if (row.body) {
      json body = row.body();
      describe(body);
      op["requestBody"] = {{"required", true}, {"content", {{"application/json", {{"schema", std::move(body)}}}}}};
    }
    // Signing in, setup, invitations and resets are for callers without a
    // credential: the global requirement does not hold for them.
    if (row.open) op["security"] = json::array();
    out[path][m] = std::move(op);
  }
  return out;
}

json schemas() {
  json out = json::object();
  json user = obj(user_properties(), user_required());

  json token_props{{"id", t("integer")},          {"name", t("string")},          {"user_id", t("integer")},
                   {"org", nullable("string")},     {"created_at", t("integer")},   {"last_used", nullable("integer")},
                   {"expires_at", nullable("integer")}, {"scopes", array_of(t("string"))}};
  json token_required =
      json::array({"id", "name", "user_id", "org", "created_at", "last_used", "expires_at", "scopes"});
  json api_token = obj(token_props, token_required);
  json org_props = token_props;
  org_props["user"] = obj({{"id", t("integer")}, {"email", t("string")}, {"name", t("string")}}, {"id", "email", "name"});
  json org_required = token_required;
  org_required.push_back("user");
  json org_token = obj(std::move(org_props), org_required);

  json admin_user = user;
  admin_user["properties"]["memberships"] = array_of(r("Membership"));
  admin_user["properties"]["last_active"] = nullable("integer");
  admin_user["required"].push_back("memberships");
  admin_user["required"].push_back("last_active");

  out["Role"] = string_enum({"owner", "admin", "member", "viewer"});
  out["AuthError"] = obj({{"error", t("string")}, {"message", t("string")}}, {"error", "message"});
  out["User"] = std::move(user);
  out["AdminUser"] = std::move(admin_user);
  out["Membership"] = obj({{"org", t("string")}, {"role", r("Role")}}, {"org", "role"});
  out["Member"] = obj({{"user", r("User")}, {"role", r("Role")}, {"last_active", nullable("integer")}},
                      {"user", "role", "last_active"});
  out["AgentIdentity"] = obj({{"id", t("integer")},
                              {"org", t("string")},
                              {"kind", string_enum({"tailnet", "access"})},
                              {"subject", t("string")},
                              {"role", r("Role")},
                              {"note", t("string")},
                              {"created_at", t("integer")},
                              {"created_by", t("string")}},
                             {"id", "org", "kind", "subject", "role", "note", "created_at", "created_by"});
  out["Session"] = obj({{"id", t("integer")},
                        {"user_id", t("integer")},
                        {"created_at", t("integer")},
                        {"last_seen", t("integer")},
                        {"expires_at", t("integer")},
                        {"idle_expires_at", t("integer")},
                        {"user_agent", nullable("string")},
                        {"ip", nullable("string")},
                        {"current", t("boolean")}},
                       {"id", "user_id", "created_at", "last_seen", "expires_at", "idle_expires_at", "user_agent", "ip",
                        "current"});
  out["ApiToken"] = std::move(api_token);
  out["OrgToken"] = std::move(org_token);
  out["Invitation"] = obj({{"id", t("integer")},
                           {"org", t("string")},
                           {"email", t("string")},
                           {"role", r("Role")},
                           {"invited_by", nullable("integer")},
                           {"created_at", t("integer")},
                           {"expires_at", t("integer")},
                           {"accepted_at", nullable("integer")}},
                          {"id", "org", "email", "role", "invited_by", "created_at", "expires_at", "accepted_at"});
  out["InvitationInfo"] = obj({{"org", t("string")},
                               {"email", t("string")},
                               {"role", r("Role")},
                               {"expires_at", t("integer")},
                               {"account_exists", t("boolean")}},
                              {"org", "email", "role", "expires_at", "account_exists"});
  out["SshKey"] = obj({{"id", t("integer")},
                       {"user_id", t("integer")},
                       {"name", t("string")},
                       {"algorithm", t("string")},
                       {"public_key", t("string")},
                       {"fingerprint", t("string")},
                       {"created_at", t("integer")},
                       {"last_used", nullable("integer")}},
                      {"id", "user_id", "name", "algorithm", "public_key", "fingerprint", "created_at", "last_used"});
  json signin = sign_in_schemas();
  if (signin.is_object()) {
    for (auto& [name, schema] : signin.items()) out[name] = schema;
  }
  for (auto& [name, schema] : out.items()) describe(schema);
  return out;
}

json sign_in_schemas() {
  json out = json::object();
  out["SessionAnswer"] = obj(
      {{"user", r("User")},
       {"memberships", array_of(r("Membership"))},
       {"session", obj({{"id", t("integer")}, {"expires_at", t("integer")}, {"idle_expires_at", t("integer")}},
                       {"id", "expires_at", "idle_expires_at"})}},
      {"user", "memberships", "session"});
  out["Identity"] = obj({{"id", t("integer")},
                         {"user_id", t("integer")},
                         {"provider", t("string")},
                         {"provider_id", nullable("string")},
                         {"label", t("string")},
                         {"subject", t("string")},
                         {"email", nullable("string")},
                         {"email_verified", t("boolean")},
                         {"created_at", t("integer")},
                         {"last_used", nullable("integer")}},
                        {"id", "user_id", "provider", "provider_id", "label", "subject", "email", "email_verified",
                         "created_at", "last_used"});
  out["EdgeIdentity"] = obj({{"kind", string_enum({"tailnet", "access"})},
                             {"subject", described(t("string"), "The tailnet login, or the Access subject.")},
                             {"name", described(t("string"), "The tailnet login, or the Access email.")},
                             {"email", described(nullable("string"), "An email the front door vouches for.")},
                             {"node", described(t("string"), "The tailnet node.")},
                             {"can_claim", described(t("boolean"), "May claim first-run setup.")}},
                            {"kind", "subject", "name", "email", "can_claim"});
  out["Passkey"] = obj({{"id", t("integer")},
                        {"user_id", t("integer")},
                        {"credential_id", t("string")},
                        {"name", t("string")},
                        {"alg", t("integer")},
                        {"sign_count", t("integer")},
                        {"transports", array_of(t("string"))},
                        {"aaguid", nullable("string")},
                        {"created_at", t("integer")},
                        {"last_used", nullable("integer")}},
                       {"id", "user_id", "credential_id", "name", "alg", "sign_count", "transports", "aaguid",
                        "created_at", "last_used"});
  out["Provider"] = obj({{"id", t("string")},
                         {"label", t("string")},
                         {"kind", string_enum({"oauth2", "oidc"})},
                         {"start", t("string")}},
                        {"id", "label", "kind", "start"});
  out["Providers"] = obj({{"providers", array_of(r("Provider"))},
                          {"password", t("boolean")},
                          {"passkeys", t("boolean")},
                          {"open_signup", t("boolean")}},
                         {"providers", "password", "passkeys", "open_signup"});
  json auth = tagged({"session", "api_token", "access", "superadmin", "workspace", "agent"});
  auth["description"] =
      "How the caller signed in: {kind: session, id}, {kind: api_token, id, org, name, scopes?}, {kind: access}, "
      "{kind: superadmin, source}, {kind: workspace, org, name}, {kind: agent, label}.";
  json superadmin =
      obj({{"source", t("string")}, {"via", tagged({"token", "tailnet", "access", "dev"})}, {"account", t("boolean")}},
          {"source", "via", "account"});
  out["Me"] = obj({{"user", r("User")},
                   {"platform_admin", t("boolean")},
                   {"memberships", array_of(r("Membership"))},
                   {"orgs", described(array_of(t("string")), "Every org this caller can open.")},
                   {"auth", std::move(auth)},
                   {"superadmin", {{"oneOf", json::array({t("null"), std::move(superadmin)})}}},
                   {"unreachable",
                    described(array_of(obj({{"server", described(t("string"), "The server that did not answer.")},
                                           {"error", described(t("string"), "What asking it ended in.")}},
                                          {"server", "error"})),
                              "Servers of the fleet holding an org of this caller's that did not say which of "
                              "theirs exist; their orgs are listed all the same. Absent when every one answered.")}},
                  {"user", "platform_admin", "memberships", "orgs", "auth", "superadmin"});
  for (auto& [name, schema] : out.items()) describe(schema);
  return out;
}

json reach(bool you) {
  json props{{"count", t("integer")},
             {"who", described(array_of(t("string")),
                               "Emails, logins or client ids; empty unless the caller owns or administers the org.")}};
  json required = json::array({"count", "who"});
  if (you) {
    props["you"] = described(t("boolean"), "The caller is one of them.");
    required.push_back("you");
  }
  return obj(std::move(props), required);
}

json agent_identities() {
  json reaches = obj({{"platform_admins", reach(false)},
                      {"access_superadmins", reach(true)},
                      {"tailnet_superadmins", reach(true)}},
                     {"platform_admins", "access_superadmins", "tailnet_superadmins"});
  json available = obj(
      {{"tailnet_listen", described(array_of(t("string")),
                                    "The tailnet --listen addresses; empty when no tailnet peer can reach the server.")},
       {"access", described(t("boolean"), "Cloudflare Access guards a listener.")},
       {"public_url", described(nullable("string"), "The server's --public-url, null when unset.")},
       {"reach", std::move(reaches)}},
      {"tailnet_listen", "access", "public_url", "reach"});
  return obj({{"identities", array_of(r("AgentIdentity"))}, {"available", std::move(available)}},
             {"identities", "available"});
}

json agent_identity_body() {
  return obj({{"kind", string_enum({"tailnet", "access"})},
              {"subject", described(t("string"), "Tailnet: a login name or tag:name. Access: the email of someone who "
                                                 "is not a kyv user, or a service token's client id.")},
              {"role", string_enum({"admin", "member", "viewer"})},
              {"note", t("string")}},
             {"kind", "subject", "role"});
}

json agent_identity_answer() { return obj({{"identity", r("AgentIdentity")}}, {"identity"}); }

}  // namespace kyv_server::auth::http::spec
