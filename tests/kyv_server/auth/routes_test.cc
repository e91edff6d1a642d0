// The accounts API over a real listener: the CSRF and token-scope rules,
// every 405 and 404 answer, no-store everywhere, and the routes' answers.
#include "kyv_server/auth/routes.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "kyv_core/text.h"
#include "kyv_server/server_support.h"

namespace kyv_server::auth::test {
namespace {

using nlohmann::json;
using kyv_server_test::Served;

struct Routes : StoreFixture {
  std::unique_ptr<Served> served;
  std::shared_ptr<http::AuthApi> api;
  User root, owner, member;
  OrgId acme = OrgId::parse("acme");

  void SetUp() override {
    StoreFixture::SetUp();
    root = make_user("root@example.com", true);
    owner = make_user("owner@example.com");
    member = make_user("member@example.com");
    store->set_member(acme, owner.id, Role::Owner);
    store->set_member(acme, member.id, Role::Member);
    // The fixture owns the store; the API borrows it.
    std::shared_ptr<AuthStore> shared(store.get(), [](AuthStore*) {});
    http::ApiConfig config;
    config.public_url = "https://kyv.example.com/";
    config.audit_log = kyv_server::audit::AuditLog::open(audit_path(), {});
    api = std::make_shared<http::AuthApi>(shared, config);
    auto route = http::AuthApi::router(api);
    served = std::make_unique<Served>(
        kyv_server::server::listen::HttpListener::bind_tcp("127.0.0.1:0"),
        kyv_server_test::handler_of([route](const server::http::Request& req) {
          auto r = route(req);
          return r ? *r : server::http::Response::text(418, "not the accounts API");
        }));
  }
  void TearDown() override { served.reset(); }

  std::filesystem::path audit_path() const { return dir.path() / "state" / "audit.db"; }
  // The audit rows after `after` as "action|target|org|outcome|actor|details|surface" lines,
  // read with the sqlite3 command line.
  std::vector<std::string> audit_rows(std::int64_t after = 0) const {
    auto r = kyv_test::run_command("sqlite3 '" + audit_path().string() +
                                   "' \"SELECT action, target, org, outcome, actor, details, surface FROM audit WHERE id > " +
                                   std::to_string(after) + " ORDER BY id\" 2>&1");
    std::vector<std::string> out;
    std::string_view rest = r.out;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      out.emplace_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return out;
  }
  std::int64_t audit_head() const { return static_cast<std::int64_t>(audit_rows().size()); }

