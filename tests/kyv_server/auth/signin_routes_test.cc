// The browser sign-in routes over a real listener: passkey ceremonies with
// a software authenticator, provider sign-in driven by curl through an
// OpenID Connect provider, and the pending tables' limits.
#include <gtest/gtest.h>

#include "authenticator.h"
#include "fixture.h"
#include "kyv_core/text.h"
#include "kyv_server/auth/pending.h"
#include "kyv_server/auth/routes.h"
#include "kyv_server/server_support.h"
#include "node_peer.h"
#include "support/local_server.h"

namespace kyv_server::auth::test {
namespace {

using nlohmann::json;
using kyv_server_test::Served;

// Runs the auth routes on a real local listener over the fixture's store. Tests set the public
// fields first and then call start(), which copies them into the configuration; a later change has
// no effect until start() runs again.
struct SignInFixture : StoreFixture {
  std::unique_ptr<Served> served;
  std::shared_ptr<http::AuthApi> api;
  std::string public_url = "https://kyv.example.com";
  std::vector<oauth::ProviderConfig> providers;
  bool open_signup = false;
  // A test whose public_url contains the port has to choose it before start(), because the URL
  // enters the configuration before the listener is bound.
  int listen_port = 0;  // 0: any

  void start() {
    // The empty deleter makes this a borrowed pointer: the fixture's store keeps ownership, and an
    // ordinary shared_ptr would delete it a second time. The store therefore has to outlive the
    // server.
    std::shared_ptr<AuthStore> shared(store.get(), [](AuthStore*) {});
    http::ApiConfig config;
    // An empty string leaves the setting unset, which switches passkeys and providers off.
    if (!public_url.empty()) config.public_url = public_url;
    config.audit_log = kyv_server::audit::AuditLog::open(dir.path() / "state" / "audit.db", {});
    config.providers = providers;
    config.open_signup = open_signup;
    api = std::make_shared<http::AuthApi>(shared, config);
    auto route = http::AuthApi::router(api);
    served = std::make_unique<Served>(
        kyv_server::server::listen::HttpListener::bind_tcp("127.0.0.1:" + std::to_string(listen_port)),
        kyv_server_test::handler_of([route](const server::http::Request& req) {
          auto r = route(req);
          // Paths the auth router does not claim get a plain 200 page, so a redirect to
          // /orgs/default has somewhere to land.
          return r ? *r : server::http::Response::text(200, "page");
        }));
  }
  // Stops the server while the store its handlers borrow still exists.
  void TearDown() override { served.reset(); }

  // Sends one raw request on its own connection and splits the reply into head, status and JSON.
  // Anything but GET gets the CSRF header and a Content-Length; a body given with GET would go out
  // without a length.
  Answer call(const std::string& method, const std::string& path, std::vector<std::string> headers = {},
             const std::string& body = "") {
    std::string raw = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    for (const auto& h : headers) raw += h + "\r\n";
    if (method != "GET") {
      raw += "X-Kyv-Csrf: 1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    raw += "\r\n" + body;
    std::string got = kyv_server_test::exchange(served->port(), raw);
    Answer a;
    a.head = got.substr(0, got.find("\r\n\r\n"));
    // "HTTP/1.1 " is 9 characters long, so the three after it are the status code.
    a.status = std::stoi(kyv_server_test::status_line(got).substr(9, 3));
    std::string b = kyv_server_test::body_of(got);
    // Parsing without exceptions turns a body that is not JSON, such as the plain page, into a
    // discarded value instead of ending the test.
    if (!b.empty()) a.body = json::parse(b, nullptr, false);
    return a;
  }
  // Each call starts a fresh session directly in the store. It bypasses the login route, so it
  // adds no audit row and costs no login attempt.
  std::string session_of(const User& u) { return "Cookie: kyv_session=" + store->start_session(u.id, {}).secret; }

  // Reads the log with the sqlite3 tool, which joins columns with | and prints a null as nothing.
  // Since stderr is merged in, a failing query shows up as a row in the comparison.
  std::vector<std::string> audit_rows() const {
    auto r = kyv_test::run_command("sqlite3 '" + (dir.path() / "state" / "audit.db").string() +
                                   "' \"SELECT action, target, outcome, details FROM audit ORDER BY id\" 2>&1");
    std::vector<std::string> out;
    std::string_view rest = r.out;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      // When no newline is left, nl is npos and substr takes the whole remainder. A trailing
      // newline adds no empty row, because the loop stops once rest is empty.
      out.emplace_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return out;
  }
};

// Plays both sides of a passkey ceremony: ask the routes for options, let the software
// authenticator sign the challenge, post the result to the matching verify route. Every test
// starts with ada registered as a user and the server running.
struct PasskeyRoutesTest : SignInFixture {
  User ada;
  void SetUp() override {
    SignInFixture::SetUp();
    ada = make_user("ada@example.com");
    start();
  }

