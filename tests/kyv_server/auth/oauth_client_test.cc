// The OAuth client against real peers: an OpenID Connect provider
// (oauth2-mock-server) and small local servers for redirects and sizes.
#include "kyv_server/auth/oauth.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_core/clock.h"
#include "node_peer.h"
#include "support/local_server.h"
#include "support/paths.h"

namespace kyv_server::auth {
namespace {

using nlohmann::json;

// GoogleTest builds a fresh fixture for each test, so each one gets its own peer process and port,
// and the request counts it reads start from nothing.
struct OAuthClientTest : ::testing::Test {
  int port = 0;
  std::string issuer;
  std::unique_ptr<test::NodePeer> peer;
  // Handed to the Provider as the clock that ages its cached discovery document and keys.
  // advance() moves it without waiting and leaves the wall clock alone, so ID tokens do not expire
  // with it.
  kyv_core::clock::FakeClock mono;

  void SetUp() override {
    if (!test::signin_peers_installed()) GTEST_SKIP() << "npm peers not installed (scripts/install-deps)";
    port = kyv_test::free_port();
    issuer = "http://127.0.0.1:" + std::to_string(port);
    peer = std::make_unique<test::NodePeer>("oidc_provider.mjs", std::vector<std::string>{std::to_string(port)});
    ASSERT_TRUE(peer->ready());
  }

  oauth::Provider provider(std::string secret = "s3cret") {
    auto c = oauth::ProviderConfig::oidc(issuer, "kyv-client", oauth::ClientSecret{oauth::ClientSecret::Value{secret}}, "Mock");
    // Token times are checked against the real clock, because the peer is another process and
    // cannot see the fake one.
    return oauth::Provider(c, [] { return kyv_core::clock::system().unix_seconds(); }, mono);
  }
  // The JSON is placed inside single quotes for the shell, so it must not contain a single quote
  // itself.
  void control(const json& c) {
    auto r = kyv_test::run_command("curl -s -X POST -d '" + c.dump() + "' " + issuer + "/_control");
    ASSERT_EQ(r.status, 0);
  }
  json counts() { return json::parse(kyv_test::run_command("curl -s " + issuer + "/_counts").out); }
  int count(const std::string& path) {
    auto c = counts()["counts"];
    return c.contains(path) ? c[path].get<int>() : 0;
  }

  // A code for this sign-in, from the provider's authorization endpoint,
  // which approves at once.
  std::string code_for(const oauth::Provider& p, const oauth::Pkce& pk, const std::string& nonce) {
    auto url = p.authorize_url("http://localhost/cb", "state-1", nonce, pk.challenge);
    EXPECT_TRUE(url) << url.error();
    // curl does not follow the redirect: it prints the target, which carries the code, and drops
    // the body. The URL is quoted because its & would otherwise split the command.
    auto r = kyv_test::run_command("curl -s -o /dev/null -w '%{redirect_url}' '" + *url + "'");
    // With no question mark in the output, find gives npos, npos + 1 wraps to 0, and the whole
    // text is parsed; if no code turns up, the failure below reports it.
    auto q = oauth::parse_query(r.out.substr(r.out.find('?') + 1));
    for (const auto& [k, v] : q) {
      if (k == "code") return v;
    }
    ADD_FAILURE() << "no code in " << r.out;
    return "";
  }
  // Runs the whole round trip: the challenge goes out with the authorization request, the matching
  // verifier and the same nonce go in with the code. A test that wants a mismatch has to call
  // code_for and exchange itself.
  oauth::Result<external::ExternalIdentity> sign_in(const oauth::Provider& p) {
    const auto pk = oauth::pkce();
    const std::string code = code_for(p, pk, "nonce-1");
    return p.exchange(code, "http://localhost/cb", pk.verifier, "nonce-1");
  }
};

TEST_F(OAuthClientTest, CodeExchangeWithPkce) {
  auto p = provider();
  auto id = sign_in(p);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->provider, "oidc:" + issuer);
  EXPECT_EQ(id->subject, "johndoe");
  EXPECT_EQ(id->email, "ada@example.com");
  EXPECT_TRUE(id->email_verified);
  EXPECT_EQ(id->name, "Ada");