  Answer call(const std::string& method, const std::string& path, std::vector<std::string> headers = {},
              const std::string& body = "") {
    std::string raw = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    for (const auto& h : headers) raw += h + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    raw += "\r\n" + body;
    std::string got = kyv_server_test::exchange(served->port(), raw);
    Answer a;
    a.head = got.substr(0, got.find("\r\n\r\n"));
    a.status = std::stoi(kyv_server_test::status_line(got).substr(9, 3));
    std::string b = kyv_server_test::body_of(got);
    if (!b.empty()) a.body = json::parse(b, nullptr, false);
    return a;
  }
  std::string session_of(const User& u) { return "Cookie: kyv_session=" + store->start_session(u.id, {}).secret; }
  std::string bearer(const User& u, std::vector<std::string> scopes, std::optional<OrgId> org = std::nullopt) {
    return "Authorization: Bearer " + store->create_api_token_scoped(u.id, org, "t", std::nullopt, scopes).secret;
  }
};

TEST_F(Routes, CsrfAndTokenScopes) {
  const std::string root_s = session_of(root);
  const std::string read_tok = bearer(root, {"read"});
  const std::string both_tok = bearer(root, {"read", "admin"});
  const std::string plain_tok = "authorization: bearer " + store->create_api_token_scoped(root.id, std::nullopt, "p", std::nullopt, {}).secret;
  const std::string scoped = "this token's scopes do not cover changing accounts, tokens or members (it needs admin)";
  const std::string key = R"({"public_key":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHVybWjZpsvmbr9dhxQnL+tmeqpqW0IvKmPoSTBh5S9m"})";
  struct Row {
    const char* what;
    std::string method, path;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string code;  // "" for a success
  } rows[] = {
      {"no header", "POST", "/api/v1/auth/invitations", {root_s}, R"({"org":"acme","email":"a@b.c"})", 403, "csrf"},
      {"exactly 1", "POST", "/api/v1/auth/invitations", {root_s, "X-Kyv-Csrf: 1"}, R"({"org":"acme","email":"a@b.c"})", 201, ""},
      {"blanks around", "POST", "/api/v1/auth/invitations", {root_s, "x-kyv-csrf:  1 "}, R"({"org":"acme","email":"b@b.c"})", 201, ""},
      {"true is not 1", "POST", "/api/v1/auth/invitations", {root_s, "X-Kyv-Csrf: true"}, R"({"org":"acme","email":"a@b.c"})", 403, "csrf"},
      {"anonymous too", "DELETE", "/api/v1/auth/tokens/5", {}, "", 403, "csrf"},
      {"a bearer needs none", "DELETE", "/api/v1/auth/tokens/99", {plain_tok}, "", 404, "not_found"},
      {"Basic is no bearer", "DELETE", "/api/v1/auth/tokens/99", {"Authorization: Basic abc"}, "", 403, "csrf"},
      {"reads need none", "GET", "/api/v1/auth/me", {root_s}, "", 200, ""},
      {"read scope may read", "GET", "/api/v1/auth/me", {read_tok}, "", 200, ""},
      {"read scope may not revoke", "DELETE", "/api/v1/auth/tokens/5", {read_tok}, "", 403, "forbidden"},
      {"read scope may not sign out", "POST", "/api/v1/auth/logout", {read_tok}, "", 403, "forbidden"},
      {"admin among scopes", "POST", "/api/v1/auth/ssh-keys", {both_tok}, key, 201, ""},
      {"no scopes is the whole role", "POST", "/api/v1/auth/ssh-keys", {plain_tok}, key, 409, "conflict"},
      {"no principal", "GET", "/api/v1/auth/me", {}, "", 401, "unauthenticated"},
      {"stale cookie", "GET", "/api/v1/auth/me", {"Cookie: kyv_session=kyv_ses_stale"}, "", 401, "unauthenticated"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto a = call(r.method, r.path, r.headers, r.body);
    EXPECT_EQ(a.status, r.status) << a.body;
    EXPECT_EQ(a.header("cache-control"), "no-store");
    if (!r.code.empty()) {
      EXPECT_EQ(a.body["error"], r.code);
    }
    if (r.code == "csrf") {
      EXPECT_EQ(a.body["message"], "state-changing requests need the X-Kyv-Csrf: 1 header");
    }
    if (r.code == "forbidden") {
      EXPECT_EQ(a.body["message"], scoped);
    }
  }
}

// A field a route does not read is refused, named, on every route that
// reads a body: a misspelt key is never dropped and the route answered as
// if it were absent (setup's token under "token" would fall back to
// setup by an edge identity and hide the typo).
TEST_F(Routes, EveryBodyRefusesAFieldItDoesNotRead) {
  const std::string root_s = session_of(root);
  const std::string csrf = "X-Kyv-Csrf: 1";
  const std::string user = "/api/v1/auth/admin/users/" + std::to_string(member.id);
  const std::string role = "/api/v1/auth/orgs/acme/members/" + std::to_string(member.id);
  struct Row {
    std::string method, path;
    bool signed_in;
    std::string body;
    std::string field;
  } rows[] = {
      {"POST", "/api/v1/auth/setup", false, R"({"token":"kyv_setup_x","email":"a@b.c","password":"pw"})", "token"},
      {"POST", "/api/v1/auth/login", false, R"({"email":"a@b.c","password":"pw","remember":true})", "remember"},
      {"POST", "/api/v1/auth/invitations/inspect", false, R"({"tok":"x"})", "tok"},
      {"POST", "/api/v1/auth/invitations/accept", false, R"({"token":"x","pasword":"pw"})", "pasword"},
      {"POST", "/api/v1/auth/password-reset/request", false, R"({"mail":"a@b.c"})", "mail"},
      {"POST", "/api/v1/auth/password-reset/confirm", false, R"({"token":"x","password":"pw","again":"pw"})",
       "again"},
      {"POST", "/api/v1/auth/oauth/github/start", false, R"({"nxt":"/"})", "nxt"},
      {"POST", "/api/v1/auth/passkeys/login/options", false, R"({"mail":"a@b.c"})", "mail"},
      {"POST", "/api/v1/auth/passkeys/login/verify", false, R"({"cred":{}})", "cred"},
      {"POST", "/api/v1/auth/invitations", true, R"({"org":"acme","email":"a@b.c","rol":"admin"})", "rol"},
      {"POST", "/api/v1/auth/tokens", true, R"({"name":"ci","scope":["read"]})", "scope"},
      {"POST", "/api/v1/auth/ssh-keys", true, R"({"key":"ssh-ed25519 AAAA"})", "key"},
      {"POST", "/api/v1/auth/password", true, R"({"current_password":"a","new_pasword":"b"})", "new_pasword"},
      {"POST", "/api/v1/auth/passkeys/register/verify", true, R"({"nme":"laptop"})", "nme"},
      {"PATCH", user, true, R"({"admin":true})", "admin"},
      {"PUT", role, true, R"({"role":"admin","note":"x"})", "note"},
      {"PUT", "/api/v1/auth/orgs/acme/agent-identities", true,
       R"({"kind":"tailnet","subject":"a","role":"member","x":1})", "x"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method + " " + r.path);
    std::vector<std::string> headers = {csrf};
    if (r.signed_in) headers.push_back(root_s);
    auto a = call(r.method, r.path, headers, r.body);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.body["error"], "invalid");
    const std::string message = a.body.value("message", "");
    EXPECT_TRUE(message.starts_with("request body: unknown field `" + r.field + "`, expected ")) << message;
  }
  EXPECT_EQ(call("POST", "/api/v1/auth/setup", {csrf}, rows[0].body).body["message"],
            "request body: unknown field `token`, expected one of `setup_token`, `email`, `name`, `password` at line "
            "1 column 8");
}

