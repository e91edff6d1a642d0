// Setup claimed, and sign-in, as the identity an edge vouches for: real
// Cloudflare Access assertions (minted by PyJWT) checked by the validator,
// and a tailnet identity as the tailnet would describe it.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "fixture.h"
#include "kyv_core/clock.h"
#include "kyv_server/auth/routes.h"
#include "kyv_server/server/access.h"

namespace kyv_server::auth::test {
namespace {

using nlohmann::json;
namespace access = kyv_server::server::access;

constexpr const char* kTeam = "https://team.example.com";
constexpr const char* kAud = "aud-tag";
// Minted for now: the validator reads the wall clock, as in the daemon.
const long long kNow = static_cast<long long>(std::time(nullptr));
constexpr const char* kAssertion = "Cf-Access-Jwt-Assertion";

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Minted {
  kyv_test::TempDir dir;
  json tokens;
  std::string jwks;
  Minted() {
    auto r = kyv_test::run_command(fmt::format("{} {}/tests/kyv_server/mint_assertions.py {} {} {} {} 2>&1",
                                               kyv_test::python().string(), kyv_test::source_dir().string(),
                                               dir.path().string(), kTeam, kAud, kNow));
    EXPECT_EQ(r.status, 0) << r.out;
    tokens = json::parse(slurp(dir.path() / "tokens.json"));
    jwks = slurp(dir.path() / "jwks.json");
  }
  std::string operator[](const char* name) const { return tokens.at(name).get<std::string>(); }
};

const Minted& minted() {
  static Minted m;
  return m;
}

struct Edge : StoreFixture {
  kyv_core::clock::FakeClock clock{kNow};
  std::shared_ptr<access::AccessValidator> validator = std::make_shared<access::AccessValidator>(
      kTeam, kAud, [](const std::string&) -> std::expected<std::string, std::string> { return minted().jwks; }, clock);
  // Who may claim setup: Access e-mails and service-token names.
  std::set<std::string> superadmins;
  bool open_signup = false;
  std::shared_ptr<http::AuthApi> api;

  std::filesystem::path token_file() const { return dir.path() / "state" / "setup-token"; }
  std::filesystem::path audit_path() const { return dir.path() / "state" / "audit.db"; }

  // The edge identity as the daemon's gate builds it: a verified assertion,
  // or the tailnet's word for a peer (a test header stands for the peer).
  std::optional<edge::EdgeIdentity> identity(const server::http::Request& req) const {
    edge::EdgeIdentity out;
    if (auto login = req.header("x-test-tailnet-login")) {
      out.kind = AgentKind::Tailnet;
      out.subject = std::string(*login);
      out.name = "laptop";
      out.node = "laptop";
      out.email = edge::login_email(*login);
      out.can_claim = superadmins.contains(out.subject);
      return out;
    }
    auto a = req.header(kAssertion);
    if (!a) return std::nullopt;
    auto v = validator->validate(*a);
    if (!v) return std::nullopt;
    out.kind = AgentKind::Access;
    out.subject = v->subject;
    out.name = v->email ? *v->email : v->common_name.value_or(v->subject);
    out.email = v->email;
    out.can_claim = superadmins.contains(out.name);
    return out;
  }

  void start() {
    std::shared_ptr<AuthStore> shared(store.get(), [](AuthStore*) {});
    http::ApiConfig config;
    config.setup_token_file = token_file();
    config.audit_log = kyv_server::audit::AuditLog::open(audit_path(), {});
    config.edge = [this](const server::http::Request& req) { return identity(req); };
    config.open_signup = open_signup;
    ::testing::internal::CaptureStderr();
    api = std::make_shared<http::AuthApi>(shared, config);
    ::testing::internal::GetCapturedStderr();
  }