  // Shapes the registration as a browser would, with binary values encoded as text. The transports
  // are fixed here, and later expectations compare against exactly these two.
  json credential_of(const Authenticator::Made& m) {
    return json{{"response",
                 {{"clientDataJSON", webauthn::b64(m.client_data)},
                  {"attestationObject", webauthn::b64(m.attestation)},
                  {"transports", {"usb", "internal"}}}}};
  }
  // The user handle is sent only when given. Sign-in works without one, but a handle that is
  // present must match the passkey's owner.
  json assertion_of(const Authenticator& a, const Authenticator::Assertion& as, std::optional<std::string> handle = {}) {
    json response = {{"clientDataJSON", webauthn::b64(as.client_data)},
                     {"authenticatorData", webauthn::b64(as.auth_data)},
                     {"signature", webauthn::b64(as.signature)}};
    if (handle) response["userHandle"] = *handle;
    return json{{"credential", {{"id", webauthn::b64(a.cred_id)}, {"rawId", webauthn::b64(a.cred_id)}, {"response", response}}}};
  }
  // The server sends the challenge encoded, while the authenticator works on the raw bytes.
  std::string challenge_of(const Answer& r) {
    return *webauthn::unb64(r.body["publicKey"]["challenge"].get<std::string>());
  }
  // Registers `a` for `u` through the routes; the stored passkey.
  json register_key(const User& u, const Authenticator& a, const std::string& name = "laptop") {
    const std::string s = session_of(u);
    auto opts = call("POST", "/api/v1/auth/passkeys/register/options", {s});
    EXPECT_EQ(opts.status, 200) << opts.body;
    auto made = a.make(challenge_of(opts));
    auto done = call("POST", "/api/v1/auth/passkeys/register/verify", {s},
                     json{{"name", name}, {"credential", credential_of(made)}}.dump());
    EXPECT_EQ(done.status, 201) << done.body;
    return done.body["passkey"];
  }
  // Takes the authenticator by reference because signing advances its counter; with a copy, a
  // second login would repeat the first counter value and be refused.
  Answer login_with(Authenticator& a, const std::string& options_body = "") {
    auto opts = call("POST", "/api/v1/auth/passkeys/login/options", {}, options_body);
    EXPECT_EQ(opts.status, 200) << opts.body;
    auto as = a.get(challenge_of(opts));
    return call("POST", "/api/v1/auth/passkeys/login/verify", {}, assertion_of(a, as).dump());
  }
};

TEST_F(PasskeyRoutesTest, RegisterSignInAndTheCounterMoves) {
  // The relying party id and the origin have to agree with the fixture's public_url, since the
  // signed data is checked against both.
  Authenticator a(KeyKind::Es256, "kyv.example.com", "https://kyv.example.com");
  auto stored = register_key(ada, a);
  EXPECT_EQ(stored["name"], "laptop");
  EXPECT_EQ(stored["transports"], json({"usb", "internal"}));
  // -7 is the COSE identifier of ES256, matching the key kind above.
  EXPECT_EQ(stored["alg"], -7);
  // The replace covers all 32 zeros, so the expected value is simply sixteen 01 bytes in hex,
  // without dashes.
  EXPECT_EQ(stored["aaguid"], std::string(32, '0').replace(0, 32, "01010101010101010101010101010101"));

  auto in = login_with(a);
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(in.body["user"]["email"], "ada@example.com");
  ASSERT_TRUE(in.header("set-cookie"));
  EXPECT_TRUE(in.header("set-cookie")->starts_with("kyv_session=kyv_"));
  // The stored counter follows the authenticator: 1 after the first sign-in and 2 after the next.
  EXPECT_EQ(store->list_passkeys(ada.id)[0].sign_count, 1u);
  ASSERT_EQ(login_with(a).status, 200);
  EXPECT_EQ(store->list_passkeys(ada.id)[0].sign_count, 2u);

  const auto rows = audit_rows();
  ASSERT_GE(rows.size(), 3u);
  // The add comes first because sessions started directly in the store leave no audit row. Its
  // target is the passkey's id, while a login row has an empty target.
  EXPECT_EQ(rows[0], "auth.passkey_add|" + std::to_string(stored["id"].get<int>()) + "|ok|{}");
  EXPECT_EQ(rows[1], R"(auth.login||ok|{"method":"passkey"})");
}

TEST_F(PasskeyRoutesTest, OptionsNameTheUsersCredentials) {
  Authenticator a(KeyKind::Ed25519, "kyv.example.com", "https://kyv.example.com");
  register_key(ada, a);
  // An empty or blank body counts as "no e-mail" and not as broken JSON. An unknown address gets
  // the same empty list and no error.
  for (const std::string& body : {std::string(), std::string("  \n"), std::string(R"({"email":"nobody@example.com"})")}) {
    auto r = call("POST", "/api/v1/auth/passkeys/login/options", {}, body);
    ASSERT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body["publicKey"]["allowCredentials"], json::array()) << body;
    EXPECT_EQ(r.body["publicKey"]["rpId"], "kyv.example.com");
    // In milliseconds, so it equals the 300 s after which the server forgets the challenge.
    EXPECT_EQ(r.body["publicKey"]["timeout"], 300000);
    EXPECT_EQ(r.body["publicKey"]["userVerification"], "required");
  }
  auto named = call("POST", "/api/v1/auth/passkeys/login/options", {}, R"({"email":"ada@example.com"})");
  ASSERT_EQ(named.body["publicKey"]["allowCredentials"].size(), 1u);
  EXPECT_EQ(named.body["publicKey"]["allowCredentials"][0],
            json({{"id", webauthn::b64(a.cred_id)}, {"transports", {"usb", "internal"}}, {"type", "public-key"}}));