TEST_F(Routes, EveryUnmatchedPathAnswers405Or404) {
  const std::string s = session_of(member);
  const std::string csrf = "X-Kyv-Csrf: 1";
  struct Row {
    std::string method, path;
    int status;
    std::string allow;
  } rows[] = {
      {"PUT", "me", 405, "GET"},
      {"POST", "sessions", 405, "GET"},
      {"DELETE", "passkeys", 405, "GET"},
      {"POST", "providers", 405, "GET"},
      {"PUT", "identities", 405, "GET"},
      {"DELETE", "edge", 405, "GET, POST"},
      {"PUT", "setup", 405, "GET, POST"},
      {"DELETE", "tokens", 405, "GET, POST"},
      {"PATCH", "ssh-keys", 405, "GET, POST"},
      {"GET", "login", 405, "POST"},
      {"GET", "logout", 405, "POST"},
      {"GET", "password", 405, "POST"},
      {"GET", "invitations", 405, "POST"},
      {"POST", "admin/users", 405, "GET"},
      {"GET", "tokens/1", 405, "DELETE"},
      {"GET", "sessions/1", 405, "DELETE"},
      {"GET", "passkeys/1", 405, "DELETE"},
      {"GET", "ssh-keys/1", 405, "DELETE"},
      {"GET", "identities/1", 405, "DELETE"},
      {"GET", "password-reset/anything", 405, "POST"},
      {"GET", "invitations/whatever", 405, "POST"},
      {"GET", "passkeys/login/verify", 405, "POST"},
      {"GET", "passkeys/login/options", 405, "POST"},
      {"GET", "passkeys/register/verify", 405, "POST"},
      {"GET", "passkeys/register/options", 405, "POST"},
      {"DELETE", "oauth/github/start", 405, "GET, POST"},
      {"POST", "oauth/github/callback", 405, "GET"},
      {"GET", "admin/users/3", 405, "PATCH"},
      {"POST", "orgs/acme/tokens", 405, "GET"},
      {"POST", "orgs/acme/members", 405, "GET"},
      {"PUT", "orgs/acme/invitations", 405, "GET"},
      {"GET", "orgs/acme/invitations/1", 405, "DELETE"},
      {"GET", "orgs/acme/members/1", 405, "PUT, DELETE"},
      {"GET", "nope", 404, ""},
      {"GET", "me/", 404, ""},
      {"GET", "", 404, ""},
      {"GET", "admin", 404, ""},
      {"GET", "oauth/github", 404, ""},
      {"GET", "passkeys/login/other", 404, ""},
      {"GET", "orgs/acme", 404, ""},
      {"POST", "orgs/acme/agent-identities", 405, "GET, PUT"},
      {"GET", "orgs/acme/agent-identities/1", 405, "DELETE"},
      {"GET", "orgs/acme/members/1/x", 404, ""},
      {"GET", "tokens/1/x", 404, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method + " " + r.path);
    auto a = call(r.method, "/api/v1/auth/" + r.path, {s, csrf}, r.method == "GET" || r.method == "HEAD" ? "" : "{}");
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.header("cache-control"), "no-store");
    if (r.status == 405) {
      EXPECT_EQ(a.header("allow"), r.allow);
      if (r.method != "HEAD") {
        EXPECT_EQ(a.body, json::parse(R"({"error":"method_not_allowed","message":"method not allowed"})"));
      }
    } else {
      EXPECT_FALSE(a.header("allow"));
      EXPECT_EQ(a.body, json::parse(R"({"error":"not_found","message":"no such endpoint"})"));
    }
  }
  // HEAD is answered as GET is, without the body.
  auto head = call("HEAD", "/api/v1/auth/me", {s});
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.is_null());
  EXPECT_EQ(head.header("content-length"), call("GET", "/api/v1/auth/me", {s}).header("content-length"));
  // The bare prefix is this API's; neighbours are not.
  EXPECT_EQ(call("GET", "/api/v1/auth", {s}).status, 404);
  EXPECT_EQ(call("GET", "/api/v1/authx", {s}).status, 418);
  EXPECT_EQ(call("GET", "/api/v1/auth2/me", {s}).status, 418);
}

