// Request bodies of the accounts routes and the records of the account
// operations: what reads, and the exact "request body: ..." refusals.
#include "kyv_server/auth/bodies.h"

#include <functional>

#include <gtest/gtest.h>

#include "fixture.h"

namespace kyv_server::auth::test {
namespace {

using namespace kyv_server::auth::http;

// The refusal text of reading `text` with `read`, or "" when it reads.
std::string refusal(const std::function<void()>& read) {
  try {
    read();
  } catch (const AuthError& e) {
    EXPECT_EQ(e.kind(), AuthError::Kind::Invalid);
    return e.message();
  }
  return "";
}

template <class T>
std::function<void()> reads(std::string text) {
  return [text] { (void)body<T>(text); };
}
template <class T>
std::function<void()> reads_or_empty(std::string text) {
  return [text] { (void)body_or_empty<T>(text); };
}

TEST(Bodies, RefusalsCarryTheReadersReason) {
  struct Row {
    const char* what;
    std::function<void()> read;
    std::string want;  // "" when the body reads
  } rows[] = {
      {"empty login", reads<LoginBody>(""), "request body: EOF while parsing a value at line 1 column 0"},
      {"not JSON", reads<LoginBody>("email"), "request body: expected value at line 1 column 1"},
      {"trailing characters", reads<LoginBody>(R"({"email":"a","password":"b"} x)"),
       "request body: trailing characters at line 1 column 30"},
      {"password missing", reads<LoginBody>(R"({"email":"a"})"),
       "request body: missing field `password` at line 1 column 13"},
      {"both missing names email", reads<LoginBody>("{}"), "request body: missing field `email` at line 1 column 2"},
      {"extra member of any type", reads<LoginBody>(R"({"email":"a","password":"b","x":[1,{"y":null}]})"),
       "request body: unknown field `x`, expected `email` or `password` at line 1 column 31"},
      {"email twice", reads<LoginBody>(R"({"email":"a","email":"b","password":"c"})"),
       "request body: duplicate field `email` at line 1 column 20"},
      {"a string for the record", reads<LoginBody>(R"("hi")"),
       "request body: invalid type: string \"hi\", expected struct B"},
      {"member of the wrong type", reads<LoginBody>(R"({"email":1,"password":"b"})"),
       "request body: invalid type: integer `1`, expected a string"},
      {"case matters", reads<LoginBody>(R"({"Email":"a","password":"b"})"),
       "request body: unknown field `Email`, expected `email` or `password` at line 1 column 8"},
      {"token before password", reads<ResetConfirmBody>("{}"), "request body: missing field `token` at line 1 column 2"},
      {"current before new", reads<PasswordBody>("{}"),
       "request body: missing field `current_password` at line 1 column 2"},
      {"org before email", reads<InviteBody>("{}"), "request body: missing field `org` at line 1 column 2"},
      {"reserved org", reads<InviteBody>(R"({"org":"system","email":"a@b.c"})"),
       "request body: org name \"system\" is reserved: incus project kyv-system holds kyv's own services at line 1 "
       "column 15"},
      {"org with a capital", reads<InviteBody>(R"({"org":"Acme","email":"a@b.c"})"),
       "request body: org name \"Acme\": up to 31 characters of [a-z0-9-], starting with a letter at line 1 column 13"},
      {"role null", reads<InviteBody>(R"({"org":"acme","email":"a@b.c","role":null})"), ""},
      {"unknown role", reads<InviteBody>(R"({"org":"acme","email":"a@b.c","role":"boss"})"),
       "request body: unknown variant `boss`, expected one of `viewer`, `member`, `admin`, `owner` at line 1 column "
       "43"},
      {"options: empty", reads_or_empty<PasskeyOptionsBody>(""), ""},
      {"options: a line feed", reads_or_empty<PasskeyOptionsBody>("\n"), ""},
      {"options: null", reads_or_empty<PasskeyOptionsBody>("null"),
       "request body: invalid type: null, expected struct B"},
      {"start: blanks", reads_or_empty<OauthStartBody>(" \t\r\n"), ""},
      {"accept: empty is refused", reads<AcceptBody>("  "), "request body: EOF while parsing a value at line 1 column 2"},
      {"passkey: no signature",
       reads<PasskeyLoginBody>(R"({"credential":{"response":{"clientDataJSON":"a","authenticatorData":"b"}}})"),
       "request body: missing field `signature` at line 1 column 72"},
      {"passkey: no client data first",
       reads<PasskeyLoginBody>(R"({"credential":{"response":{}}})"),
       "request body: missing field `clientDataJSON` at line 1 column 28"},
      {"passkey: neither id", reads<PasskeyLoginBody>(
           R"({"credential":{"response":{"clientDataJSON":"a","authenticatorData":"b","signature":"c"}}})"), ""},
      {"passkey: a credential that is a number", reads<PasskeyLoginBody>(R"({"credential":5})"),
       "request body: invalid type: integer `5`, expected struct Cred"},
      {"passkey: a response that is a string", reads<PasskeyLoginBody>(R"({"credential":{"response":"x"}})"),
       "request body: invalid type: string \"x\", expected struct Resp"},
      {"register: transports null",
       reads<PasskeyRegisterBody>(
           R"({"credential":{"response":{"clientDataJSON":"a","attestationObject":"b","transports":null}}})"),
       "request body: invalid type: null, expected a sequence"},
      {"register: attestation missing",
       reads<PasskeyRegisterBody>(R"({"credential":{"response":{"clientDataJSON":"a"}}})"),
       "request body: missing field `attestationObject` at line 1 column 48"},
      {"setup: empty object", reads<SetupBody>("{}"), ""},
      {"setup: name null", reads<SetupBody>(R"({"name":null})"),
       "request body: invalid type: null, expected a string"},
      {"role body: another key", reads<RoleBody>(R"({"role":"admin","x":1})"),
       "request body: unknown field `x`, expected `role` at line 1 column 19"},
      {"token: another key", reads<ops::NewToken>(R"({"name":"ci","other":true})"),
       "request body: unknown field `other`, expected one of `name`, `org`, `expires`, `scopes`, `superadmin` at "
       "line 1 column 20"},
      {"setup: the token under another name", reads<SetupBody>(R"({"token":"kyv_setup_x"})"),
       "request body: unknown field `token`, expected one of `setup_token`, `email`, `name`, `password` at line 1 "
       "column 8"},
      {"passkey: the browser's other members pass",
       reads<PasskeyLoginBody>(R"({"credential":{"type":"public-key","clientExtensionResults":{},)"
                               R"("authenticatorAttachment":"platform","response":{"clientDataJSON":"a",)"
                               R"("authenticatorData":"b","signature":"c","attestationObject":null}}})"),
       ""},
      {"passkey: not beside the credential", reads<PasskeyLoginBody>(R"({"credential":{"response":{"clientDataJSON":)"
                                                                     R"("a","authenticatorData":"b","signature":"c"}},)"
                                                                     R"("x":1})"),
       "request body: unknown field `x`, expected `credential` at line 1 column 93"},
      {"token: name twice", reads<ops::NewToken>(R"({"name":"a","name":"b"})"),
       "request body: duplicate field `name` at line 1 column 18"},
      {"token: capital org", reads<ops::NewToken>(R"({"name":"a","org":"ACME"})"),
       "request body: org name \"ACME\": up to 31 characters of [a-z0-9-], starting with a letter at line 1 column 24"},
      {"token: scopes not a list", reads<ops::NewToken>(R"({"name":"a","scopes":"read"})"),
       "request body: invalid type: string \"read\", expected a sequence"},
      {"token: six elements", reads<ops::NewToken>(R"(["a",null,null,[],false,1])"),
       "request body: trailing characters at line 1 column 25"},
      {"token: empty array", reads<ops::NewToken>("[]"),
       "request body: invalid length 0, expected struct NewToken with 5 elements at line 1 column 2"},
      {"identity: unknown key", reads<ops::NewAgentIdentity>(R"({"kind":"tailnet","subject":"a","role":"member","x":1})"),
       "request body: unknown field `x`, expected one of `kind`, `subject`, `role`, `note`, `org` at line 1 column 51"},
      {"identity: bad kind", reads<ops::NewAgentIdentity>(R"({"kind":"ssh","subject":"a","role":"member"})"),
       "request body: unknown variant `ssh`, expected `tailnet` or `access` at line 1 column 13"},
      {"identity: org unchecked", reads<ops::NewAgentIdentity>(
           R"({"kind":{"access":null},"subject":"a","role":"member","org":"NOT AN ORG"})"), ""},
      {"user change: unknown key", reads<ops::UserChange>(R"({"admin":true})"),
       "request body: unknown field `admin`, expected `disabled` or `platform_admin` at line 1 column 8"},
      {"user change: not an object", reads<ops::UserChange>("true"),
       "request body: invalid type: boolean `true`, expected struct UserChange"},
  };
  for (const auto& r : rows) {
    std::string got = refusal(r.read);
    // Where a type refusal points inside the value is the shared reader's
    // business; its message and its presence are checked here.
    if (r.want.find(" at line ") == std::string::npos && got.find(" at line ") != std::string::npos) {
      got = got.substr(0, got.rfind(" at line "));
    }
    EXPECT_EQ(got, r.want) << r.what;
  }
}

TEST(Bodies, ValuesAndDefaults) {
  auto t = body<ops::NewToken>(R"({"name":"ci"})");
  EXPECT_EQ(t.name, "ci");
  EXPECT_FALSE(t.org);
  EXPECT_FALSE(t.expires);
  EXPECT_TRUE(t.scopes.empty());
  EXPECT_FALSE(t.superadmin);

  auto a = body<ops::NewToken>(R"(["ci", null, "30d"])");
  EXPECT_EQ(a.name, "ci");
  EXPECT_FALSE(a.org);
  EXPECT_EQ(a.expires, "30d");

  auto s = body<SetupBody>("{}");
  EXPECT_EQ(s.name, "");
  EXPECT_FALSE(s.email || s.password || s.setup_token);

  auto i = body<InviteBody>(R"({"org":"acme","email":"a@b.c","role":null})");
  EXPECT_FALSE(i.role);
  EXPECT_EQ(i.org.str(), "acme");

  auto reg = body<PasskeyRegisterBody>(R"({"credential":{"response":{"clientDataJSON":"a","attestationObject":"b"}}})");
  EXPECT_TRUE(reg.credential.response.transports.empty());

  auto id = body<ops::NewAgentIdentity>(R"({"kind":"access","subject":"bot@x.io","role":"admin","note":null})");
  EXPECT_EQ(id.kind, AgentKind::Access);
  EXPECT_EQ(id.role, Role::Admin);
  EXPECT_FALSE(id.note);

  // Tool arguments are read by the same rules, without a position.
  auto v = from_value<ops::UserChange>(nlohmann::json{{"disabled", true}});
  EXPECT_EQ(v.disabled, true);
  EXPECT_FALSE(v.platform_admin);
}

}  // namespace
}  // namespace kyv_server::auth::test
