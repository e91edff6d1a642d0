/*
 * Checks what the sign-in code makes of text it is given: ID tokens, key sets, discovery
 * documents, URLs, query strings, token answers and provider settings. Tokens, keys, time and the
 * expected issuer, client and nonce go in as arguments, so the tests share no state and depend on
 * no running provider. The first test runs a node script to make its tokens and is skipped without
 * the npm packages. Many tests are tables in which an empty error text means success, and most
 * messages are compared in full.
 */
#include "kyv_server/auth/oidc.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_server/auth/oauth.h"
#include "kyv_server/auth/providers.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace kyv_server::auth {
namespace {

using nlohmann::json;

std::filesystem::path peers_dir() { return kyv_test::source_dir() / "tests" / "signin_peers"; }

bool peers_installed() { return std::filesystem::exists(peers_dir() / "node_modules" / "jose"); }

TEST(OidcTest, VerifyIdTokenAgainstJoseTokens) {
  if (!peers_installed()) GTEST_SKIP() << "npm peers not installed (scripts/install-deps)";
  // Given both to the script that makes the tokens and to verify_id_token, so the result does not
  // depend on the day the test runs.
  constexpr std::int64_t kNow = 1'700'000'000;
  auto r = kyv_test::run_command("node " + (peers_dir() / "id_tokens.mjs").string() + " " + std::to_string(kNow));
  ASSERT_EQ(r.status, 0) << r.out;
  const json made = json::parse(r.out);
  auto keys = oidc::parse_jwks(made["jwks"].dump());
  ASSERT_TRUE(keys) << keys.error();
  // The 1024-bit, P-384, Ed25519 and "enc" keys are skipped.
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_EQ(keys->at(0).first, "r2048");
  EXPECT_EQ(keys->at(1).first, "r4096");
  EXPECT_EQ(keys->at(2).first, "e256");
  const std::string issuer = made["issuer"], client = made["client"], nonce = made["nonce"];
  for (const auto& c : made["cases"]) {
    // How the error text is read: empty means the token must verify, unknown means it must fail
    // with unknown_key set, a trailing * means the message must start with the rest, and anything
    // else must match in full.
    const std::string name = c["name"], want = c["error"];
    auto got = oidc::verify_id_token(c["token"].get<std::string>(), *keys, issuer, client, nonce, kNow);
    if (want.empty()) {
      ASSERT_TRUE(got) << name << ": " << got.error().message;
      EXPECT_EQ(got->sub, "user-1") << name;
      EXPECT_EQ(got->email, "Ada@Example.com") << name;
      EXPECT_EQ(got->name, "Ada") << name;
      EXPECT_EQ(got->email_verified, name != "email_verified 1") << name;
    } else if (want == "unknown") {
      ASSERT_FALSE(got) << name;
      EXPECT_TRUE(got.error().unknown_key) << name << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got) << name;
      EXPECT_FALSE(got.error().unknown_key) << name;
      if (want.ends_with("*")) {
        EXPECT_TRUE(got.error().message.starts_with(want.substr(0, want.size() - 1))) << name << ": " << got.error().message;
      } else {
        EXPECT_EQ(got.error().message, want) << name;
      }
    }
  }
}

TEST(OidcTest, TokenShapeLimits) {
  // Left empty on purpose: the size and shape checks have to answer before a key is looked up.
  const oidc::KeySet keys;
  auto check = [&](const std::string& token) {
    auto r = oidc::verify_id_token(token, keys, "https://i", "c", "n", 0);
    return r ? std::string() : r.error().message;
  };
  // Exactly 32768 bytes is examined (and fails later); one more is not.
  std::string big = "a." + std::string(32768 - 4, 'a') + ".a";
  ASSERT_EQ(big.size(), 32768u);
  EXPECT_NE(check(big), "ID token too large");
  EXPECT_EQ(check(big + "a"), "ID token too large");
  EXPECT_EQ(check("a.b.c.d"), "ID token is not a compact JWS");
  EXPECT_EQ(check("a.b"), "ID token is not a compact JWS");
}