  // A second registration reuses the user handle and excludes the first key.
  const std::string s = session_of(ada);
  auto again = call("POST", "/api/v1/auth/passkeys/register/options", {s});
  EXPECT_EQ(again.body["publicKey"]["user"]["id"], webauthn::b64(*store->passkey_user_handle(ada.id)));
  EXPECT_EQ(again.body["publicKey"]["excludeCredentials"].size(), 1u);
  // ES256, EdDSA and RS256, the three key kinds used in these tests. WebAuthn reads the list in
  // order of preference, so the order matters.
  EXPECT_EQ(again.body["publicKey"]["pubKeyCredParams"],
            json::parse(R"([{"alg":-7,"type":"public-key"},{"alg":-8,"type":"public-key"},{"alg":-257,"type":"public-key"}])"));
}

TEST_F(PasskeyRoutesTest, CeremonyRefusals) {
  const User bob = make_user("bob@example.com");
  Authenticator a(KeyKind::Es256, "kyv.example.com", "https://kyv.example.com", "ada-key");
  Authenticator b(KeyKind::Rs256, "kyv.example.com", "https://kyv.example.com", "bob-key");
  register_key(ada, a);
  register_key(bob, b);
  const std::string gone = "passkey rejected: the challenge is unknown, used or expired; start again";

  // The same signed assertion twice.
  auto opts = call("POST", "/api/v1/auth/passkeys/login/options");
  // Kept in a variable so that the same signed bytes can be posted twice. The first post uses the
  // challenge up, and the second fails on that before anything else.
  auto as = a.get(challenge_of(opts));
  EXPECT_EQ(call("POST", "/api/v1/auth/passkeys/login/verify", {}, assertion_of(a, as).dump()).status, 200);
  auto twice = call("POST", "/api/v1/auth/passkeys/login/verify", {}, assertion_of(a, as).dump());
  EXPECT_EQ(twice.status, 401);
  EXPECT_EQ(twice.body["message"], gone);

  // A challenge bound to ada refuses bob's passkey.
  opts = call("POST", "/api/v1/auth/passkeys/login/options", {}, R"({"email":"ada@example.com"})");
  // The e-mail sent with the options request ties the challenge to ada. Bob's key and signature
  // are good, so it is the account check that refuses.
  auto other = call("POST", "/api/v1/auth/passkeys/login/verify", {}, assertion_of(b, b.get(challenge_of(opts))).dump());
  EXPECT_EQ(other.body["message"], "passkey rejected: this passkey belongs to another account");

  // A registration challenge presented at sign-in.
  auto reg = call("POST", "/api/v1/auth/passkeys/register/options", {session_of(ada)});
  // Registration and sign-in challenges are kept apart; one presented at the wrong route gets the
  // same answer as one that never existed.
  auto wrong_kind = call("POST", "/api/v1/auth/passkeys/login/verify", {}, assertion_of(a, a.get(challenge_of(reg))).dump());
  EXPECT_EQ(wrong_kind.body["message"], gone);

  // 300 s later the challenge is gone.
  opts = call("POST", "/api/v1/auth/passkeys/login/options");
  // Exactly 300 s is already too late, the same edge that the Pending test checks with 1299 and
  // 1300.
  advance(300);
  auto late = call("POST", "/api/v1/auth/passkeys/login/verify", {}, assertion_of(a, a.get(challenge_of(opts))).dump());
  EXPECT_EQ(late.body["message"], gone);

  // An authenticator this server never saw.
  Authenticator stranger(KeyKind::Es256, "kyv.example.com", "https://kyv.example.com", "stranger");
  // The options need no known user, so the ceremony gets as far as verify and fails there because
  // the credential id has no stored passkey.
  auto unknown = login_with(stranger);
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.body["message"], "passkey rejected: this passkey is not registered here");

  // A user handle that is not the passkey's.
  opts = call("POST", "/api/v1/auth/passkeys/login/options");
  auto bad_handle = call("POST", "/api/v1/auth/passkeys/login/verify", {},
                         assertion_of(a, a.get(challenge_of(opts)), webauthn::b64("not-it")).dump());
  EXPECT_EQ(bad_handle.body["message"], "passkey rejected: the user handle does not match the passkey");

  // A counter going back, from a cloned authenticator.
  Authenticator clone = a;
  clone.count = 0;
  auto cloned = login_with(clone);
  // Only the start of the message is compared, since the counter values follow it.
  EXPECT_EQ(cloned.body["message"].get<std::string>().find("passkey rejected: signature counter went from"), 0u);

