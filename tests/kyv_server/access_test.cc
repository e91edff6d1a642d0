#include "kyv_server/server/access.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/clock.h"
#include "support/errors.h"
#include "support/local_server.h"
#include "support/paths.h"

namespace {

using namespace kyv_server::server::access;
namespace fs = std::filesystem;

constexpr const char* kTeam = "https://team.example.com";
constexpr const char* kAud = "aud-tag";
constexpr double kNow = 1'800'000'000;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keys and assertions minted once by PyJWT.
struct Minted {
  kyv_test::TempDir dir;
  nlohmann::json tokens;
  std::string jwks;
  Minted() {
    auto r = kyv_test::run_command(fmt::format("{} {}/tests/kyv_server/mint_assertions.py {} {} {} {} 2>&1",
                                               kyv_test::python().string(), kyv_test::source_dir().string(),
                                               dir.path().string(), kTeam, kAud, kNow));
    EXPECT_EQ(r.status, 0) << r.out;
    tokens = nlohmann::json::parse(slurp(dir.path() / "tokens.json"));
    jwks = slurp(dir.path() / "jwks.json");
  }
  std::string operator[](const char* name) const { return tokens.at(name).get<std::string>(); }
};

const Minted& minted() {
  static Minted m;
  return m;
}

TEST(AccessTeamDomain, Normalised) {
  struct Case {
    std::string in;
    std::string out;  // or the error
  };
  const Case cases[] = {
      {"  team.example.com  ", "https://team.example.com"},
      {"HTTPS://Team.Example.com/", "https://Team.Example.com"},
      {"https://team.example.com/a//", "https://team.example.com/a"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"http://team.example.com", "Cloudflare Access team domain must use https"},
      {"https://u@team.example.com", "invalid Cloudflare Access team domain \"https://u@team.example.com\""},
      {"https://team.example.com?x", "invalid Cloudflare Access team domain \"https://team.example.com?x\""},
      {"ftp://team.example.com", "invalid Cloudflare Access team domain \"ftp://team.example.com\""},
      {"https:///path", "invalid Cloudflare Access team domain \"https:///path\""},
      {"  ", "Cloudflare Access team domain and audience are both required"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = normalize_team_domain(c.in);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.out) << c.in;
  }
  EXPECT_EQ(kyv_test::message_of([] { AccessValidator("team.example.com", "  "); }),
            "Cloudflare Access team domain and audience are both required");
  AccessValidator v("team.example.com/", " aud ");
  EXPECT_EQ(v.certs_url(), "https://team.example.com/cdn-cgi/access/certs");
  EXPECT_EQ(v.audience(), "aud");
}

TEST(AccessAssertions, Table) {
  kyv_core::clock::FakeClock clock;
  int fetches = 0;
  AccessValidator v(
      kTeam, kAud,
      [&](const std::string& url) -> std::expected<std::string, std::string> {
        ++fetches;
        EXPECT_EQ(url, std::string(kTeam) + "/cdn-cgi/access/certs");
        return minted().jwks;
      },
      clock);
  const auto& m = minted();
  struct Case {
    std::string token;
    std::string denied;  // empty: valid
  };
  const std::vector<Case> cases = {
      {m["good"], ""},
      {"  " + m["good"] + "\n", ""},
      {m["aud list"], ""},
      {m["expired 30s"], ""},
      {m["nbf +30s"], ""},
      {m["crit null"], ""},
      {m["service token"], ""},
      {"", "missing assertion"},
      {m["too large"], "assertion too large"},
      {"a.b", "assertion is not a compact JWS"},
      {"a.b.c.d", "assertion is not a compact JWS"},
      {"=.b.c", "header is not base64url"},
      {"e30.e30.", "unexpected signing algorithm \"\""},
      {m["hs256"], "unexpected signing algorithm \"HS256\""},
      {m["crit empty"], "unsupported critical header"},
      {m["no kid"], "assertion has no key id"},
      {m["good"].substr(0, m["good"].rfind('.') + 1) + "a=", "signature is not base64url"},
      {m["good"].substr(0, m["good"].rfind('.') + 1), "bad signature"},
      {m["stranger"], "bad signature"},
      {m["1024-bit key"], "bad signature"},
      {m["unknown kid"], "signing key \"k9\" is not published"},
      {m["wrong issuer"],
       fmt::format("issuer Some(\"{}/x\") is not \"{}\"", kTeam, kTeam)},
      {m["no issuer"], fmt::format("issuer None is not \"{}\"", kTeam)},
      {m["aud number"], "audience does not match"},
      {m["aud missing"], "audience does not match"},
      {m["no expiry"], "assertion has no expiry"},
      {m["expired 30.5s"], "assertion expired"},
      {m["nbf +31s"], "assertion not yet valid"},
      {m["iat +31s"], "assertion issued in the future"},
  };
  for (const auto& c : cases) {
    auto got = v.validate_at(c.token, kNow);
    if (c.denied.empty()) {
      EXPECT_TRUE(got) << c.token.substr(0, 40) << ": " << (got ? "" : got.error().message);
    } else {
      ASSERT_FALSE(got) << c.denied;
      EXPECT_EQ(got.error().message, c.denied);
    }
  }
  EXPECT_EQ(fetches, 1);
  auto id = v.validate_at(m["good"], kNow);
  EXPECT_EQ(id->subject, "user-1");
  EXPECT_EQ(id->email, "ada@example.com");
  EXPECT_EQ(id->common_name, std::nullopt);
  auto svc = v.validate_at(m["service token"], kNow);
  EXPECT_EQ(svc->email, std::nullopt);
  EXPECT_EQ(svc->common_name, "ci.example");
}

TEST(AccessKeyCache, RefreshRulesAndStaleKeysNeverUsed) {
  kyv_core::clock::FakeClock clock;
  std::vector<std::expected<std::string, std::string>> answers;
  int fetches = 0;
  AccessValidator v(
      kTeam, kAud,
      [&](const std::string&) -> std::expected<std::string, std::string> {
        ++fetches;
        if (answers.empty()) return minted().jwks;
        auto a = answers.front();
        answers.erase(answers.begin());
        return a;
      },
      clock);
  ASSERT_TRUE(v.key("k1"));
  EXPECT_EQ(fetches, 1);
  // An unknown key id within 10 s: no fetch; after 10 s: one.
  EXPECT_EQ(v.key("k9").error(), "signing key \"k9\" is not published");
  EXPECT_EQ(fetches, 1);
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(v.key("k9").error(), "signing key \"k9\" is not published");
  EXPECT_EQ(fetches, 2);
  // Fresh for an hour without a fetch.
  clock.advance(std::chrono::minutes(59));
  EXPECT_TRUE(v.key("k1"));
  EXPECT_EQ(fetches, 2);
  // Stale and the edge unreachable: the stale key is not used.
  clock.advance(std::chrono::minutes(2));
  answers = {std::unexpected(std::string("connection refused"))};
  EXPECT_EQ(v.key("k1").error(), "fetch Access certs: connection refused");
  EXPECT_EQ(v.key("k1").error(), "Access certs are unavailable");
  EXPECT_EQ(fetches, 3);
  // A malformed key aborts the refresh; a good document later replaces all.
  clock.advance(std::chrono::seconds(10));
  answers = {R"({"keys":[{"kty":"RSA","kid":"k1","n":"AQAB","e":"AQIDBAU"}]})"};
  EXPECT_EQ(v.key("k1").error(), "Access signing key \"k1\" is malformed");
  clock.advance(std::chrono::seconds(10));
  answers = {R"({"keys":[{"kty":"EC","kid":"x"},{"kty":"RSA","kid":"","n":"AQAB","e":"AQAB"}]})"};
  EXPECT_EQ(v.key("k1").error(), "Access certs document contains no RSA signing keys");
  clock.advance(std::chrono::seconds(10));
  answers = {R"({"keys": 1})"};
  EXPECT_TRUE(v.key("k1").error().starts_with("decode Access certs: ")) << v.key("k1").error();
  clock.advance(std::chrono::seconds(10));
  answers = {R"({"keys":[{"kty":"RSA","kid":"k2","n":"AQAB","e":"AQAB"}]})"};
  EXPECT_EQ(v.key("k1").error(), "signing key \"k1\" is not published");
  EXPECT_TRUE(v.key("k2"));
}

TEST(AccessFetch, CertsFromALoopbackServer) {
  // The team domain on loopback: the real fetcher through python's server.
  kyv_test::TempDir dir;
  fs::create_directories(dir.path() / "cdn-cgi/access");
  std::ofstream(dir.path() / "cdn-cgi/access/certs") << minted().jwks;
  const int port = kyv_test::free_port();
  auto r = kyv_test::run_command(fmt::format(
      "cd {} && ({} -m http.server {} --bind 127.0.0.1 >/dev/null 2>&1 & echo $! > pid) && "
      "for i in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:{}/ && exit 0; sleep 0.1; done; exit 1",
      dir.path().string(), kyv_test::python().string(), port, port));
  ASSERT_EQ(r.status, 0);
  std::string team = fmt::format("http://127.0.0.1:{}", port);
  std::expected<Identity, Denied> got;
  {
    AccessValidator v(team, kAud);
    // Minted for another issuer: the fetch and the signature pass, the issuer does not.
    got = v.validate_at(minted()["good"], kNow);
  }
  kyv_test::run_command(fmt::format("kill $(cat {}/pid)", dir.path().string()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, fmt::format("issuer Some(\"{}\") is not \"{}\"", kTeam, team));
  EXPECT_FALSE(fetch_https(fmt::format("http://127.0.0.1:{}/missing", kyv_test::free_port())));
}

TEST(AccessBase64, StrictDecoding) {
  EXPECT_EQ(b64url_decode("AQAB"), std::string("\x01\x00\x01", 3));
  EXPECT_EQ(b64url_decode(""), "");
  EXPECT_EQ(b64url_decode("-_8"), std::string("\xfb\xff"));
  EXPECT_FALSE(b64url_decode("AQ=="));
  EXPECT_FALSE(b64url_decode("AR"));  // non-zero trailing bits
  EXPECT_FALSE(b64url_decode("A+/B"));
  EXPECT_FALSE(b64url_decode("A"));
}

}  // namespace