TEST(OidcTest, DiscoveryDocuments) {
  auto doc = [](std::string issuer, std::string token = "https://id.example.com/token") {
    return json{{"issuer", issuer},
                {"authorization_endpoint", "https://id.example.com/auth?x=1"},
                {"token_endpoint", token},
                {"jwks_uri", "https://id.example.com/keys"}};
  };
  struct Case {
    const char* name;
    json document;
    std::string error;
  };
  json with_null = doc("https://id.example.com");
  // A null userinfo_endpoint is read like a missing one, while jwks_uri, erased below, is
  // required.
  with_null["userinfo_endpoint"] = nullptr;
  json missing = doc("https://id.example.com");
  missing.erase("jwks_uri");
  json methods = doc("https://id.example.com");
  methods["token_endpoint_auth_methods_supported"] = {"client_secret_post"};
  const std::vector<Case> cases = {
      {"trailing slash differs", doc("https://id.example.com///"), ""},
      {"userinfo null", with_null, ""},
      {"methods list", methods, ""},
      {"letter case differs", doc("https://ID.example.com"),
       "discovery document names issuer \"https://ID.example.com\", not \"https://id.example.com/\""},
      {"http token endpoint", doc("https://id.example.com", "http://id.example.com/token"),
       "\"http://id.example.com/token\" must use https"},
      {"loopback http allowed", doc("https://id.example.com", "http://127.0.0.1:9/token"), ""},
      {"missing jwks_uri", missing, "discovery document: missing field `jwks_uri`"},
  };
  for (const auto& c : cases) {
    // The expected issuer ends in one slash and the first case in three; they are compared without
    // trailing slashes. Letter case is kept, so ID.example.com is refused.
    auto d = oidc::Discovery::parse(c.document.dump(), "https://id.example.com/");
    EXPECT_EQ(d ? "" : d.error(), c.error) << c.name;
  }
  auto kept = oidc::Discovery::parse(doc("https://id.example.com/").dump(), "https://id.example.com");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->issuer, "https://id.example.com/");
  EXPECT_FALSE(oidc::Discovery::parse("{", "https://x").has_value());
}

TEST(OidcTest, KeySetsSkipWhatCannotVerify) {
  struct Case {
    const char* name;
    json keys;
    std::size_t kept;
    std::string error;
  };
  // In base64url a character carries 6 bits: 342 of them give 2052, which is 256 bytes and 4 spare
  // bits. The leading w is 110000, so the number is a full 2048 bits long.
  const std::string mod = "w" + std::string(341, 'A');  // 256 bytes, the top bit set
  const std::string x32(43, 'A');                       // 32 bytes
  // Where a key is to be skipped, a usable one stands beside it, so the skip shows as a count of 1
  // and not as an error; a set with nothing usable is an error. AQABAQA is 7 characters, 42 bits,
  // so 5 bytes. The modulus of 171 characters is 1026 bits, so 128 bytes or a 1024-bit key, too
  // short to keep.
  const std::vector<Case> cases = {
      {"rsa and ec", json::array({{{"kty", "RSA"}, {"n", mod}, {"e", "AQAB"}}, {{"kty", "EC"}, {"crv", "P-256"}, {"x", x32}, {"y", x32}}}), 2, ""},
      {"rsa e of 5 bytes skipped", json::array({{{"kty", "RSA"}, {"n", mod}, {"e", "AQABAQA"}}, {{"kty", "RSA"}, {"n", mod}, {"e", "AQAB"}, {"kid", "k"}}}), 1, ""},
      {"padding skipped", json::array({{{"kty", "RSA"}, {"n", mod}, {"e", "AQAB="}}, {{"kty", "EC"}, {"crv", "P-256"}, {"x", x32}, {"y", x32}}}), 1, ""},
      {"p-384 skipped", json::array({{{"kty", "EC"}, {"crv", "P-384"}, {"x", x32}, {"y", x32}}, {{"kty", "RSA"}, {"n", mod}, {"e", "AQAB"}}}), 1, ""},
      {"only unusable", json::array({{{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", x32}}, {{"kty", "RSA"}, {"use", "enc"}, {"n", mod}, {"e", "AQAB"}},
                                     {{"kty", "RSA"}, {"n", std::string(171, 'w')}, {"e", "AQAB"}}, {{"kty", "oct"}, {"k", "AAAA"}}}),
       0, "JWKS has no usable RS256 or ES256 signing keys"},
  };
  for (const auto& c : cases) {
    auto k = oidc::parse_jwks(json{{"keys", c.keys}}.dump());
    if (c.error.empty()) {
      ASSERT_TRUE(k) << c.name << ": " << k.error();
      EXPECT_EQ(k->size(), c.kept) << c.name;
    } else {
      ASSERT_FALSE(k) << c.name;
      EXPECT_EQ(k.error(), c.error) << c.name;
    }
  }
  auto no_keys = oidc::parse_jwks("{}");
  ASSERT_FALSE(no_keys);
  EXPECT_TRUE(no_keys.error().starts_with("JWKS: ")) << no_keys.error();
}

TEST(OidcTest, Truthy) {
  // The boolean true and the text true in whatever case count; the number 1 does not. A null
  // pointer, as for an absent claim, is false.
  const json t = true, s = "TRUE", one = 1, f = "false";
  EXPECT_TRUE(oidc::truthy(&t));
  EXPECT_TRUE(oidc::truthy(&s));
  EXPECT_FALSE(oidc::truthy(&one));
  EXPECT_FALSE(oidc::truthy(&f));
  EXPECT_FALSE(oidc::truthy(nullptr));
}

TEST(OAuthTest, CheckUrl) {
  struct Case {
    const char* url;
    std::string error;
  };
  // Plain http passes for loopback alone: localhost in whatever case, a four-part 127 address or
  // ::1. 127.1 is a short form that many resolvers accept, but here it is not taken as loopback. A
  // user name before the host is refused even with https.
  const std::vector<Case> cases = {
      {"https://id.example.com", ""},
      {"HTTPS://id.example.com/x", ""},
      {"http://LocalHost:8080/x", ""},
      {"http://127.9.8.7", ""},
      {"http://[::1]:9000/", ""},
      {"http://127.1", "\"http://127.1\" must use https"},
      {"http://[::2]/", "\"http://[::2]/\" must use https"},
      {"http://id.example.com", "\"http://id.example.com\" must use https"},
      {"ftp://id.example.com", "\"ftp://id.example.com\" must use https"},
      {"https://user@id.example.com", "\"https://user@id.example.com\" has no usable host"},
      {"https:///x", "\"https:///x\" has no usable host"},
      {"id.example.com", "\"id.example.com\" is not a URL"},
  };
  for (const auto& c : cases) {
    auto r = oauth::check_url(c.url);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.url;
  }
}

TEST(OAuthTest, QueryTextUtilities) {
  EXPECT_EQ(oauth::enc("a b&c~"), "a%20b%26c~");
  EXPECT_EQ(oauth::enc("read:user user:email"), "read%3Auser%20user%3Aemail");
  // An escape without two hex digits is left as it stands, so %4 and %zz% come through unchanged.
  EXPECT_EQ(oauth::dec("a+b%41%4"), "a bA%4");
  EXPECT_EQ(oauth::dec("%zz%"), "%zz%");
  // Byte ff is not valid UTF-8 and becomes U+FFFD, whose three bytes are ef bf bd.
  EXPECT_EQ(oauth::dec("%ff"), "\xef\xbf\xbd");
  // The empty piece between the two & is dropped, which leaves 3 pairs. A piece is split at its
  // first = alone, so c=x%3Dy=z gives the value x=y=z.
  const oauth::Pairs q = oauth::parse_query("a=1&&b&c=x%3Dy=z");
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"b", ""}));
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"c", "x=y=z"}));
  EXPECT_EQ(oauth::form({{"error", "signup_closed"}, {"next", "/orgs/a b"}}), "error=signup_closed&next=%2Forgs%2Fa%20b");
}