  // A disabled user is refused after the signature.
  store->set_disabled(ada.id, true);
  // Uses the original authenticator, whose counter is ahead of the stored one, so the refusal
  // comes from the account and not from the counter.
  auto disabled = login_with(a);
  EXPECT_EQ(disabled.body["message"], "passkey rejected: this account is disabled");
}

TEST_F(PasskeyRoutesTest, RegistrationNeedsABrowserSessionOfItsOwn) {
  const User bob = make_user("bob@example.com");
  const User root = make_user("root@example.com", true);
  Authenticator a(KeyKind::Es256, "kyv.example.com", "https://kyv.example.com");
  const std::string token = "Authorization: Bearer " + store->create_api_token_scoped(root.id, std::nullopt, "t", std::nullopt, {}).secret;
  // The token does identify root, so the answer is 403 and not 401: what is missing is a browser
  // session.
  auto by_token = call("POST", "/api/v1/auth/passkeys/register/options", {token});
  EXPECT_EQ(by_token.status, 403);
  EXPECT_EQ(by_token.body["message"], "add a passkey from a signed-in browser session, not with an API token");

  // Bob's challenge does not serve ada.
  auto opts = call("POST", "/api/v1/auth/passkeys/register/options", {session_of(bob)});
  auto made = a.make(challenge_of(opts));
  auto stolen = call("POST", "/api/v1/auth/passkeys/register/verify", {session_of(ada)},
                     json{{"credential", credential_of(made)}}.dump());
  EXPECT_EQ(stolen.status, 401);
  EXPECT_EQ(stolen.body["message"], "passkey rejected: the challenge is unknown, used or expired; start again");

  // A blank name is stored as "Passkey"; no challenge at all is its own refusal.
  opts = call("POST", "/api/v1/auth/passkeys/register/options", {session_of(ada)});
  // The two session_of calls make two different sessions. The challenge is still accepted, so it
  // is tied to the user and not to the session that asked for it.
  auto named = call("POST", "/api/v1/auth/passkeys/register/verify", {session_of(ada)},
                    json{{"name", "   "}, {"credential", credential_of(a.make(challenge_of(opts)))}}.dump());
  ASSERT_EQ(named.status, 201) << named.body;
  EXPECT_EQ(named.body["passkey"]["name"], "Passkey");
  // The client data is valid JSON without a challenge. That is reported before the empty
  // attestation gets a say.
  auto no_challenge = call("POST", "/api/v1/auth/passkeys/register/verify", {session_of(ada)},
                           json{{"credential", {{"response", {{"clientDataJSON", webauthn::b64("{}")}, {"attestationObject", ""}}}}}}.dump());
  EXPECT_EQ(no_challenge.body["message"], "passkey rejected: clientDataJSON has no challenge");

  // Listing, and removal kept to one way in.
  const User keyonly = store->create_user("k@example.com", "", std::nullopt, false);
  Authenticator k(KeyKind::Ed25519, "kyv.example.com", "https://kyv.example.com", "k-key");
  auto only = register_key(keyonly, k);
  auto list = call("GET", "/api/v1/auth/passkeys", {session_of(keyonly)});
  ASSERT_EQ(list.body["passkeys"].size(), 1u);
  auto last = call("DELETE", "/api/v1/auth/passkeys/" + std::to_string(only["id"].get<int>()), {session_of(keyonly)});
  EXPECT_EQ(last.status, 409);
  // The passkey still exists after the refused delete, so this 404 is about ownership. Another
  // user's passkey is reported just like one that does not exist.
  auto not_mine = call("DELETE", "/api/v1/auth/passkeys/" + std::to_string(only["id"].get<int>()), {session_of(ada)});
  EXPECT_EQ(not_mine.status, 404);
  EXPECT_EQ(not_mine.body["message"], "passkey " + std::to_string(only["id"].get<int>()) + " not found");
}

TEST_F(SignInFixture, WithoutAPublicUrlPasskeysAndProvidersAreOff) {
  public_url = "";
  start();
  // Both login routes refuse before reading the body, so the empty object is never judged as a
  // ceremony.
  for (const char* path : {"/api/v1/auth/passkeys/login/options", "/api/v1/auth/passkeys/login/verify"}) {
    auto r = call("POST", path, {}, "{}");
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body["message"], "passkeys need KYV_PUBLIC_URL (https, or http://localhost)");
  }
  auto p = call("GET", "/api/v1/auth/providers");
  // Compared as parsed JSON, so key order does not matter. Password sign-in stays available
  // without a public URL.
  EXPECT_EQ(p.body, json::parse(R"({"open_signup":false,"passkeys":false,"password":true,"providers":[]})"));
}

TEST(SignInPending, ExpiryAndLimits) {
  http::external::Pending<int> p;
  // The arguments are key, deadline, value and current time. With a deadline of 1300 a take at
  // 1299 succeeds and, as the next key shows, one at 1300 does not.
  p.insert("a", 1300, 1, 1000);
  EXPECT_EQ(p.take("a", 1299), 1);
  EXPECT_EQ(p.take("a", 1299), std::nullopt);  // a key works once
  p.insert("b", 1300, 2, 1000);
  EXPECT_EQ(p.take("b", 1300), std::nullopt);
  p.insert("c", 2000, 3, 1000);
  // Inserting a key again replaces its value, so the take below yields 4 and not 3.
  p.insert("c", 2000, 4, 1000);
  EXPECT_EQ(p.take("c", 1000), 4);

  struct Case {
    const char* name;
    int live, expired;
    bool fits;
  };
  // The table holds 10,000 entries. A full one still accepts a newcomer if at least one entry has
  // expired, because that entry is dropped first.
  const std::vector<Case> cases = {{"4,999 live", 4999, 0, true}, {"10,000 live", 10000, 0, false}, {"10,000 with one expired", 9999, 1, true}};
  for (const auto& c : cases) {
    http::external::Pending<int> t;
    for (int i = 0; i < c.live; ++i) t.insert("live" + std::to_string(i), 5000, i, 1000);
    // With a deadline of 1001 these entries are still live while the table is filled at time 1000,
    // and have expired by the insert at 2000.
    for (int i = 0; i < c.expired; ++i) t.insert("old" + std::to_string(i), 1001, i, 1000);
    try {
      t.insert("new", 5000, 0, 2000);
      EXPECT_TRUE(c.fits) << c.name;
    } catch (const AuthError& e) {
      EXPECT_FALSE(c.fits) << c.name;
      EXPECT_EQ(e.kind(), AuthError::Kind::RateLimited);
      EXPECT_EQ(e.retry_after(), 60u);
    }
  }
}