  // The verifier that belongs to another challenge is refused by the peer.
  const auto pk = oauth::pkce();
  const std::string code = code_for(p, pk, "nonce-1");
  auto wrong = p.exchange(code, "http://localhost/cb", oauth::pkce().verifier, "nonce-1");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), issuer + "/token: HTTP 400: invalid_request code_verifier provided does not match code_challenge");

  // The nonce of another sign-in.
  const auto pk2 = oauth::pkce();
  auto other = p.exchange(code_for(p, pk2, "nonce-1"), "http://localhost/cb", pk2.verifier, "nonce-2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "ID token nonce does not match this sign-in");

  // Secrets went as Basic credentials, never in the form.
  const json seen = counts();
  for (const auto& s : seen["secrets"]) {
    EXPECT_TRUE(s["basic"].get<bool>());
    EXPECT_FALSE(s["form"].get<bool>());
  }
}

TEST_F(OAuthClientTest, GoogleTakesTheSameRoadUnderItsOwnName) {
  // Google's issuer cannot be reached here: the same configuration aimed
  // at the local provider.
  auto c = oauth::ProviderConfig::google("kyv-client", oauth::ClientSecret{oauth::ClientSecret::Value{"s"}});
  // Replacing just the kind keeps the id, label and scope that google() set. That is why the
  // identity below reads google and not oidc: followed by the issuer.
  c.kind = oauth::Kind{oauth::Kind::Oidc{issuer}};
  oauth::Provider p(c, [] { return kyv_core::clock::system().unix_seconds(); }, mono);
  auto url = p.authorize_url("http://localhost/cb", "st", "nonce-1", "ch");
  ASSERT_TRUE(url) << url.error();
  EXPECT_NE(url->find("&scope=openid%20email%20profile&"), std::string::npos) << *url;
  EXPECT_NE(url->find("&nonce=nonce-1"), std::string::npos) << *url;
  auto id = sign_in(p);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->provider, "google");
  EXPECT_EQ(id->subject, "johndoe");
}

TEST_F(OAuthClientTest, DiscoveryAndKeysAreCachedForAnHour) {
  auto p = provider();
  ASSERT_TRUE(sign_in(p));
  ASSERT_TRUE(sign_in(p));
  EXPECT_EQ(count("/.well-known/openid-configuration"), 1);
  EXPECT_EQ(count("/jwks"), 1);
  mono.advance(std::chrono::seconds(3601));
  ASSERT_TRUE(sign_in(p));
  EXPECT_EQ(count("/.well-known/openid-configuration"), 2);
  EXPECT_EQ(count("/jwks"), 2);
}

TEST_F(OAuthClientTest, ANewSigningKeyForcesOneRefreshAtMostEveryTenSeconds) {
  auto p = provider();
  ASSERT_TRUE(sign_in(p));
  EXPECT_EQ(count("/jwks"), 1);
  // Any fetch starts the 10 s; this one is older.
  mono.advance(std::chrono::seconds(11));
  // From here the peer signs with a key the cached set lacks. The provider has to fetch the keys
  // again within the same sign-in for it to succeed.
  control({{"rotate", true}});
  auto id = sign_in(p);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(count("/jwks"), 2);

  // Another new key within 10 s of that fetch: no request at all.
  control({{"rotate", true}});
  // Both tries fail on the unknown key and the count stays at 2, so within the wait a run of such
  // tokens does not turn into a run of key requests.
  for (int i = 0; i < 2; ++i) {
    auto r = sign_in(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the ID token's signing key is not published");
  }
  EXPECT_EQ(count("/jwks"), 2);
  mono.advance(std::chrono::seconds(11));
  ASSERT_TRUE(sign_in(p));
  EXPECT_EQ(count("/jwks"), 3);
}

TEST_F(OAuthClientTest, UserinfoAndClientAuthentication) {
  control({{"claims", json::object()}, {"userinfo_sub", "someone-else"}});
  auto p = provider();
  auto r = sign_in(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "userinfo is about another subject");

  control({{"userinfo_sub", nullptr}, {"discovery", {{"token_endpoint_auth_methods_supported", {"client_secret_post"}}}}});
  // p already holds the earlier discovery document in its cache and would not see the changed
  // authentication method, so a new provider is made.
  auto q = provider();
  auto id = sign_in(q);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->email, std::nullopt);  // the peer's userinfo names none
  EXPECT_FALSE(id->email_verified);
  const auto secrets = counts()["secrets"];
  ASSERT_FALSE(secrets.empty());
  // back() is the request just made by q; the entries before it come from p, which still used
  // Basic.
  EXPECT_FALSE(secrets.back()["basic"].get<bool>());
  EXPECT_TRUE(secrets.back()["form"].get<bool>());
}

