#include "kyv_server/auth/bodies.h"

namespace kyv_server::auth {

namespace rec = kyv_core::record;

const rec::WordList<Role>& word_list(Role) {
  static const rec::WordList<Role> w("Role", {{Role::Viewer, "viewer"},
                                              {Role::Member, "member"},
                                              {Role::Admin, "admin"},
                                              {Role::Owner, "owner"}});
  return w;
}

const rec::WordList<AgentKind>& word_list(AgentKind) {
  static const rec::WordList<AgentKind> w("AgentKind", {{AgentKind::Tailnet, "tailnet"}, {AgentKind::Access, "access"}});
  return w;
}

}  // namespace kyv_server::auth

namespace kyv_server::auth::ops {

namespace rec = kyv_core::record;
using rec::field;

const rec::Table<NewToken>& NewToken::table() {
  static const rec::Table<NewToken> t("NewToken",
                                      {
                                          field("name", &NewToken::name).require(),
                                          field("org", &NewToken::org),
                                          field("expires", &NewToken::expires),
                                          field("scopes", &NewToken::scopes),
                                          field("superadmin", &NewToken::superadmin),
                                      });
  return t;
}

const rec::Table<UserChange>& UserChange::table() {
  static const rec::Table<UserChange> t("UserChange", {
                                                          field("disabled", &UserChange::disabled),
                                                          field("platform_admin", &UserChange::platform_admin),
                                                      });
  return t;
}

const rec::Table<NewAgentIdentity>& NewAgentIdentity::table() {
  static const rec::Table<NewAgentIdentity> t("NewAgentIdentity", {
                                                                      field("kind", &NewAgentIdentity::kind).require(),
                                                                      field("subject", &NewAgentIdentity::subject).require(),
                                                                      field("role", &NewAgentIdentity::role).require(),
                                                                      field("note", &NewAgentIdentity::note),
                                                                      field("org", &NewAgentIdentity::org),
                                                                  });
  return t;
}

}  // namespace kyv_server::auth::ops

namespace kyv_server::auth::http {

namespace rec = kyv_core::record;
using rec::field;
using rec::Unknown;

// Every route's own record reads as "struct B" in messages and refuses a
// key it does not declare, naming it: a misspelt field would otherwise be
// dropped and the route answer as if it were absent. A passkey credential
// ("struct Cred") and its response ("struct Resp") are the browser's own
// JSON, which carries more members than are read (type,
// clientExtensionResults, ...), and pass over the others.
#define KYV_TABLE(T, NAME, UNKNOWN, ...)                       \
  const rec::Table<T>& T::table() {                            \
    static const rec::Table<T> t(NAME, UNKNOWN, {__VA_ARGS__}); \
    return t;                                                  \
  }
#define KYV_BODY_TABLE(T, NAME, ...) KYV_TABLE(T, NAME, Unknown::Refuse, __VA_ARGS__)
#define KYV_BROWSER_TABLE(T, NAME, ...) KYV_TABLE(T, NAME, Unknown::Skip, __VA_ARGS__)

KYV_BODY_TABLE(SetupBody, "B", field("setup_token", &SetupBody::setup_token), field("email", &SetupBody::email),
               field("name", &SetupBody::name), field("password", &SetupBody::password))
KYV_BODY_TABLE(LoginBody, "B", field("email", &LoginBody::email).require(),
               field("password", &LoginBody::password).require())
KYV_BODY_TABLE(InviteBody, "B", field("org", &InviteBody::org).require(), field("email", &InviteBody::email).require(),
               field("role", &InviteBody::role))
KYV_BODY_TABLE(TokenBody, "B", field("token", &TokenBody::token).require())
KYV_BODY_TABLE(AcceptBody, "B", field("token", &AcceptBody::token).require(), field("name", &AcceptBody::name),
               field("password", &AcceptBody::password))
KYV_BODY_TABLE(SshKeyBody, "B", field("public_key", &SshKeyBody::public_key).require(),
               field("name", &SshKeyBody::name))
KYV_BODY_TABLE(PasswordBody, "B", field("current_password", &PasswordBody::current_password).require(),
               field("new_password", &PasswordBody::new_password).require())
KYV_BODY_TABLE(EmailBody, "B", field("email", &EmailBody::email).require())
KYV_BODY_TABLE(ResetConfirmBody, "B", field("token", &ResetConfirmBody::token).require(),
               field("password", &ResetConfirmBody::password).require())
KYV_BODY_TABLE(OauthStartBody, "B", field("next", &OauthStartBody::next), field("invite", &OauthStartBody::invite),
               field("intent", &OauthStartBody::intent))
KYV_BODY_TABLE(PasskeyOptionsBody, "B", field("email", &PasskeyOptionsBody::email))
KYV_BROWSER_TABLE(AssertionResponse, "Resp", field("clientDataJSON", &AssertionResponse::client_data_json).require(),
               field("authenticatorData", &AssertionResponse::authenticator_data).require(),
               field("signature", &AssertionResponse::signature).require(),
               field("userHandle", &AssertionResponse::user_handle))
KYV_BROWSER_TABLE(AssertionCredential, "Cred", field("id", &AssertionCredential::id),
               field("rawId", &AssertionCredential::raw_id),
               field("response", &AssertionCredential::response).require())
KYV_BODY_TABLE(PasskeyLoginBody, "B", field("credential", &PasskeyLoginBody::credential).require())
KYV_BROWSER_TABLE(AttestationResponse, "Resp",
               field("clientDataJSON", &AttestationResponse::client_data_json).require(),
               field("attestationObject", &AttestationResponse::attestation_object).require(),
               field("transports", &AttestationResponse::transports))
KYV_BROWSER_TABLE(AttestationCredential, "Cred", field("response", &AttestationCredential::response).require())
KYV_BODY_TABLE(PasskeyRegisterBody, "B", field("name", &PasskeyRegisterBody::name),
               field("credential", &PasskeyRegisterBody::credential).require())
KYV_BODY_TABLE(RoleBody, "B", field("role", &RoleBody::role).require())

#undef KYV_BROWSER_TABLE
#undef KYV_BODY_TABLE
#undef KYV_TABLE

AuthError body_error(const kyv_core::error::Error& e) {
  return AuthError::invalid("request body: " + e.message());
}

}  // namespace kyv_server::auth::http