TEST(SignInPending, SafeNext) {
  struct Case {
    std::string next;
    bool ok;
  };
  // The limit is 2048 bytes with the leading slash, so 2047 letters pass and 2048 do not. Browsers
  // read // and a backslash after the slash as the start of a host name. Spaces are refused in
  // Unicode form too: the escapes are U+0085 and U+3000, while the accented letter at the end is
  // fine.
  const std::vector<Case> cases = {
      {"/", true}, {"/orgs/default", true}, {"/a?b=c#d", true}, {"/" + std::string(2047, 'a'), true},
      {"/" + std::string(2048, 'a'), false}, {"", false}, {"orgs", false}, {"//evil.example", false},
      {"/a\\b", false}, {"/a b", false}, {"/a\tb", false}, {"/a\xc2\x85", false}, {"/a\xe3\x80\x80", false},
      {"/caf\xc3\xa9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(http::external::safe_next(c.next).has_value(), c.ok) << c.next;
}

TEST_F(SignInFixture, PasskeyInChromiumsVirtualAuthenticator) {
  if (!std::filesystem::exists(signin_peers_dir() / "node_modules" / "playwright-core") ||
      !std::filesystem::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "playwright-core or chromium missing";
  }
  const User ada = make_user("ada@example.com");
  // The port is part of the origin the browser signs, so it has to be known before public_url is
  // built. Plain http is accepted here because the host is localhost.
  listen_port = kyv_test::free_port();
  public_url = "http://localhost:" + std::to_string(listen_port);
  start();
  // Handed to the script so that the browser is already signed in when it registers its passkey.
  const std::string secret = store->start_session(ada.id, {}).secret;
  auto r = kyv_test::run_command("node " + (signin_peers_dir() / "passkey_browser.mjs").string() + " " + public_url + " " + secret);
  ASSERT_EQ(r.status, 0) << r.out;
  // The script has to print one JSON object and nothing else, as its whole output is parsed here
  // and read by member name.
  const json out = json::parse(r.out, nullptr, false);
  ASSERT_FALSE(out.contains("error")) << out["error"];
  EXPECT_EQ(out["register"]["status"], 201) << out["register"];
  EXPECT_EQ(out["logout"], 204);
  EXPECT_EQ(out["login"]["status"], 200) << out["login"];
  EXPECT_EQ(out["login"]["body"]["user"]["email"], "ada@example.com");
  EXPECT_TRUE(out["cookie"].get<bool>());
  // The other verifier agrees on both ceremonies and on the counter.
  EXPECT_TRUE(out["simplewebauthn_registration"].get<bool>());
  EXPECT_TRUE(out["simplewebauthn_authentication"].get<bool>());
  const auto keys = store->list_passkeys(ada.id);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].name, "Chromium");
  // The stored counter came from this server's own check of the sign-in; the other library must
  // have read the same value.
  EXPECT_EQ(keys[0].sign_count, out["simplewebauthn_counter"].get<std::uint32_t>());
  EXPECT_TRUE(keys[0].last_used.has_value());
  // A passkey this server does not hold gets the same refusal from a real browser as from the
  // software authenticator.
  EXPECT_EQ(out["stranger"]["status"], 401);
  EXPECT_EQ(out["stranger"]["body"]["message"], "passkey rejected: this passkey is not registered here");
}