  struct Answer {
    int status = 0;
    json body;
    std::optional<std::string> cookie;
  };
  Answer call(const std::string& method, const std::string& route, std::vector<std::pair<std::string, std::string>> h,
              const std::string& body = "") {
    server::http::Request req;
    req.method = method;
    req.path = "/api/v1/auth/" + route;
    for (auto& [k, v] : h) req.headers.push_back({k, v});
    if (method != "GET") req.headers.push_back({"X-Kyv-Csrf", "1"});
    req.body = body;
    ::testing::internal::CaptureStderr();
    auto r = api->handle(req);
    ::testing::internal::GetCapturedStderr();
    Answer a;
    if (!r) return a;
    a.status = r->status;
    a.body = json::parse(r->body, nullptr, false);
    if (auto c = server::http::find_header(r->headers, "set-cookie")) a.cookie = std::string(*c);
    return a;
  }
  static std::pair<std::string, std::string> as(const char* minted_name) { return {kAssertion, minted()[minted_name]}; }
  static std::pair<std::string, std::string> tailnet(const char* login) { return {"x-test-tailnet-login", login}; }
};

TEST_F(Edge, SetupIsClaimedOnlyByAListedIdentityWithAnEmail) {
  superadmins = {"ci.example", "tag:admin"};
  start();
  struct Row {
    const char* what;
    std::string method, route;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    json want;  // the whole answer, or the message of a refusal
  };
  const json ada = {{"can_claim", false}, {"email", "ada@example.com"}, {"kind", "access"}, {"name", "ada@example.com"},
                    {"subject", "user-1"}};
  const std::vector<Row> rows = {
      {"nobody in front", "GET", "setup", {}, "", 200, {{"edge", nullptr}, {"needed", true}}},
      {"nobody at edge", "GET", "edge", {}, "", 200, {{"edge", nullptr}}},
      {"an assertion", "GET", "setup", {as("good")}, "", 200, {{"edge", ada}, {"needed", true}}},
      {"an expired assertion", "GET", "edge", {as("expired 30.5s")}, "", 200, {{"edge", nullptr}}},
      {"a bearer beside it", "GET", "edge", {as("good"), {"Authorization", "Bearer kyv_tok_x"}}, "", 200,
       {{"edge", nullptr}}},
      {"not on the list", "POST", "setup", {as("good")}, "{}", 403,
       "ada@example.com is not on this server's superadmin list for Cloudflare Access, so it cannot claim setup"},
      {"a service token has no email", "POST", "setup", {as("service token")}, R"({"email":"  "})", 400,
       "Cloudflare Access vouches for no email address; enter one"},
      {"a tailnet tag has no email", "POST", "setup", {tailnet("tag:admin")}, "{}", 400,
       "Tailscale vouches for no email address; enter one"},
      {"nothing vouches", "POST", "setup", {}, R"({"email":"a@b.c"})", 403,
       "nothing in front of kyv vouched for you (no tailnet or Cloudflare Access identity): open the setup link the "
       "daemon logged, or run `kyv user create EMAIL` on the host"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto a = call(r.method, r.route, r.headers, r.body);
    ASSERT_EQ(a.status, r.status) << a.body.dump();
    if (r.status == 200) {
      EXPECT_EQ(a.body, r.want);
    } else {
      EXPECT_EQ(a.body["message"], r.want);
    }
  }
  ASSERT_TRUE(std::filesystem::exists(token_file()));

  // A listed service token claims it with the e-mail typed in.
  auto a = call("POST", "setup", {as("service token")}, R"({"email":"Ops@Example.com","name":"Ops"})");
  ASSERT_EQ(a.status, 201) << a.body.dump();
  ASSERT_TRUE(a.cookie && a.cookie->starts_with("kyv_session=kyv_sess_")) << a.cookie.value_or("");
  EXPECT_EQ(a.body["user"]["email"], "ops@example.com");
  EXPECT_EQ(a.body["user"]["platform_admin"], true);
  EXPECT_EQ(a.body["user"]["has_password"], false);
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  const auto ids = store->list_identities(a.body["user"]["id"]);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].provider, "access");
  EXPECT_EQ(sqlite("SELECT role FROM memberships WHERE org = 'default'"), "owner");

