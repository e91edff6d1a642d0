/*
 * Checks whom the tool endpoint takes a request to come from and when it turns one away. The first
 * tables feed the origin and ambient rules directly; the Authenticate tests then build an endpoint
 * with a chosen principal hook, run authenticate on a made-up request and compare the result as a
 * single string. Once a test sets an access validator on the endpoint, a request must also carry a
 * signed assertion, which the Edge fixture mints. The last two tests cover the origin details kept
 * for audit records and a real browser posting across sites to a listening daemon. Trust in the
 * edge's address header is a switch outside the endpoint, so the test that turns it on must turn
 * it off again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "kyv_server/auth/http.h"
#include "kyv_server/server/access.h"
#include "kyv_server/server/endpoint_support.h"
#include "kyv_server/server/mcp/endpoint.h"
#include "kyv_core/clock.h"
#include "kyv_server/server_support.h"
#include "support/local_server.h"
#include "support/paths.h"

namespace {

using namespace endpoint_test;
using nlohmann::json;
using K = auth::PrincipalKind;

// The registry stays empty because authenticate runs no tool. No access validator is set either,
// so a request needs no assertion until a test assigns one to the returned endpoint.
mcp::Endpoint endpoint(mcp::Hooks hooks = {}) {
  mcp::Endpoint e;
  e.registry = std::make_shared<mcp::Registry>();
  e.hooks = std::move(hooks);
  return e;
}

// The caller's text, or "STATUS message" of the refusal.
std::string outcome(const mcp::AuthOutcome& o) {
  // A refusal must have a JSON body with a string under message. Parsing or get throws on anything
  // else, which fails the test instead of giving a misleading text.
  if (const auto* c = std::get_if<mcp::Caller>(&o)) return c->text();
  const auto& r = std::get<http::Response>(o);
  return fmt::format("{} {}", r.status, body_of(r)["message"].get<std::string>());
}

TEST(OriginRules, IsLocal) {
  struct Case {
    const char* origin;
    bool local;
  };
  const std::vector<Case> cases = {
      {"http://localhost", true},       {"http://LOCALHOST:8080", true}, {"https://[::1]:443", true},
      {"HTTP://127.0.0.1", true},       {" http://localhost:1 ", true},  {"http://localhost:", false},
      {"http://localhost/", false},     {"http://u@localhost", false},   {"null", false},
      {"ftp://localhost", false},       {"http://[::1", false},          {"http://127.0.0.2", false},
      {"http://localhost:8x", false},   {"http://example.com", false},   {"http://localhost.evil", false},
      {"http://[::1]x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::origin_is_local(c.origin), c.local) << c.origin;
}

// The authority comes back trimmed and in lower case with its port kept, so it can be compared
// with a Host header; an empty host, a path or a missing scheme gives nullopt. An MCP path is
// exactly /mcp, or /orgs/ with one non-empty segment and /mcp after it, so "/orgs//mcp",
// "/orgs/a/b/mcp" and "/mcp/" do not count.
TEST(OriginRules, AuthorityAndMcpPaths) {
  EXPECT_EQ(mcp::ambient::origin_authority(" HTTPS://LocalHost:8443 "), "localhost:8443");
  EXPECT_EQ(mcp::ambient::origin_authority("http://"), std::nullopt);
  EXPECT_EQ(mcp::ambient::origin_authority("http://a/b"), std::nullopt);
  EXPECT_EQ(mcp::ambient::origin_authority("null"), std::nullopt);
  for (auto [path, mcp_path] : std::vector<std::pair<const char*, bool>>{
           {"/mcp", true}, {"/orgs/acme/mcp", true}, {"/orgs//mcp", false}, {"/orgs/a/b/mcp", false},
           {"/mcp/", false}, {"/api/v1/tools/x", false}}) {
    EXPECT_EQ(mcp::is_mcp_path(path), mcp_path) << path;
  }
}

// ambient_ok gives back nothing when the request may pass and otherwise the reason for refusing
// it. It looks at the request alone, with no caller involved.
TEST(OriginRules, AmbientOk) {
  struct Case {
    http::Request req;
    const char* reason;  // "" passes
  };
  const std::vector<Case> cases = {
      {tcp_request("GET", "/api/v1/tools"), ""},
      {tcp_request("POST", "/api/v1/tools/x"), "missing X-Kyv-Csrf header"},
      {tcp_request("POST", "/api/v1/tools/x", {{"X-Kyv-Csrf", "1"}}), ""},
      {tcp_request("POST", "/api/v1/tools/x", {{"X-Kyv-Csrf", "true"}}), "missing X-Kyv-Csrf header"},
      {tcp_request("POST", "/mcp", {{"Content-Type", "application/json; charset=utf-8"}}), ""},
      {tcp_request("POST", "/mcp", {{"Content-Type", "text/plain"}}), "/mcp needs Content-Type: application/json"},
      {tcp_request("POST", "/mcp", {{"Content-Type", "application/jso"}}), "/mcp needs Content-Type: application/json"},
      {tcp_request("GET", "/", {{"Origin", "http://LocalHost:8443"}, {"Host", "localhost:8443"}}), ""},
      {tcp_request("GET", "/", {{"Origin", "http://LocalHost:8443"}}), "origin not allowed"},
      {tcp_request("GET", "/", {{"Origin", "http://LocalHost:8443"}, {"Host", "localhost:8444"}}),
       "origin not allowed"},
      {tcp_request("GET", "/", {{"Origin", "null"}, {"Host", "localhost:8443"}}), "origin not allowed"},
  };
  for (const auto& c : cases) {
    auto r = mcp::ambient::ambient_ok(c.req);
    // A missing reason is turned into an empty string, so passing and refused rows go through the
    // same comparison.
    EXPECT_EQ(r ? std::string(*r) : std::string(), c.reason) << c.req.method << " " << c.req.path;
  }
}

// With no validator set, the answer depends on the kind of peer, on what the principal hook says
// and on whether credentials are required.
TEST(Authenticate, WithoutEdge) {
  auto token = principal("ada@example.com", K{K::ApiToken{1, "ci", std::nullopt, {}}});
  auto session = principal("ada@example.com", K{K::Session{4}});
  struct Case {
    mcp::Authenticated hook;
    bool required;
    http::Request req;
    std::string outcome;
  };
  // Without credentials a Unix peer becomes the local caller even when credentials are required,
  // while a TCP peer is then refused with 401. Invalid credentials are refused on the Unix socket
  // as well, so a bad token does not fall back to being local. For a session the cookie name must
  // match whole: kyv_session after another cookie in the list brings in the X-Kyv-Csrf rule,
  // kyv_session_other does not.
  const std::vector<Case> cases = {
      {mcp::NoCredentials{}, false, unix_request("GET", "/api/v1/tools"), "local(uid 1000)"},
      {mcp::NoCredentials{}, false, unix_request("GET", "/x", {}, {}, std::nullopt), "local"},
      {mcp::NoCredentials{}, true, unix_request("GET", "/x"), "local(uid 1000)"},
      {mcp::NoCredentials{}, false, unix_request("GET", "/x", {{"Origin", "http://evil.example"}}),
       "403 origin not allowed"},
      {mcp::NoCredentials{}, false, unix_request("GET", "/x", {{"Origin", "http://LOCALHOST:8080"}}),
       "local(uid 1000)"},
      {mcp::NoCredentials{}, false, tcp_request("GET", "/x"), "unauthenticated 192.0.2.10:51514"},
      {mcp::NoCredentials{}, true, tcp_request("GET", "/x"),
       "401 sign in: send an API token as Authorization: Bearer (kyv token create)"},
      {mcp::InvalidCredentials{}, false, unix_request("GET", "/x"), "401 invalid credentials"},
      // A token is not held to the Origin rule.
      {token, true, tcp_request("POST", "/x", {{"Authorization", "Bearer t"}, {"Origin", "http://evil.example"}}),
       "ada@example.com (token)"},
      {session, true, tcp_request("POST", "/x", {{"Cookie", "kyv_session=s"}}), "403 missing X-Kyv-Csrf header"},
      {session, true, tcp_request("POST", "/x", {{"Cookie", "a=1; kyv_session=s"}}), "403 missing X-Kyv-Csrf header"},
      {session, true, tcp_request("POST", "/x", {{"Cookie", "kyv_session=s"}, {"X-Kyv-Csrf", "1"}}),
       "ada@example.com"},
      {session, true, tcp_request("GET", "/x", {{"Cookie", "kyv_session=s"}}), "ada@example.com"},
      {session, true, tcp_request("POST", "/x", {{"Cookie", "kyv_session=s"}, {"Authorization", "Bearer t"}}),
       "ada@example.com"},
      {session, true, tcp_request("POST", "/x", {{"Cookie", "kyv_session_other=s"}}), "ada@example.com"},
      {session, true, tcp_request("POST", "/x", {{"Cookie", "a=1"}, {"Cookie", "kyv_session=s"}}),
       "ada@example.com"},
  };
  for (const auto& c : cases) {
    mcp::Hooks h;
    // The hook gives its answer whatever the request holds, so the cookie and bearer values in the
    // table are not verified by anyone. What is tested is how the endpoint itself reads the
    // headers around that answer.
    h.principal = answers(c.hook);
    h.credentials_required = c.required;
    mcp::AuthOutcome o = endpoint(h).authenticate(c.req);
    EXPECT_EQ(outcome(o), c.outcome) << c.req.method << " " << c.req.path << " " << c.req.headers.size();
  }
  // Here no principal hook is set at all. Requiring credentials must still refuse a TCP request,
  // and the 401 has to name the Bearer scheme for the client.
  mcp::Hooks h;
  h.credentials_required = true;
  auto o = endpoint(h).authenticate(tcp_request("GET", "/x"));
  EXPECT_EQ(std::get<http::Response>(o).get_header("WWW-Authenticate"), "Bearer");
}

// A tailnet superadmin and an agent are held to the ambient rules, a superadmin with a token is
// not: the same text/plain POST to /mcp is refused for the first and passes for the last. A
// refusal must leave one audit row and a line on stderr, and a pass must leave neither.
TEST(Authenticate, AmbientCallersRefusedAndAudited) {
  auto tailnet = superadmin(auth::SuperadminSource{auth::SuperadminSource::Tailnet{"ada@github", "node", {}}});
  auto token = superadmin(auth::SuperadminSource{auth::SuperadminSource::Token{3, "root"}});
  auto agent = principal("agent@tailnet", K{K::Agent{"bot"}});
  struct Case {
    mcp::Authenticated hook;
    http::Request req;
    std::string outcome;
    std::string action;  // "" when nothing is recorded
  };
  const std::vector<Case> cases = {
      {tailnet, tcp_request("POST", "/mcp", {{"Content-Type", "application/json; charset=utf-8"}}),
       "superadmin " + tailnet->source.label(), ""},
      {tailnet, tcp_request("POST", "/mcp", {{"Content-Type", "text/plain"}}),
       "403 /mcp needs Content-Type: application/json", "superadmin.refused"},
      {token, tcp_request("POST", "/mcp", {{"Content-Type", "text/plain"}}), "superadmin " + token->source.label(),
       ""},
      {agent, tcp_request("POST", "/api/v1/tools/x"), "403 missing X-Kyv-Csrf header", "agent.refused"},
      {agent, tcp_request("POST", "/api/v1/tools/x", {{"X-Kyv-Csrf", "1"}}), "agent@tailnet", ""},
  };
  for (const auto& c : cases) {
    // Declared before the hooks because the audit hook points back at this log; in this order the
    // log is destroyed after them. A new one for each row keeps the row counts independent.
    AuditLog log;
    mcp::Hooks h;
    h.principal = answers(c.hook);
    h.audit = log.hook();
    // Googletest allows one stderr capture at a time. It is closed right after the call, before
    // the checks, so an ASSERT that returns early cannot leave it open for the next test.
    testing::internal::CaptureStderr();
    mcp::AuthOutcome o = endpoint(h).authenticate(c.req);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome(o), c.outcome);
    if (c.action.empty()) {
      EXPECT_TRUE(log.rows.empty());
      EXPECT_EQ(err, "");
    } else {
      // An ASSERT, since the lines below index the first row and must not run on an empty list.
      ASSERT_EQ(log.rows.size(), 1u);
      EXPECT_EQ(log.rows[0].action, c.action);
      // The refusal comes before a tool is looked up, so the record has an empty object for
      // arguments and no tool.
      EXPECT_EQ(log.rows[0].arguments, json::object());
      EXPECT_FALSE(log.rows[0].tool);
      ASSERT_TRUE(log.rows[0].error);
      // Only the end is compared, because the recorded error may put a prefix before the text that
      // the client gets.
      EXPECT_TRUE(log.rows[0].error->ends_with(body_of(std::get<http::Response>(o))["message"].get<std::string>()));
      EXPECT_EQ(log.rows[0].surface, c.req.path == "/mcp" ? "mcp" : "rest");
      // The caller's name stands between these two parts, so the line is checked from its start
      // and then for the method and path.
      EXPECT_TRUE(err.starts_with("kyv serve: refused ")) << err;
      EXPECT_NE(err.find(fmt::format(" on POST {}: ", c.req.path)), std::string::npos) << err;
    }
  }
}

// A file that cannot be opened gives an empty string and no error. In Edge the JSON parser then
// throws on it.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Assertions minted for now by PyJWT, and a validator that knows their key.
struct Edge {
  kyv_test::TempDir dir;
  json tokens;
  std::string jwks;
  kyv_core::clock::FakeClock clock;
  std::shared_ptr<kyv_server::server::access::AccessValidator> validator;
  // The script writes tokens.json and jwks.json into the temporary directory, and 2>&1 puts its
  // errors into r.out, where the check below can show them. The issuer URL and the audience tag
  // appear again in the validator; change them together, as an assertion is good just for the
  // issuer and audience it was minted for.
  Edge() {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    auto r = kyv_test::run_command(fmt::format("{} {}/tests/kyv_server/mint_assertions.py {} {} {} {} 2>&1",
                                               kyv_test::python().string(), kyv_test::source_dir().string(),
                                               dir.path().string(), "https://team.example.com", "aud-tag",
                                               now.count()));
    // An ASSERT cannot be used in a constructor because it returns. If the script failed, its
    // output is reported here and the parsing below throws.
    EXPECT_EQ(r.status, 0) << r.out;
    tokens = json::parse(slurp(dir.path() / "tokens.json"));
    jwks = slurp(dir.path() / "jwks.json");
    // The key lookup answers from the jwks member through this, with no network involved. An Edge
    // must therefore stay where it was built; a copy would share a validator that still points at
    // the first object.
    validator = std::make_shared<kyv_server::server::access::AccessValidator>(
        "https://team.example.com", "aud-tag",
        [this](const std::string&) -> std::expected<std::string, std::string> { return jwks; }, clock);
  }
  std::string good() const { return tokens.at("good").get<std::string>(); }
};

// With a validator set, the assertion is checked first, then the hook's answer, then the ambient
// rules. A good assertion is enough to name the caller when the hook finds no credentials, but it
// does not save a request whose own credentials are invalid.
TEST(Authenticate, BehindTheEdge) {
  Edge edge;
  auto access_principal = principal("ada@example.com", K{K::Access{}});
  auto session = principal("ada@example.com", K{K::Session{1}});
  struct Case {
    mcp::Authenticated hook;
    http::Request req;
    std::string outcome;
    bool audited;
  };
  // An assertion of spaces counts as missing, while a.b.c is present but invalid, and the two get
  // different texts. Refusals under the ambient rules are audited, the 401 answers are not. With
  // the access principal, a POST without X-Kyv-Csrf is refused, yet the same POST passes once it
  // has an Authorization header.
  const std::vector<Case> cases = {
      {mcp::NoCredentials{}, tcp_request("GET", "/api/v1/tools"), "401 missing Cloudflare Access assertion", false},
      {mcp::NoCredentials{}, tcp_request("GET", "/api/v1/tools", {{"Cf-Access-Jwt-Assertion", "   "}}),
       "401 missing Cloudflare Access assertion", false},
      {mcp::NoCredentials{}, tcp_request("GET", "/api/v1/tools", {{"Cf-Access-Jwt-Assertion", "a.b.c"}}),
       "401 invalid Cloudflare Access assertion", false},
      {mcp::NoCredentials{}, tcp_request("GET", "/api/v1/tools", {{"Cf-Access-Jwt-Assertion", edge.good()}}),
       "ada@example.com", false},
      // The edge sends its assertion with cross-site posts too.
      {mcp::NoCredentials{},
       tcp_request("POST", "/api/v1/tools/x",
                   {{"Cf-Access-Jwt-Assertion", edge.good()}, {"Content-Type", "text/plain"}}, "{}"),
       "403 missing X-Kyv-Csrf header", true},
      {mcp::NoCredentials{},
       tcp_request("POST", "/api/v1/tools/x",
                   {{"Cf-Access-Jwt-Assertion", edge.good()}, {"Content-Type", "application/json"},
                    {"X-Kyv-Csrf", "1"}},
                   "{}"),
       "ada@example.com", false},
      {mcp::NoCredentials{},
       tcp_request("POST", "/mcp", {{"Cf-Access-Jwt-Assertion", edge.good()}, {"Content-Type", "text/plain"}}),
       "403 /mcp needs Content-Type: application/json", true},
      {access_principal,
       tcp_request("POST", "/api/v1/tools/x", {{"Cf-Access-Jwt-Assertion", edge.good()}}, "{}"),
       "403 missing X-Kyv-Csrf header", true},
      {access_principal,
       tcp_request("POST", "/api/v1/tools/x",
                   {{"Cf-Access-Jwt-Assertion", edge.good()}, {"Authorization", "Bearer kyv_t"}}, "{}"),
       "ada@example.com", false},
      // Neither the Origin rule of the socket nor the peer kind matter here.
      {session,
       unix_request("GET", "/api/v1/tools",
                    {{"Cf-Access-Jwt-Assertion", edge.good()}, {"Cookie", "kyv_session=1"}}),
       "ada@example.com", false},
      {mcp::InvalidCredentials{}, tcp_request("GET", "/x", {{"Cf-Access-Jwt-Assertion", edge.good()}}),
       "401 invalid credentials", false},
  };
  for (const auto& c : cases) {
    AuditLog log;
    mcp::Hooks h;
    // Compared with null and not read through, so it does not matter whether the identity outlives
    // the call.
    const kyv_server::server::access::Identity* seen = nullptr;
    // Tells a hook that was not reached, as in the rows refused for a missing or invalid
    // assertion, from one that was called with a null identity.
    bool called = false;
    // Written out instead of using answers() because this hook must also note the identity it is
    // given.
    h.principal = mcp::hook<mcp::Authenticated(const http::Request&, const kyv_server::server::access::Identity*)>(
        [&](const http::Request&, const kyv_server::server::access::Identity* id) {
          called = true;
          seen = id;
          return c.hook;
        });
    h.audit = log.hook();
    mcp::Endpoint e = endpoint(h);
    e.access = edge.validator;
    testing::internal::CaptureStderr();
    mcp::AuthOutcome o = e.authenticate(c.req);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome(o), c.outcome) << c.req.method << " " << c.req.path;
    EXPECT_EQ(log.rows.size(), c.audited ? 1u : 0u) << c.outcome;
    // Whenever the hook runs, the assertion has already been accepted, so the identity must be
    // there.
    if (called) {
      EXPECT_NE(seen, nullptr);
    }
    // At this point no caller is known, so the line on stderr names the peer by its address and
    // port instead.
    if (c.outcome == "401 invalid Cloudflare Access assertion") {
      EXPECT_TRUE(err.starts_with("kyv serve: refused Tcp(192.0.2.10:51514): ")) << err;
    }
  }
}

TEST(AuditOrigin, SurfaceRequestIdAndIp) {
  mcp::Caller local{mcp::Caller::Local{}};
  mcp::Caller session{mcp::Caller::Principal{principal("a@x", K{K::Session{1}})}};
  // The last argument says whether the call came over MCP. A local caller on the Unix socket is
  // "cli" even with it set; a session gives "mcp" with it and "web" without it, and a local caller
  // on a TCP request gives "rest".
  EXPECT_EQ(mcp::origin::origin(unix_request("POST", "/mcp"), local, true).surface, "cli");
  EXPECT_EQ(mcp::origin::origin(tcp_request("POST", "/mcp"), session, true).surface, "mcp");
  EXPECT_EQ(mcp::origin::origin(tcp_request("POST", "/x"), session, false).surface, "web");
  EXPECT_EQ(mcp::origin::origin(tcp_request("POST", "/x"), local, false).surface, "rest");

  struct Case {
    http::Headers headers;
    std::string id;  // "random": 16 hex digits
  };
  // X-Request-Id is taken when it is at most 64 characters from the accepted set, then cf-ray is
  // tried under the same kind of check, then a random id is made. So 64 letters are kept and 65
  // give way to ray-1. A second X-Request-Id is not tried after a bad first one: "a/b" followed by
  // "good" ends in a random id.
  const std::vector<Case> cases = {
      {{{"X-Request-Id", "abc.def:1_2-3"}}, "abc.def:1_2-3"},
      {{{"X-Request-Id", std::string(64, 'a')}}, std::string(64, 'a')},
      {{{"X-Request-Id", std::string(65, 'a')}, {"cf-ray", "ray-1"}}, "ray-1"},
      {{{"X-Request-Id", "a/b"}, {"cf-ray", "ray-1"}}, "ray-1"},
      {{{"X-Request-Id", "a/b"}, {"X-Request-Id", "good"}}, "random"},
      {{{"cf-ray", "bad ray"}}, "random"},
      {{}, "random"},
  };
  // Three rows expect a random id. A set drops duplicates, so its size is 3 at the end only if
  // they all differ.
  std::set<std::string> randoms;
  for (const auto& c : cases) {
    audit::Origin o = mcp::origin::origin(tcp_request("GET", "/x", c.headers), local, false);
    ASSERT_TRUE(o.request_id);
    if (c.id == "random") {
      EXPECT_EQ(o.request_id->size(), 16u);
      EXPECT_EQ(o.request_id->find_first_not_of("0123456789abcdef"), std::string::npos);
      randoms.insert(*o.request_id);
    } else {
      EXPECT_EQ(*o.request_id, c.id);
    }
  }
  EXPECT_EQ(randoms.size(), 3u);

  audit::Origin direct = mcp::origin::origin(tcp_request("GET", "/x", {{"User-Agent", "kyv/1.8.0"}}), local, false);
  EXPECT_EQ(direct.ip, "192.0.2.10");
  EXPECT_EQ(direct.user_agent, "kyv/1.8.0");
  auto proxied = tcp_request("GET", "/x", {{"cf-connecting-ip", " 2001:DB8::1 "}}, {}, "127.0.0.1");
  // Without an edge the header names nobody.
  EXPECT_EQ(mcp::origin::origin(proxied, local, false).ip, "127.0.0.1");
  // Behind the edge its header is kept as it came, only trimmed.
  kyv_server::auth::http::trust_edge_header(true);
  EXPECT_EQ(mcp::origin::origin(proxied, local, false).ip, "2001:DB8::1");
  auto spoofed = tcp_request("GET", "/x", {{"cf-connecting-ip", "198.51.100.1"}});
  EXPECT_EQ(mcp::origin::origin(spoofed, local, false).ip, "192.0.2.10");
  auto junk = tcp_request("GET", "/x", {{"cf-connecting-ip", "not an ip"}}, {}, "127.0.0.1");
  EXPECT_EQ(mcp::origin::origin(junk, local, false).ip, "127.0.0.1");
  EXPECT_EQ(mcp::origin::origin(unix_request("GET", "/x"), local, false).ip, std::nullopt);
  // Left on, the switch would carry over into later tests in this process. The checks above are
  // EXPECTs, so a failed one still reaches this line.
  kyv_server::auth::http::trust_edge_header(false);
}

// A real browser: a page of a second loopback origin posts a form to the
// daemon behind the edge, which attaches its assertion to that request as
// to every other. The post reaches the daemon and runs nothing.
TEST(Authenticate, ABrowsersCrossSiteFormPostIsRefused) {
  Edge edge;
  // Atomic because the listener may run the handler on another thread than the test's.
  std::atomic<int> ran{0};
  auto reg = std::make_shared<mcp::Registry>();
  reg->register_tool(mcp::Tool::make("echo", "", json::object(), [&ran](json a, const mcp::Caller&) {
    ++ran;
    return a;
  }));
  auto e = std::make_shared<mcp::Endpoint>();
  e->registry = reg;
  e->access = edge.validator;
  std::mutex mu;
  std::vector<std::pair<std::string, int>> seen;  // content type, status
  std::string assertion = edge.good();
  // Plays the edge: it adds the assertion to a copy of each request and passes that to the real
  // endpoint. Only POSTs are noted, since a browser may fetch other things on its own, such as an
  // icon.
  auto daemon = kyv_server_test::handler_of([&](const http::Request& r) {
    http::Request with_edge = r;
    with_edge.headers.emplace_back("Cf-Access-Jwt-Assertion", assertion);
    http::Response answer = e->handle(with_edge);
    if (r.method == "POST") {
      std::lock_guard lock(mu);
      seen.emplace_back(std::string(r.header("Content-Type").value_or("")), answer.status);
    }
    return answer;
  });
  // Port 0 lets the system pick a free port, which served.port() then puts into the page. The
  // handler refers to locals declared above, so the server must stay below them to be destroyed
  // first.
  kyv_server_test::Served served(kyv_server::server::listen::HttpListener::bind_tcp("127.0.0.1:0"), daemon);

  // The other site: a form that posts a JSON-looking text/plain body.
  std::string page = fmt::format(
      "<html><body><form method=\"POST\" enctype=\"text/plain\" "
      "action=\"http://127.0.0.1:{}/api/v1/tools/echo\"><input name='{{\"a\":\"' value='\"}}'></form>"
      "<script>document.forms[0].submit()</script></body></html>",
      served.port());
  kyv_test::LocalServer site([&](int fd) {
    kyv_test::read_http_request(fd);
    kyv_test::write_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\n"
                                        "Connection: close\r\n\r\n{}",
                                        page.size(), page));
  }, AF_INET, "127.0.0.2");
  // An empty profile keeps the run apart from any browser already in use and from its saved state.
  kyv_test::TempDir profile;
  // The time limit turns a hung browser into a failed status instead of a stuck test. The virtual
  // time budget lets the script submit the form before the DOM is dumped, so the output is the
  // page the browser ended on, the daemon's answer.
  auto r = kyv_test::run_command(fmt::format(
      "timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir={} "
      "--virtual-time-budget=10000 --dump-dom http://127.0.0.2:{}/ 2>/dev/null",
      profile.path().string(), site.port()));
  EXPECT_EQ(r.status, 0) << r.out;
  // The server is still running here, so the list is read under the same lock the handler takes.
  std::lock_guard lock(mu);
  // Guards the indexing below and shows that the post really arrived. Without it, a browser that
  // sent nothing would look like a refused one.
  ASSERT_EQ(seen.size(), 1u) << "the browser did not post the form: " << r.out;
  EXPECT_TRUE(seen[0].first.starts_with("text/plain")) << seen[0].first;
  EXPECT_EQ(seen[0].second, 403);
  // The browser names the other site as the Origin; that alone refuses it.
  EXPECT_NE(r.out.find("origin not allowed"), std::string::npos) << r.out;
  // The status says what the client was told; the counter proves that the tool did not run.
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