// Adds a local OpenID Connect provider, run as a Node process, to the route fixture. SetUp starts
// just the provider; each test then calls start_with_oidc to configure and start the server.
struct OAuthRoutesTest : SignInFixture {
  int mock_port = 0;
  std::unique_ptr<NodePeer> peer;
  void SetUp() override {
    SignInFixture::SetUp();
    // The provider's tokens carry the real time.
    *t = static_cast<std::int64_t>(kyv_core::clock::system().unix_seconds());
    // Skipping inside SetUp also keeps the test body from running, so the bodies may assume the
    // provider is up.
    if (!signin_peers_installed()) GTEST_SKIP() << "npm peers not installed (scripts/install-deps)";
    mock_port = kyv_test::free_port();
    peer = std::make_unique<NodePeer>("oidc_provider.mjs", std::vector<std::string>{std::to_string(mock_port)});
    ASSERT_TRUE(peer->ready());
  }
  // Configures the provider and then starts the server, in that order, because start() copies the
  // provider list. The flag decides whether a stranger may create an account without an
  // invitation.
  void start_with_oidc(bool open) {
    open_signup = open;
    providers.push_back(oauth::ProviderConfig::oidc("http://127.0.0.1:" + std::to_string(mock_port), "kyv-client",
                                                    oauth::ClientSecret{oauth::ClientSecret::Value{"s3cret"}}, "Mock"));
    // Plain http to localhost: the browser's cookies carry no Secure.
    make_user("root@example.com", true);
    // public_url is used to build the callback address, so the port is settled before the listener
    // binds to it.
    listen_port = kyv_test::free_port();
    public_url = "http://localhost:" + std::to_string(listen_port);
    start();
  }
  // curl as a browser with a cookie jar, following every redirect.
  struct Browsed {
    std::string final_url;
    // The contents of curl's cookie file, not its path: one tab-separated line per cookie, which
    // is why tests search for a tab between name and value.
    std::string jar;
  };
  // Another jar name acts as another browser, without the cookies of earlier visits.
  Browsed browse(const std::string& path, const std::string& jar_name = "jar") {
    const std::string jar = (dir.path() / jar_name).string();
    const std::string host = "localhost:" + std::to_string(served->port());
    auto r = kyv_test::run_command("curl -s -L -o /dev/null -w '%{url_effective}' -c '" + jar + "' -b '" + jar +
                                   "' --resolve " + host + ":127.0.0.1 'http://" + host + path + "'");
    auto j = kyv_test::run_command("cat '" + jar + "'");
    return {r.out, j.out};
  }
};

TEST_F(OAuthRoutesTest, SignUpSignInAndTheStateWorksOnce) {
  start_with_oidc(true);
  auto list = call("GET", "/api/v1/auth/providers");
  EXPECT_EQ(list.body["providers"],
            json::parse(R"([{"id":"oidc","kind":"oidc","label":"Mock","start":"/api/v1/auth/oauth/oidc/start"}])"));
  auto b = browse("/api/v1/auth/oauth/oidc/start?next=/orgs/default");
  EXPECT_TRUE(b.final_url.ends_with("/orgs/default")) << b.final_url;
  EXPECT_NE(b.jar.find("kyv_session\tkyv_"), std::string::npos) << b.jar;
  auto u = store->user_by_email("ada@example.com");
  ASSERT_TRUE(u);
  ASSERT_EQ(store->list_identities(u->id).size(), 1u);
  // The stored identity includes the issuer URL, although the API lists the provider just as
  // "oidc". Accounts from two issuers therefore do not run together.
  EXPECT_EQ(store->list_identities(u->id)[0].provider, "oidc:http://127.0.0.1:" + std::to_string(mock_port));
  const auto rows = audit_rows();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back(), R"(auth.login||ok|{"provider":"oidc"})");

  // A callback replayed, one from another browser, and one past its 600 s.
  auto started = call("GET", "/api/v1/auth/oauth/oidc/start");
  ASSERT_EQ(started.status, 303);
  const std::string auth_url = *started.header("location");
  // Cuts off the attributes and keeps name=value, the form a Cookie header needs.
  const std::string cookie = started.header("set-cookie")->substr(0, started.header("set-cookie")->find(';'));
  EXPECT_EQ(started.header("set-cookie")->find("; Secure"), std::string::npos);
  // Without -L curl stops at the provider's redirect and prints its target, so the callback is
  // captured but not yet visited.
  auto redirected = kyv_test::run_command("curl -s -o /dev/null -w '%{redirect_url}' '" + auth_url + "'").out;
  const std::string callback = redirected.substr(redirected.find("/api/v1/auth/"));
  // Without the cookie the state cannot be matched to this browser. The attempt still uses the
  // state up, which is why the next call fails as state_invalid although it has the right cookie.
  auto other_browser = call("GET", callback);
  EXPECT_EQ(*other_browser.header("location"), "/login?error=state_mismatch");
  auto replay = call("GET", callback, {"Cookie: " + cookie});
  EXPECT_EQ(*replay.header("location"), "/login?error=state_invalid");

  auto late = call("GET", "/api/v1/auth/oauth/oidc/start");
  const std::string late_cookie = late.header("set-cookie")->substr(0, late.header("set-cookie")->find(';'));
  redirected = kyv_test::run_command("curl -s -o /dev/null -w '%{redirect_url}' '" + *late.header("location") + "'").out;
  // Moves the server's clock but not the provider's. Exactly 600 s is already too late for the
  // pending state.
  advance(600);
  auto expired = call("GET", redirected.substr(redirected.find("/api/v1/auth/")), {"Cookie: " + late_cookie});
  EXPECT_EQ(*expired.header("location"), "/login?error=state_invalid");
}

