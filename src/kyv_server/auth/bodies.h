// The JSON records the accounts routes read from request bodies, the
// records of the account operations read from bodies and tool arguments
// alike, and the one body reader that turns any reading fault into
// Invalid "request body: {}".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/org/json.h"
#include "kyv_core/record.h"
#include "kyv_server/auth/error.h"
#include "kyv_server/auth/principal.h"

namespace kyv_server::auth {

// Roles and agent kinds as words: "unknown variant `x`, expected ..." for
// anything else.
const kyv_core::record::WordList<Role>& word_list(Role);
const kyv_core::record::WordList<AgentKind>& word_list(AgentKind);

}  // namespace kyv_server::auth

namespace kyv_server::auth::ops {

// Mint an API token. Undeclared keys are refused.
struct NewToken {
  std::string name;
  std::optional<OrgId> org;
  std::optional<std::string> expires;
  std::vector<std::string> scopes;
  bool superadmin = false;
  static const kyv_core::record::Table<NewToken>& table();
};

// Disable or enable a user, grant or drop platform admin. Undeclared keys
// are refused.
struct UserChange {
  std::optional<bool> disabled;
  std::optional<bool> platform_admin;
  static const kyv_core::record::Table<UserChange>& table();
};

// Add or update an org agent identity. Undeclared keys are refused; `org`
// is carried for callers that take it from the body and is never checked.
struct NewAgentIdentity {
  AgentKind kind = AgentKind::Tailnet;
  std::string subject;
  Role role = Role::Viewer;
  std::optional<std::string> note;
  std::optional<std::string> org;
  static const kyv_core::record::Table<NewAgentIdentity>& table();
};

}  // namespace kyv_server::auth::ops

namespace kyv_server::auth::http {

struct SetupBody {
  std::optional<std::string> setup_token;
  std::optional<std::string> email;
  std::string name;
  std::optional<std::string> password;
  static const kyv_core::record::Table<SetupBody>& table();
};

struct LoginBody {
  std::string email;
  std::string password;
  static const kyv_core::record::Table<LoginBody>& table();
};

struct InviteBody {
  OrgId org = OrgId::default_org();
  std::string email;
  std::optional<Role> role;
  static const kyv_core::record::Table<InviteBody>& table();
};

struct TokenBody {
  std::string token;
  static const kyv_core::record::Table<TokenBody>& table();
};

struct AcceptBody {
  std::string token;
  std::string name;
  std::optional<std::string> password;
  static const kyv_core::record::Table<AcceptBody>& table();
};

struct SshKeyBody {
  std::string public_key;
  std::optional<std::string> name;
  static const kyv_core::record::Table<SshKeyBody>& table();
};

struct PasswordBody {
  std::string current_password;
  std::string new_password;
  static const kyv_core::record::Table<PasswordBody>& table();
};

struct EmailBody {
  std::string email;
  static const kyv_core::record::Table<EmailBody>& table();
};

struct ResetConfirmBody {
  std::string token;
  std::string password;
  static const kyv_core::record::Table<ResetConfirmBody>& table();
};

struct OauthStartBody {
  std::optional<std::string> next;
  std::optional<std::string> invite;
  std::optional<std::string> intent;
  static const kyv_core::record::Table<OauthStartBody>& table();
};

struct PasskeyOptionsBody {
  std::optional<std::string> email;
  static const kyv_core::record::Table<PasskeyOptionsBody>& table();
};

struct AssertionResponse {
  std::string client_data_json;
  std::string authenticator_data;
  std::string signature;
  std::optional<std::string> user_handle;
  static const kyv_core::record::Table<AssertionResponse>& table();
};

struct AssertionCredential {
  std::optional<std::string> id;
  std::optional<std::string> raw_id;
  AssertionResponse response;
  static const kyv_core::record::Table<AssertionCredential>& table();
};

struct PasskeyLoginBody {
  AssertionCredential credential;
  static const kyv_core::record::Table<PasskeyLoginBody>& table();
};

struct AttestationResponse {
  std::string client_data_json;
  std::string attestation_object;
  std::vector<std::string> transports;
  static const kyv_core::record::Table<AttestationResponse>& table();
};

struct AttestationCredential {
  AttestationResponse response;
  static const kyv_core::record::Table<AttestationCredential>& table();
};

struct PasskeyRegisterBody {
  std::optional<std::string> name;
  AttestationCredential credential;
  static const kyv_core::record::Table<PasskeyRegisterBody>& table();
};

struct RoleBody {
  Role role = Role::Viewer;
  static const kyv_core::record::Table<RoleBody>& table();
};

// The reader's fault, as every route answers it.
AuthError body_error(const kyv_core::error::Error& e);

// The record of a route from its whole body.
template <class T>
T body(std::string_view bytes) {
  try {
    return kyv_core::record::from_json<T>(bytes);
  } catch (const kyv_core::error::Error& e) {
    throw body_error(e);
  }
}

// As `body`, reading a body of nothing but white space as an empty object.
template <class T>
T body_or_empty(std::string_view bytes) {
  if (bytes.find_first_not_of(" \t\r\n") == std::string_view::npos) return body<T>("{}");
  return body<T>(bytes);
}

// A record of the account operations from already parsed JSON (tool
// arguments); the fault is the reader's bare message, for the caller to wrap.
template <class T>
T from_value(const nlohmann::json& value) {
  return kyv_core::record::from_json_value<T>(value);
}

}  // namespace kyv_server::auth::http