// Local servers that answer with a fixed head and record what reached them.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> seen;
  std::string answer;
  // Declared last so that it is destroyed first: the handler uses mu, seen and answer, which must
  // outlive it. Each request is recorded before its answer is written, so once a client has the
  // answer its request can be counted.
  kyv_test::LocalServer server{[this](int fd) {
    const std::string req = kyv_test::read_http_request(fd);
    std::string a;
    {
      std::lock_guard lock(mu);
      seen.push_back(req);
      a = answer;
    }
    kyv_test::write_all(fd, a);
  }};
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(server.port()) + path; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// Connection: close matters because the handler reads one request per connection; a followed
// redirect must open a new one to be recorded.
std::string redirect_to(const std::string& where, int status = 302) {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + where + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}
std::string ok_json(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

bool has_authorization(const std::string& req) {
  std::string lower;
  // tolower on a negative char is undefined, hence the cast. Header names ignore case, and the
  // newline in the search ties the match to the start of a line, so a name such as
  // Proxy-Authorization does not count.
  for (char c : req) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("\nauthorization:") != std::string::npos;
}

TEST(OAuthRedirectTest, CredentialsNeverFollowARedirectElsewhere) {
  Recorder elsewhere;
  elsewhere.answer = ok_json(R"({"sub":"x"})");
  Recorder start;

  // A bearer GET sent on to another origin arrives there without it.
  start.answer = redirect_to(elsewhere.url("/userinfo"));
  auto got = oauth::http_get_json(start.url("/userinfo"), std::string("access-token"));
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_FALSE(has_authorization(elsewhere.requests()[0]));
  EXPECT_TRUE(has_authorization(start.requests()[0]));

  // The same origin keeps it; a fourth redirect is an error.
  Recorder two;
  // A relative Location, resolved against the same origin, and given to each request: the first
  // one plus 3 followed redirects makes the 4 requests expected below.
  two.answer = redirect_to("/b");
  auto loop = oauth::http_get(two.url("/a"), std::string("t"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), "too many redirects (more than 3)");
  EXPECT_EQ(two.requests().size(), 4u);
  for (const auto& r : two.requests()) EXPECT_TRUE(has_authorization(r));

  // A redirect to plain http elsewhere is never followed.
  start.answer = redirect_to("http://example.com/userinfo");
  auto plain = oauth::http_get(start.url("/userinfo"), std::string("t"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "redirect to \"http://example.com/userinfo\" must use https");

  // The token request follows no redirect, 307 included.
  start.answer = redirect_to(elsewhere.url("/token"), 307);
  // The bearer GET has already reached elsewhere once, so the check is that this number does not
  // grow.
  const std::size_t before = elsewhere.requests().size();
  auto post = oauth::http_post_form(start.url("/token"), {{"client_secret", "s3cret"}}, std::make_pair(std::string("id"), std::string("s3cret")));
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error(), start.url("/token") + " answered a redirect (HTTP 307); the token request follows none");
  EXPECT_EQ(elsewhere.requests().size(), before);
}

TEST(OAuthRedirectTest, BodiesAreCappedAtOneMebibyte) {
  Recorder big;
  // Exactly kMaxBody bytes pass and one more is refused. Spaces will do because http_get returns
  // the body without parsing it as JSON.
  big.answer = ok_json(std::string(oauth::kMaxBody, ' '));
  EXPECT_TRUE(oauth::http_get(big.url(), std::nullopt).has_value());
  big.answer = ok_json(std::string(oauth::kMaxBody + 1, ' '));
  EXPECT_FALSE(oauth::http_get(big.url(), std::nullopt).has_value());
  // Written by hand instead of through ok_json for the 400 status; 49 is the exact byte length of
  // the body and must change with it.
  big.answer = "HTTP/1.1 400 Bad\r\nContent-Type: application/json\r\nContent-Length: 49\r\nConnection: close\r\n\r\n"
               R"({"error":"invalid_grant","error_description":"x"})";
  auto r = oauth::http_post_form(big.url("/token"), {}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), big.url("/token") + ": HTTP 400: invalid_grant x");
}

}  // namespace
}  // namespace kyv_server::auth

namespace kyv_server::auth {
namespace {

struct OAuthGitHubTest : ::testing::Test {
  int port = 0;
  std::string base;
  std::unique_ptr<test::NodePeer> peer;