TEST_F(Routes, OrgRoutesCheckTheNameThenTheCaller) {
  const std::string m = session_of(member);
  auto a = call("GET", "/api/v1/auth/orgs/Bad_Org/members");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "invalid");
  EXPECT_EQ(a.body["message"], "org name \"Bad_Org\": up to 31 characters of [a-z0-9-], starting with a letter");
  EXPECT_EQ(call("GET", "/api/v1/auth/orgs/acme/members").status, 401);
  a = call("GET", "/api/v1/auth/orgs/acme/members", {m});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["members"].size(), 2u);
  // A path of an org one cannot see answers as a missing org.
  a = call("GET", "/api/v1/auth/orgs/beta/members/1", {m});
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body["message"], "org beta not found");
  // A bad id is reported before a bad body.
  a = call("PUT", "/api/v1/auth/orgs/acme/members/x1", {session_of(owner), "X-Kyv-Csrf: 1"}, "nonsense");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["message"], "\"x1\" is not an id");
  a = call("PUT", "/api/v1/auth/orgs/acme/members/" + std::to_string(member.id), {session_of(owner), "X-Kyv-Csrf: 1"},
           R"({"role":"admin"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, json::parse(R"({"role":"admin","user_id":)" + std::to_string(member.id) + "}"));
  a = call("DELETE", "/api/v1/auth/orgs/acme/members/" + std::to_string(member.id), {m, "X-Kyv-Csrf: 1"});
  EXPECT_EQ(a.status, 204);
  EXPECT_FALSE(store->role_of(member.id, acme));
}

TEST_F(Routes, AnAccessIdentityThatIsAUserAnswersIsUser) {
  auto a = call("PUT", "/api/v1/auth/orgs/acme/agent-identities", {session_of(owner), "X-Kyv-Csrf: 1"},
                R"({"kind":"access","subject":" member@example.com ","role":"member"})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["error"], "is_user");
  EXPECT_EQ(a.body["data"], json::parse(R"({"email":"member@example.com","user_id":)" + std::to_string(member.id) + "}"));
  a = call("PUT", "/api/v1/auth/orgs/acme/agent-identities", {session_of(owner), "X-Kyv-Csrf: 1"},
           R"({"kind":"tailnet","subject":"bot@github","role":"member"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["identity"]["subject"], "bot@github");
}

TEST_F(Routes, TokensMintedUsedAndRevoked) {
  const std::string s = session_of(member);
  auto a = call("POST", "/api/v1/auth/tokens", {s, "X-Kyv-Csrf: 1"}, R"({"name":"ci","org":"acme"})");
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string secret = a.body["token"];
  const auto id = a.body["info"]["id"].get<std::int64_t>();
  a = call("GET", "/api/v1/auth/me", {"Authorization: Bearer " + secret});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["user"]["email"], "member@example.com");
  a = call("POST", "/api/v1/auth/tokens", {s, "X-Kyv-Csrf: 1"}, "");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["message"], "request body: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(call("DELETE", "/api/v1/auth/tokens/" + std::to_string(id), {"Authorization: Bearer " + secret}).status, 204);
  EXPECT_EQ(call("GET", "/api/v1/auth/me", {"Authorization: Bearer " + secret}).status, 401);
  a = call("POST", "/api/v1/auth/password", {"Authorization: Bearer " + secret}, R"({"current_password":"a","new_password":"b"})");
  EXPECT_EQ(a.status, 401);
  a = call("POST", "/api/v1/auth/password", {bearer(member, {}, acme)}, R"({"current_password":"a","new_password":"b"})");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body["message"], "change a password from a signed-in session, not with an API token");
  a = call("GET", "/api/v1/auth/identities", {s});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, json::parse(R"({"identities":[]})"));
  a = call("DELETE", "/api/v1/auth/identities/3", {bearer(member, {}, acme)});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body["message"], "unlink a provider from a signed-in browser session, not with an API token");
  a = call("DELETE", "/api/v1/auth/identities/3", {s, "X-Kyv-Csrf: 1"});
  EXPECT_EQ(a.body, json::parse(R"({"error":"not_found","message":"identity 3 not found"})"));
  a = call("GET", "/api/v1/auth/providers");
  EXPECT_EQ(a.body, json::parse(R"({"open_signup":false,"passkeys":true,"password":true,"providers":[]})"));
}