TEST(OAuthTest, TokenAnswers) {
  EXPECT_EQ(oauth::access_token(json{{"access_token", "t"}}).value(), "t");
  EXPECT_EQ(oauth::access_token(json{{"error", "bad_verification_code"}, {"error_description", "The code is wrong"}}).error(),
            "token endpoint: bad_verification_code The code is wrong");
  EXPECT_EQ(oauth::access_token(json{{"error", "x"}}).error(), "token endpoint: x");
  EXPECT_EQ(oauth::access_token(json::object()).error(), "the token response has no access_token");
  EXPECT_EQ(oauth::read(400, R"({"error":"invalid_grant"})").error(), "HTTP 400: invalid_grant");
  EXPECT_EQ(oauth::read(400, R"({"error":"invalid_grant","error_description":"used"})").error(), "HTTP 400: invalid_grant used");
  EXPECT_EQ(oauth::read(502, "<html>").error(), "HTTP 502");
  EXPECT_EQ(oauth::read(204, "").value(), "");
  auto p = oauth::pkce();
  // 43 characters is the shortest verifier PKCE allows, and also what a 32-byte SHA-256 digest
  // takes in unpadded base64url, since 32 * 8 = 256 bits need 43 groups of 6.
  EXPECT_EQ(p.verifier.size(), 43u);
  EXPECT_EQ(p.challenge.size(), 43u);
}