  void SetUp() override {
    if (!test::signin_peers_installed()) GTEST_SKIP() << "npm peers not installed (scripts/install-deps)";
    port = kyv_test::free_port();
    base = "http://127.0.0.1:" + std::to_string(port);
    peer = std::make_unique<test::NodePeer>("github_fake.mjs", std::vector<std::string>{std::to_string(port)});
    ASSERT_TRUE(peer->ready());
  }
  void control(const json& c) {
    ASSERT_EQ(kyv_test::run_command("curl -s -X POST -d '" + c.dump() + "' " + base + "/_control").status, 0);
  }
  // The extra slashes after both addresses test that they are trimmed; the authorize URL expected
  // below has a single one. The clock can stand at 0 because GitHub sign-in involves no ID token
  // whose times need checking.
  oauth::Provider provider() {
    auto c = oauth::ProviderConfig::github_at("gh-client", oauth::ClientSecret{oauth::ClientSecret::Value{"gh-secret"}},
                                              base + "/", base + "/api//");
    return oauth::Provider(c, [] { return std::int64_t{0}; });
  }
  oauth::Result<external::ExternalIdentity> sign_in(const oauth::Provider& p) {
    const auto pk = oauth::pkce();
    auto url = p.authorize_url("http://localhost/cb", "st", "nonce-unused", pk.challenge);
    EXPECT_TRUE(url);
    auto r = kyv_test::run_command("curl -s -o /dev/null -w '%{redirect_url}' '" + *url + "'");
    std::string code;
    for (const auto& [k, v] : oauth::parse_query(r.out.substr(r.out.find('?') + 1))) {
      if (k == "code") code = v;
    }
    return p.exchange(code, "http://localhost/cb", pk.verifier, "nonce-unused");
  }
};

TEST_F(OAuthGitHubTest, SignInReadsTheUserAndThePrimaryEmail) {
  auto p = provider();
  auto url = p.authorize_url("http://localhost/cb", "st", "n", "ch");
  ASSERT_TRUE(url);
  // No nonce appears here, unlike in the OpenID Connect URL: GitHub sign-in has no ID token to
  // carry it back.
  EXPECT_EQ(*url, base + "/login/oauth/authorize?response_type=code&client_id=gh-client&redirect_uri=http%3A%2F%2Flocalhost%2Fcb"
                         "&scope=read%3Auser%20user%3Aemail&state=st&code_challenge=ch&code_challenge_method=S256");
  auto id = sign_in(p);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->provider, "github");
  EXPECT_EQ(id->subject, "4242");
  EXPECT_EQ(id->email, "Octo.Cat@Example.com");
  EXPECT_TRUE(id->email_verified);
  EXPECT_EQ(id->name, "octocat");  // the empty name gives way to the login
}

TEST_F(OAuthGitHubTest, RefusalsAndOddAnswers) {
  auto p = provider();
  struct Case {
    const char* name;
    json control;
    std::string error;
    std::optional<std::string> email;
    bool verified;
  };
  // The settings stay in the peer from one case to the next, so the order matters: the second case
  // clears the token_error set by the first, and the third replaces the string id set by the
  // second.
  const std::vector<Case> cases = {
      {"status 200 with an error", {{"token_error", "bad_verification_code"}},
       "token endpoint: bad_verification_code The code passed is incorrect or expired.", std::nullopt, false},
      {"id as a string", {{"token_error", nullptr}, {"user", {{"id", "4242"}, {"login", "octocat"}}}}, "GitHub /user has no id", std::nullopt, false},
      {"no primary e-mail", {{"user", {{"id", 7}, {"login", "o"}}}, {"emails", {{{"email", "a@example.com"}, {"primary", false}, {"verified", true}}}}},
       "", std::nullopt, false},
      {"primary not verified", {{"emails", {{{"email", "b@example.com"}, {"primary", true}, {"verified", false}}}}}, "", "b@example.com", false},
  };
  for (const auto& c : cases) {
    control(c.control);
    auto id = sign_in(p);
    // An empty error means that the sign-in must succeed, even when no e-mail, or an unverified
    // one, comes with it.
    if (!c.error.empty()) {
      ASSERT_FALSE(id) << c.name;
      EXPECT_EQ(id.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(id) << c.name << ": " << id.error();
      EXPECT_EQ(id->email, c.email) << c.name;
      EXPECT_EQ(id->email_verified, c.verified) << c.name;
    }
  }
}

}  // namespace
}  // namespace kyv_server::auth