TEST_F(Routes, SignInAndOutWithTheSessionCookie) {
  const std::string csrf = "X-Kyv-Csrf: 1";
  const std::string creds = R"({"email":"Member@Example.com","password":"a long enough password"})";
  EXPECT_EQ(call("POST", "/api/v1/auth/login", {}, creds).status, 403);  // anonymous sign-in needs the header too
  auto a = call("POST", "/api/v1/auth/login", {csrf}, "");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["message"], "request body: EOF while parsing a value at line 1 column 0");
  a = call("POST", "/api/v1/auth/login", {csrf}, R"({"email":"member@example.com","password":"wrong password here"})");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, json::parse(R"({"error":"invalid_credentials","message":"invalid email or password"})"));

  a = call("POST", "/api/v1/auth/login", {csrf}, creds);
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string set = a.header("set-cookie").value_or("");
  ASSERT_TRUE(set.starts_with("kyv_session=kyv_sess_")) << set;
  const std::string secret = set.substr(12, set.find(';') - 12);
  EXPECT_EQ(set.substr(set.find(';')),
            "; Path=/; HttpOnly; SameSite=Lax; Max-Age=" +
                std::to_string(a.body["session"]["expires_at"].get<std::int64_t>() - now()));
  EXPECT_EQ(a.body["user"]["email"], "member@example.com");
  EXPECT_EQ(a.body["memberships"], json::parse(R"([{"org":"acme","role":"member"}])"));
  EXPECT_EQ(a.body.dump().find(secret), std::string::npos) << "the secret is only in the cookie";
  EXPECT_EQ(a.body["session"].size(), 3u);

  // Behind a proxy that terminated https the cookie is Secure.
  a = call("POST", "/api/v1/auth/login", {csrf, "X-Forwarded-Proto: https"}, creds);
  EXPECT_TRUE(a.header("set-cookie").value_or("").ends_with("; Secure"));

  const std::string jar = "Cookie: kyv_session=" + secret;
  EXPECT_EQ(call("GET", "/api/v1/auth/me", {jar}).status, 200);
  // A bearer caller's sign-out ends no cookie session.
  a = call("POST", "/api/v1/auth/logout", {jar, bearer(member, {}, acme)});
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(call("GET", "/api/v1/auth/me", {jar}).status, 200);
  a = call("POST", "/api/v1/auth/logout", {jar, csrf});
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.header("set-cookie"), "kyv_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  EXPECT_EQ(call("GET", "/api/v1/auth/me", {jar}).status, 401);
  // A cookie naming no live session ends nothing and is no error.
  EXPECT_EQ(call("POST", "/api/v1/auth/logout", {jar, csrf}).status, 204);
}