  // Done: the edge is no longer shown, and a second claim is refused.
  EXPECT_EQ(call("GET", "setup", {as("good")}).body, (json{{"edge", nullptr}, {"needed", false}}));
  EXPECT_EQ(call("POST", "setup", {as("service token")}, R"({"email":"x@example.com"})").body["message"],
            "setup is already done");
  const auto audit = kyv_test::run_command("sqlite3 '" + audit_path().string() +
                                           "' \"SELECT action, target, outcome, details FROM audit ORDER BY id\"");
  EXPECT_NE(audit.out.find("auth.setup|ops@example.com|ok|{\"method\":\"edge\"}"), std::string::npos) << audit.out;
}

TEST_F(Edge, ABlankEmailFallsBackOnTheOneTheEdgeVouchesFor) {
  superadmins = {"ada@example.com"};
  start();
  auto a = call("POST", "setup", {as("good")}, R"({"email":"   ","password":""})");
  ASSERT_EQ(a.status, 201) << a.body.dump();
  EXPECT_EQ(a.body["user"]["email"], "ada@example.com");
}

TEST_F(Edge, SignInFindsInvitesOrCreatesTheAccount) {
  make_user("root@example.com", true);
  open_signup = false;
  start();
  const OrgId acme = OrgId::parse("acme");
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string code;  // of a refusal
  };
  const std::vector<Row> refusals = {
      {"nobody in front", {}, 403, "no_edge_identity"},
      {"a bearer hides the edge", {as("good"), {"Authorization", "Bearer kyv_tok_x"}}, 403, "no_edge_identity"},
      {"uninvited, sign-up closed", {as("good")}, 403, "signup_closed"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    auto a = call("POST", "edge", r.headers, "");
    EXPECT_EQ(a.status, r.status) << a.body.dump();
    EXPECT_EQ(a.body["error"], r.code) << a.body.dump();
    EXPECT_FALSE(a.cookie);
  }
  EXPECT_EQ(call("POST", "edge", {}).body["message"],
            "nothing in front of kyv vouched for you (no tailnet or Cloudflare Access identity)");

  // Invited: the first sign-in makes the account, later ones find it.
  store->create_invitation(std::nullopt, acme, "ada@example.com", Role::Member);
  auto first = call("POST", "edge", {as("good")});
  ASSERT_EQ(first.status, 200) << first.body.dump();
  ASSERT_TRUE(first.cookie && first.cookie->starts_with("kyv_session=kyv_sess_"));
  EXPECT_EQ(first.body["user"]["email"], "ada@example.com");
  EXPECT_EQ(first.body["memberships"], json::parse(R"([{"org":"acme","role":"member"}])"));
  auto again = call("POST", "edge", {as("good")});
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body["user"]["id"], first.body["user"]["id"]);
  EXPECT_NE(again.cookie, first.cookie);

  const auto audit = kyv_test::run_command("sqlite3 '" + audit_path().string() +
                                           "' \"SELECT action, outcome, actor, details FROM audit ORDER BY id\"");
  EXPECT_NE(audit.out.find("auth.login|no_edge_identity|"), std::string::npos) << audit.out;
  EXPECT_NE(audit.out.find("auth.login|signup_closed|"), std::string::npos) << audit.out;
  EXPECT_NE(audit.out.find("|{\"method\":\"access\",\"subject\":\"user-1\"}"), std::string::npos) << audit.out;
}

TEST_F(Edge, OpenSignUpCreatesAnAccountForATailnetLogin) {
  make_user("root@example.com", true);
  open_signup = true;
  start();
  auto a = call("POST", "edge", {tailnet("tom@example.com")});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["user"]["email"], "tom@example.com");
  EXPECT_EQ(a.body["user"]["platform_admin"], false);
  // A tag vouches for no address, so no account can be made for it.
  EXPECT_GE(call("POST", "edge", {tailnet("tag:ci")}).status, 400);
}

}  // namespace
}  // namespace kyv_server::auth::test