TEST(OAuthTest, ProviderSettings) {
  auto reader = [](std::string v) {
    return std::optional<oauth::SecretReader>([v] { return std::expected<std::string, std::string>(v); });
  };
  struct Case {
    const char* name;
    oauth::OAuthSettings s;
    bool store_has;
    std::vector<std::string> ids;
    std::vector<std::string> warnings;
  };
  oauth::OAuthSettings gh;
  gh.github_client_id = " gh-id ";
  gh.github_client_secret = "  s3cret ";
  gh.github_url = "https://ghe.example.com///";
  oauth::OAuthSettings blank_id;
  // Blank counts as not configured: no provider and no warning, even though the store could supply
  // a secret.
  blank_id.github_client_id = "   ";
  oauth::OAuthSettings no_secret;
  no_secret.google_client_id = "g";
  // An issuer without a client id gives a warning, and the GitHub provider is still built: one bad
  // entry does not take the others down.
  oauth::OAuthSettings half;
  half.oidc_issuer = "https://id.example.com";
  half.github_client_id = "gh";
  half.github_client_secret = "s";
  oauth::OAuthSettings plain_http;
  plain_http.oidc_issuer = "http://id.example.com";
  plain_http.oidc_client_id = "c";
  plain_http.oidc_client_secret = "s";
  oauth::OAuthSettings all;
  // No secret is set here, so all three come from the lookup. The result is ordered github,
  // google, oidc, whatever the order of assignment.
  all.oidc_issuer = "https://id.example.com/";
  all.oidc_client_id = "c";
  all.google_client_id = "g";
  all.github_client_id = "gh";
  const std::vector<Case> cases = {
      {"github from env", gh, false, {"github"}, {}},
      {"blank client id", blank_id, true, {}, {}},
      {"no secret anywhere", no_secret, false, {},
       {"Google sign-in is off: set KYV_GOOGLE_CLIENT_SECRET in serve.env or `kyv secret create KYV_GOOGLE_CLIENT_SECRET` in the default org"}},
      {"oidc half given", half, false, {"github"}, {"OIDC sign-in is off: it needs both KYV_OIDC_ISSUER and KYV_OIDC_CLIENT_ID"}},
      {"oidc over http", plain_http, false, {},
       {"OIDC sign-in is off: oidc: \"http://id.example.com\" must use https"}},
      {"order is fixed, secrets from the store", all, true, {"github", "google", "oidc"}, {}},
  };
  for (const auto& c : cases) {
    // Counts calls to the store: a secret given in the settings is used without asking it, so the
    // first case expects 0.
    int lookups = 0;
    auto built = c.s.providers([&](const std::string& name) -> std::optional<oauth::SecretReader> {
      ++lookups;
      if (!c.store_has) return std::nullopt;
      return reader("stored-" + name);
    });
    std::vector<std::string> ids;
    for (const auto& p : built.providers) ids.push_back(p.id);
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(built.warnings, c.warnings) << c.name;
    if (std::string(c.name) == "github from env") {
      EXPECT_EQ(lookups, 0);
      const auto& p = built.providers[0];
      EXPECT_EQ(p.secret.read().value(), "s3cret");
      EXPECT_EQ(p.client_id, "gh-id");
      const auto& k = std::get<oauth::Kind::GitHub>(p.kind.v);
      EXPECT_EQ(k.web, "https://ghe.example.com");
      EXPECT_EQ(k.api, "https://api.github.com");
    }
    if (std::string(c.name) == "order is fixed, secrets from the store") {
      // The issuer was set with a trailing slash and the identity has none, so both spellings name
      // the same provider.
      EXPECT_EQ(built.providers[2].identity_provider(), "oidc:https://id.example.com");
      EXPECT_EQ(built.providers[2].label, "SSO");
      EXPECT_EQ(built.providers[1].secret.read().value(), "stored-KYV_GOOGLE_CLIENT_SECRET");
    }
  }
  auto google = oauth::ProviderConfig::google("g", oauth::ClientSecret{oauth::ClientSecret::Value{"s"}});
  EXPECT_EQ(google.id, "google");
  EXPECT_EQ(google.label, "Google");
  EXPECT_EQ(google.scope, "openid email profile");
  EXPECT_EQ(std::get<oauth::Kind::Oidc>(google.kind.v).issuer, "https://accounts.google.com");
  EXPECT_EQ(google.identity_provider(), "google");

  kyv_test::ScopedEnv env;
  env.set("KYV_GITHUB_CLIENT_SECRET", "   ").set("KYV_GOOGLE_CLIENT_SECRET", " g ").unset("KYV_OIDC_CLIENT_SECRET");
  auto filled = oauth::OAuthSettings{}.secrets_from_env();
  // A blank variable counts as unset, but a filled one keeps its spaces here; trimming is left to
  // providers(), as the github secret above shows.
  EXPECT_EQ(filled.github_client_secret, std::nullopt);
  EXPECT_EQ(filled.google_client_secret, " g ");
  EXPECT_EQ(filled.oidc_client_secret, std::nullopt);
}

}  // namespace
}  // namespace kyv_server::auth