TEST_F(Routes, InvitationsAreInspectedAndAccepted) {
  const std::string csrf = "X-Kyv-Csrf: 1";
  auto made = call("POST", "/api/v1/auth/invitations", {session_of(owner), csrf},
                   R"({"org":"acme","email":"new@example.com","role":"viewer"})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.body["link"], "https://kyv.example.com/invite#" + made.body["token"].get<std::string>());
  const std::string tok = made.body["token"];
  auto a = call("POST", "/api/v1/auth/invitations/inspect", {csrf}, R"({"token":")" + tok + R"("})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["account_exists"], false);
  EXPECT_EQ(a.body["role"], "viewer");
  a = call("POST", "/api/v1/auth/invitations/inspect", {csrf}, R"({"token":"kyv_inv_nope"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, json::parse(R"({"error":"invalid_token","message":"invitation is invalid or has expired"})"));
  // Without a session a password is needed, before the invitation is read.
  a = call("POST", "/api/v1/auth/invitations/accept", {csrf}, R"({"token":"kyv_inv_nope"})");
  EXPECT_EQ(a.body["message"], "password is required");

  a = call("POST", "/api/v1/auth/invitations/accept", {csrf},
           R"({"token":")" + tok + R"(","name":"New","password":"a long enough password"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["created"], true);
  EXPECT_EQ(a.body["membership"], json::parse(R"({"org":"acme","role":"viewer"})"));
  const std::string set = a.header("set-cookie").value_or("");
  ASSERT_TRUE(set.starts_with("kyv_session=kyv_sess_")) << set;
  EXPECT_EQ(call("GET", "/api/v1/auth/me", {"Cookie: " + set.substr(0, set.find(';'))}).status, 200);

  // An org that does not exist takes no invitation.
  made = call("POST", "/api/v1/auth/invitations", {session_of(root), csrf},
              R"({"org":"beta","email":"member@example.com"})");
  EXPECT_EQ(made.status, 404);
  EXPECT_EQ(made.body, json::parse(R"({"error":"not_found","message":"org beta not found"})"));
  store->ensure_org(OrgId::parse("beta"));

  // An existing, signed-in person joins without a new cookie.
  made = call("POST", "/api/v1/auth/invitations", {session_of(root), csrf},
              R"({"org":"beta","email":"member@example.com"})");
  a = call("POST", "/api/v1/auth/invitations/inspect", {csrf}, R"({"token":")" + made.body["token"].get<std::string>() + R"("})");
  EXPECT_EQ(a.body["account_exists"], true);
  a = call("POST", "/api/v1/auth/invitations/accept", {session_of(member), csrf},
           R"({"token":")" + made.body["token"].get<std::string>() + R"("})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["created"], false);
  EXPECT_FALSE(a.header("set-cookie"));
  EXPECT_EQ(store->role_of(member.id, OrgId::parse("beta")), Role::Member);
}

TEST_F(Routes, ResetsGoThroughTheLoggedLink) {
  const std::string csrf = "X-Kyv-Csrf: 1";
  const std::string old = session_of(member);
  ::testing::internal::CaptureStderr();
  auto known = call("POST", "/api/v1/auth/password-reset/request", {csrf}, R"({"email":"  MEMBER@example.com "})");
  auto unknown = call("POST", "/api/v1/auth/password-reset/request", {csrf}, R"({"email":"nobody@example.com"})");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(known.status, 202);
  EXPECT_EQ(known.body, json::parse(R"({"ok":true})"));
  EXPECT_EQ(unknown.status, known.status);
  EXPECT_EQ(unknown.body, known.body);
  const std::string prefix =
      "kyv serve: password reset for member@example.com (no mailer is configured, so it is logged here; hand it over "
      "yourself): https://kyv.example.com/reset-password#";
  ASSERT_TRUE(err.starts_with(prefix)) << err;
  EXPECT_EQ(err.find("nobody"), std::string::npos);
  const std::string token = err.substr(prefix.size(), err.find('\n') - prefix.size());

  auto a = call("POST", "/api/v1/auth/password-reset/confirm", {csrf},
                R"({"token":")" + token + R"(","password":"another long password"})");
  EXPECT_EQ(a.status, 204) << a.body;
  EXPECT_EQ(call("GET", "/api/v1/auth/me", {old}).status, 401);
  a = call("POST", "/api/v1/auth/login", {csrf}, R"({"email":"member@example.com","password":"another long password"})");
  EXPECT_EQ(a.status, 200);
  a = call("POST", "/api/v1/auth/password-reset/confirm", {csrf},
           R"({"token":")" + token + R"(","password":"a third long password"})");
  EXPECT_EQ(a.status, 400);
}

TEST_F(Routes, ChangesAreAuditedWithTheirActorAndOutcome) {
  const std::string csrf = "X-Kyv-Csrf: 1";
  const std::string owner_s = session_of(owner);
  const std::string read_tok = bearer(root, {"read"});
  auto pinned = store->create_api_token_scoped(owner.id, acme, "pinned", std::nullopt, {});
  const std::string pinned_id = std::to_string(pinned.token.id);
  struct Row {
    const char* what;
    std::string method, path;
    std::vector<std::string> headers;
    std::string body;
    std::vector<std::string> rows;
  } rows[] = {
      {"wrong password under the claimed address", "POST", "/api/v1/auth/login", {csrf},
       R"({"email":" Member@Example.COM","password":"wrong password here"})",
       {R"(auth.login|||invalid_credentials|member@example.com|{"method":"password"}|web)"}},
      {"a sign-in under the signed-in user", "POST", "/api/v1/auth/login", {csrf},
       R"({"email":"member@example.com","password":"a long enough password"})",
       {R"(auth.login|||ok|member@example.com|{"method":"password"}|web)"}},
      {"no email: anonymous", "POST", "/api/v1/auth/login", {csrf}, "{}",
       {R"(auth.login|||invalid|anonymous|{"method":"password"}|web)"}},
      {"token create", "POST", "/api/v1/auth/tokens", {owner_s, csrf},
       R"({"name":"ci","org":"acme","scopes":["read","deploy"]})",
       {R"(auth.token_create|ci|acme|ok|owner@example.com|{"id":)" + std::to_string(pinned.token.id + 1) +
        R"(,"scopes_count":2}|web)"}},
      {"token revoke keeps the org", "DELETE", "/api/v1/auth/tokens/" + pinned_id, {owner_s, csrf}, "",
       {"auth.token_revoke|" + pinned_id + "|acme|ok|owner@example.com|{}|web"}},
      {"a missing token", "DELETE", "/api/v1/auth/tokens/999", {owner_s, csrf}, "",
       {"auth.token_revoke|999||not_found|owner@example.com|{}|web"}},
      {"the scope rule is audited", "DELETE", "/api/v1/auth/tokens/5", {read_tok}, "",
       {"auth.token_revoke|5||forbidden|root@example.com|{}|rest"}},
      {"two entries for one change", "PATCH", "/api/v1/auth/admin/users/" + std::to_string(member.id),
       {session_of(root), csrf}, R"({"disabled":true,"platform_admin":false})",
       {"auth.user_disable|" + std::to_string(member.id) + "||ok|root@example.com|{\"email\":\"member@example.com\"}|web",
        "auth.platform_admin_revoke|" + std::to_string(member.id) +
            "||ok|root@example.com|{\"email\":\"member@example.com\"}|web"}},
      {"no change asked", "PATCH", "/api/v1/auth/admin/users/" + std::to_string(member.id), {session_of(root), csrf},
       R"({"name":"x"})", {}},
      {"inspect is never audited", "POST", "/api/v1/auth/invitations/inspect", {csrf}, R"({"token":"x"})", {}},
      {"nor a CSRF refusal", "POST", "/api/v1/auth/logout", {}, "", {}},
      {"nor a read", "GET", "/api/v1/auth/me", {owner_s}, "", {}},
      {"role change", "PUT", "/api/v1/auth/orgs/acme/members/" + std::to_string(member.id), {owner_s, csrf},
       R"({"role":"viewer"})",
       {"auth.role_change|" + std::to_string(member.id) + "|acme|ok|owner@example.com|{\"role\":\"viewer\"}|web"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto before = audit_head();
    call(r.method, r.path, r.headers, r.body);
    EXPECT_EQ(audit_rows(before), r.rows);
  }
}

TEST_F(Routes, AuditOriginCarriesTheRequestId) {
  const std::string long_id(65, 'x');
  struct Row {
    std::vector<std::string> headers;
    std::string want;
  } rows[] = {
      {{"X-Request-Id: abc", "cf-ray: ray1"}, "abc"},
      {{"cf-ray: ray1"}, "ray1"},
      {{"X-Request-Id: " + long_id, "cf-ray: ray1"}, ""},
  };
  for (const auto& r : rows) {
    auto h = r.headers;
    h.push_back("X-Kyv-Csrf: 1");
    call("POST", "/api/v1/auth/logout", h);
    auto got = kyv_test::run_command("sqlite3 '" + audit_path().string() +
                                     "' \"SELECT ifnull(request_id, '') FROM audit ORDER BY id DESC LIMIT 1\"");
    EXPECT_EQ(got.out, r.want + "\n");
  }
}

struct SetupRoute : StoreFixture {
  std::filesystem::path token_file() const { return dir.path() / "state" / "setup-token"; }
};

TEST_F(SetupRoute, TheLoggedTokenMakesTheFirstAdminOnce) {
  std::shared_ptr<AuthStore> shared(store.get(), [](AuthStore*) {});
  http::ApiConfig config;
  config.setup_token_file = token_file();
  ::testing::internal::CaptureStderr();
  auto api = std::make_shared<http::AuthApi>(shared, config);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(std::filesystem::exists(token_file()));
  EXPECT_EQ(std::filesystem::status(token_file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string token = kyv_test::run_command("cat '" + token_file().string() + "'").out;
  ASSERT_TRUE(token.ends_with("\n"));
  token.pop_back();
  EXPECT_TRUE(secret::has_shape(secret::TokenKind::Setup, token)) << token;
  // Without a public URL the link is the bare path.
  EXPECT_NE(log.find("otherwise open /setup#" + token + " (the token is also in " + token_file().string() + ")"),
            std::string::npos)
      << log;

  auto route = http::AuthApi::router(api);
  Served served(kyv_server::server::listen::HttpListener::bind_tcp("127.0.0.1:0"),
                kyv_server_test::handler_of([route](const server::http::Request& req) { return *route(req); }));
  auto post = [&](const std::string& body) {
    std::string raw = "POST /api/v1/auth/setup HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nX-Kyv-Csrf: 1\r\n"
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return kyv_server_test::exchange(served.port(), raw);
  };
  auto get = kyv_server_test::exchange(served.port(), "GET /api/v1/auth/setup HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(json::parse(kyv_server_test::body_of(get)), json::parse(R"({"edge":null,"needed":true})"));

  struct Row {
    std::string body;
    std::string status;
    std::string message;
  } refusals[] = {
      {R"({"setup_token":"kyv_setup_)" + std::string(43, 'A') + R"(","email":"a@b.c","password":"a long enough password"})",
       "400", "setup token is invalid or has expired"},
      {R"({"setup_token":")" + token + R"(x","email":"a@b.c","password":"a long enough password"})", "400",
       "setup token is invalid or has expired"},
      {R"({"setup_token":")" + token + R"(","password":"a long enough password"})", "400", "email is required"},
      {R"({"setup_token":")" + token + R"(","email":"a@b.c","password":""})", "400", "password is required"},
      {R"({"email":"a@b.c","password":"a long enough password"})", "403",
       "nothing in front of kyv vouched for you (no tailnet or Cloudflare Access identity): open the setup link the "
       "daemon logged, or run `kyv user create EMAIL` on the host"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body);
    auto a = post(r.body);
    EXPECT_EQ(kyv_server_test::status_line(a).substr(9, 3), r.status);
    EXPECT_EQ(json::parse(kyv_server_test::body_of(a))["message"], r.message);
  }
  ::testing::internal::CaptureStderr();
  auto a = post(R"({"setup_token":")" + token + R"(","email":"First@Example.com","password":"a long enough password"})");
  const std::string done = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(kyv_server_test::status_line(a).substr(9, 3), "201");
  EXPECT_NE(a.find("kyv_session=kyv_sess_"), std::string::npos);
  EXPECT_EQ(done, "kyv serve: first-run setup done: first@example.com is platform admin\n");
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  EXPECT_TRUE(store->user_by_email("first@example.com")->platform_admin);
  a = post(R"({"setup_token":")" + token + R"(","email":"second@example.com","password":"a long enough password"})");
  EXPECT_EQ(json::parse(kyv_server_test::body_of(a))["message"], "setup is already done");
}

TEST_F(SetupRoute, DoneByTheCommandLineMeanwhile) {
  std::shared_ptr<AuthStore> shared(store.get(), [](AuthStore*) {});
  http::ApiConfig config;
  config.setup_token_file = token_file();
  ::testing::internal::CaptureStderr();
  http::AuthApi api(shared, config);
  ::testing::internal::GetCapturedStderr();
  std::string token = kyv_test::run_command("cat '" + token_file().string() + "'").out;
  token.pop_back();
  make_user("cli@example.com", true);
  server::http::Request req;
  req.method = "POST";
  req.path = "/api/v1/auth/setup";
  req.headers = {{"X-Kyv-Csrf", "1"}};
  req.body = R"({"setup_token":")" + token + R"(","email":"a@b.c","password":"a long enough password"})";
  auto r = api.handle(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(json::parse(r->body)["message"], "setup is already done");
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  // The next start finds setup done and writes no token.
  ::testing::internal::CaptureStderr();
  http::AuthApi again(shared, config);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(token_file()));
}

TEST_F(Routes, AStoreFailureIsAnInternalErrorWithItsTextOnStandardErrorOnly) {
  const std::string s = session_of(root);
  sqlite("DROP TABLE ssh_keys;");
  ::testing::internal::CaptureStderr();
  auto a = call("GET", "/api/v1/auth/ssh-keys", {s});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, json::parse(R"({"error":"internal","message":"internal error"})"));
  EXPECT_EQ(a.header("cache-control"), "no-store");
  EXPECT_NE(err.find("kyv serve: auth: identity database: "), std::string::npos) << err;
  EXPECT_NE(err.find("ssh_keys"), std::string::npos) << err;
}

}  // namespace
}  // namespace kyv_server::auth::test