TEST_F(OAuthRoutesTest, RefusalsComeBackAsRedirects) {
  start_with_oidc(false);
  auto closed = browse("/api/v1/auth/oauth/oidc/start?next=/orgs/acme");
  // The page first asked for survives the refusal, percent-encoded: /orgs/acme becomes
  // %2Forgs%2Facme.
  EXPECT_TRUE(closed.final_url.ends_with("/login?error=signup_closed&next=%2Forgs%2Facme")) << closed.final_url;
  EXPECT_EQ(audit_rows().back(), R"(auth.login||signup_closed|{"provider":"oidc"})");

  // An invitation lets the stranger in.
  const auto inv = store->create_invitation(std::nullopt, OrgId::parse("acme"), "ada@example.com", Role::Member);
  // Sign-up is still closed, so it is the invitation for this address that lets the account be
  // created. The new jar drops any cookies from the refused attempt.
  auto invited = browse("/api/v1/auth/oauth/oidc/start?invite=" + inv.secret, "jar2");
  EXPECT_NE(invited.jar.find("kyv_session"), std::string::npos) << invited.final_url;
  EXPECT_TRUE(store->user_by_email("ada@example.com").has_value());

  struct Case {
    std::string query;
    std::string location;
  };
  // %5C is a backslash, so next is checked after decoding, and a refused value is not echoed in
  // the redirect. Linking without a session is forbidden.
  const std::vector<Case> cases = {
      {"next=//evil.example", "/login?error=invalid_request"},
      {"next=/a%5Cb", "/login?error=invalid_request"},
      {"invite=kyv_inv_short", "/login?error=invalid_invitation"},
      {"intent=steal", "/login?error=invalid_request"},
      {"intent=link", "/login?error=forbidden"},
  };
  for (const auto& c : cases) {
    auto r = call("GET", "/api/v1/auth/oauth/oidc/start?" + c.query);
    EXPECT_EQ(r.status, 303) << c.query;
    // The header is optional and is compared without being dereferenced, so a missing one fails
    // the check instead of crashing the test.
    EXPECT_EQ(r.header("location"), c.location) << c.query;
  }
  auto unknown = call("GET", "/api/v1/auth/oauth/github/start");
  EXPECT_EQ(unknown.header("location"), "/login?error=unknown_provider");
  // The redirect also carries a JSON body with the full message, for callers that do not follow
  // it.
  EXPECT_EQ(unknown.body["message"], "sign-in provider github not found");
  // POST returns the provider's address as JSON with status 200 where GET redirects, leaving the
  // navigation to the caller.
  auto posted = call("POST", "/api/v1/auth/oauth/oidc/start", {}, "");
  ASSERT_EQ(posted.status, 200);
  EXPECT_TRUE(posted.body["url"].get<std::string>().starts_with("http://127.0.0.1:" + std::to_string(mock_port) + "/authorize?"));

  // The provider refusing, as a callback with its error.
  auto started = call("GET", "/api/v1/auth/oauth/oidc/start");
  const std::string cookie = started.header("set-cookie")->substr(0, started.header("set-cookie")->find(';'));
  const auto q = oauth::parse_query(started.header("location")->substr(started.header("location")->find('?') + 1));
  std::string state;
  // The state is made by the server, so it is read back from the redirect. The denial needs both
  // it and the cookie, or it would be refused over its state before the provider's error counts.
  for (const auto& [k, v] : q) {
    if (k == "state") state = v;
  }
  auto denied = call("GET", "/api/v1/auth/oauth/oidc/callback?error=access_denied&state=" + state, {"Cookie: " + cookie});
  EXPECT_EQ(denied.header("location"), "/login?error=provider_denied");
}

TEST_F(OAuthRoutesTest, LinkingFromASession) {
  start_with_oidc(false);
  const User ada = make_user("other@example.com", true);
  const std::string token = "Authorization: Bearer " + store->create_api_token_scoped(ada.id, std::nullopt, "t", std::nullopt, {}).secret;
  auto by_token = call("POST", "/api/v1/auth/oauth/oidc/start", {token}, R"({"intent":"link"})");
  EXPECT_EQ(by_token.status, 403);
  EXPECT_EQ(by_token.body["message"], "link a provider from a signed-in browser session, not with an API token");

  // The browser holds ada's session and links the provider account.
  const std::string jar = (dir.path() / "linkjar").string();
  const std::string host = "localhost:" + std::to_string(served->port());
  const std::string secret = store->start_session(ada.id, {}).secret;
  std::FILE* f = std::fopen(jar.c_str(), "w");
  // One line of curl's cookie file: domain, subdomain flag, path, secure flag, expiry, name and
  // value, separated by tabs. An expiry of 0 marks a session cookie.
  std::fprintf(f, "localhost\tFALSE\t/\tFALSE\t0\tkyv_session\t%s\n", secret.c_str());
  // Closing flushes the line to disk, which has to happen before curl reads the file.
  std::fclose(f);
  auto r = kyv_test::run_command("curl -s -L -o /dev/null -w '%{url_effective}' -c '" + jar + "' -b '" + jar + "' --resolve " +
                                 host + ":127.0.0.1 'http://" + host + "/api/v1/auth/oauth/oidc/start?intent=link&next=/settings'");
  EXPECT_TRUE(r.out.ends_with("/settings")) << r.out;
  ASSERT_EQ(store->list_identities(ada.id).size(), 1u);
  // Linking is logged under its own action and not as a login.
  EXPECT_EQ(audit_rows().back(), R"(auth.identity_link||ok|{"provider":"oidc"})");
  // The session that asked for the link is still valid afterwards.
  auto ids = call("GET", "/api/v1/auth/identities", {"Cookie: kyv_session=" + secret});
  EXPECT_EQ(ids.body["identities"][0]["provider_id"], "oidc");
  EXPECT_EQ(ids.body["identities"][0]["label"], "Mock");
}

}  // namespace
}  // namespace kyv_server::auth::test

namespace kyv_server::auth::test {
namespace {

// A strict provider (oidc-provider) through its login and consent pages
// in Chromium, once per client authentication it may demand.
TEST_F(SignInFixture, OAuthWithAStrictProviderInChromium) {
  if (!std::filesystem::exists(signin_peers_dir() / "node_modules" / "oidc-provider") ||
      !std::filesystem::exists(signin_peers_dir() / "node_modules" / "playwright-core") ||
      !std::filesystem::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "oidc-provider, playwright-core or chromium missing";
  }
  *t = static_cast<std::int64_t>(kyv_core::clock::system().unix_seconds());
  make_user("root@example.com", true);
  open_signup = true;
  listen_port = kyv_test::free_port();
  public_url = "http://localhost:" + std::to_string(listen_port);
  // One round per way of sending the client secret. The store outlives the rounds, so the second
  // meets ada's existing account under a new issuer URL, as the port has changed.
  for (const std::string& method : {std::string("client_secret_basic"), std::string("client_secret_post")}) {
    const int port = kyv_test::free_port();
    // The provider accepts only the callback address it was given, so this has to equal the one
    // the server derives from public_url.
    NodePeer strict("strict_provider.mjs", {std::to_string(port), public_url + "/api/v1/auth/oauth/oidc/callback", method});
    ASSERT_TRUE(strict.ready()) << method;
    // Both rounds use the same listen_port. start() binds the new listener before it replaces the
    // old one, so the old one has to release the port first.
    served.reset();
    // Assigned and not appended, so the provider of the previous round, whose process is gone,
    // drops out.
    providers = {oauth::ProviderConfig::oidc("http://127.0.0.1:" + std::to_string(port), "kyv",
                                             oauth::ClientSecret{oauth::ClientSecret::Value{"kyv-secret"}}, "Strict")};
    start();
    // The path is quoted because the shell would otherwise treat the question mark as a pattern.
    auto r = kyv_test::run_command("node " + (signin_peers_dir() / "browser_sign_in.mjs").string() + " " + public_url +
                                   " '/api/v1/auth/oauth/oidc/start?next=/orgs/default'");
    ASSERT_EQ(r.status, 0) << r.out;
    const json out = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(out.contains("error")) << method << ": " << out["error"];
    EXPECT_EQ(out["url"], public_url + "/orgs/default") << method;
    EXPECT_TRUE(out["session"].get<bool>()) << method;
    auto u = store->user_by_email("ada@example.com");
    ASSERT_TRUE(u) << method;
  }
}

}  // namespace
}  // namespace kyv_server::auth::test

namespace kyv_server::auth::test {
namespace {

TEST_F(SignInFixture, OAuthWithGitHubThroughItsStandIn) {
  if (!signin_peers_installed()) GTEST_SKIP() << "npm peers not installed (scripts/install-deps)";
  const int port = kyv_test::free_port();
  NodePeer fake("github_fake.mjs", {std::to_string(port)});
  ASSERT_TRUE(fake.ready());
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  oauth::OAuthSettings s;
  s.github_client_id = "gh-client";
  s.github_client_secret = "gh-secret";
  // The sign-in pages and the API have separate base addresses; both point at the local process,
  // so no request goes to GitHub.
  s.github_url = base;
  s.github_api_url = base + "/api";
  // Builds the provider through the settings code and not by hand, which covers that step as well.
  // With just the GitHub fields filled in, one provider comes out.
  providers = s.providers({}).providers;
  ASSERT_EQ(providers.size(), 1u);
  make_user("root@example.com", true);
  open_signup = true;
  listen_port = kyv_test::free_port();
  public_url = "http://localhost:" + std::to_string(listen_port);
  start();
  const std::string jar = (dir.path() / "ghjar").string();
  const std::string host = "localhost:" + std::to_string(listen_port);
  auto r = kyv_test::run_command("curl -s -L -o /dev/null -w '%{url_effective}' -c '" + jar + "' -b '" + jar + "' --resolve " +
                                 host + ":127.0.0.1 '" + public_url + "/api/v1/auth/oauth/github/start?next=/orgs/default'");
  // The final address is compared whole, so a redirect back to the login page with an error would
  // fail here and show its code.
  EXPECT_EQ(r.out, public_url + "/orgs/default");
  auto u = store->user_by_email("octo.cat@example.com");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->name, "octocat");
  ASSERT_EQ(store->list_identities(u->id).size(), 1u);
  // Unlike an OpenID Connect identity, this one is stored under the plain provider name, without a
  // URL.
  EXPECT_EQ(store->list_identities(u->id)[0].provider, "github");
  // The subject is GitHub's numeric account id as text. Login names can be changed there, so the
  // name octocat would not identify the account for good.
  EXPECT_EQ(store->list_identities(u->id)[0].subject, "4242");
}

}  // namespace
}  // namespace kyv_server::auth::test
