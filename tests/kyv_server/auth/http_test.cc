// The accounts API's request helpers: cookies, the request's principal and
// the account-change check.
#include "kyv_server/auth/http.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "kyv_server/auth/ops.h"

namespace kyv_server::auth::test {
namespace {

using server::http::Request;

Request with(server::http::Headers h) {
  Request r;
  r.method = "GET";
  r.path = "/";
  r.headers = std::move(h);
  return r;
}

TEST(Cookie, ExactNameFirstMatchTrimmed) {
  struct Row {
    const char* what;
    server::http::Headers headers;
    std::optional<std::string> want;
  } rows[] = {
      {"quoted among others", {{"Cookie", "a=1; kyv_session=\"tok\" ; b=2"}}, "tok"},
      {"prefixed name", {{"Cookie", "my_kyv_session=x"}}, std::nullopt},
      {"upper-case name", {{"Cookie", "KYV_SESSION=x"}}, std::nullopt},
      {"suffixed name", {{"Cookie", "kyv_session_old=x"}}, std::nullopt},
      {"empty hides a later one", {{"Cookie", "kyv_session=; kyv_session=later"}}, std::nullopt},
      {"quotes only", {{"Cookie", "kyv_session=\"\""}}, std::nullopt},
      {"second header", {{"Cookie", "a=1"}, {"cookie", "kyv_session=two"}}, "two"},
      {"first header wins", {{"COOKIE", "kyv_session=one"}, {"Cookie", "kyv_session=two"}}, "one"},
      {"a piece without =", {{"Cookie", "kyv_session; kyv_session=v"}}, "v"},
      {"value keeps =", {{"Cookie", "kyv_session=a=b"}}, "a=b"},
      {"no cookie", {{"Authorization", "kyv_session=x"}}, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(http::cookie(with(r.headers), "kyv_session"), r.want) << r.what;
}

struct PrincipalFromRequest : StoreFixture {
  std::optional<Principal> of(server::http::Headers h, std::string* err = nullptr) {
    ::testing::internal::CaptureStderr();
    auto p = store->principal_from_request(with(std::move(h)));
    std::string e = ::testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return p;
  }
};

TEST_F(PrincipalFromRequest, BearerFirstThenTheSessionCookie) {
  auto admin = make_user("root@example.com", true);
  auto tok = store->create_api_token_scoped(admin.id, std::nullopt, "ci", std::nullopt, {});
  auto sess = store->start_session(admin.id, {});
  const std::string cookie = "kyv_session=" + sess.secret;
  struct Row {
    const char* what;
    server::http::Headers headers;
    bool found;
    bool logged;
  } rows[] = {
      {"bearer token", {{"Authorization", "Bearer " + tok.secret}}, true, false},
      {"lower-case scheme and spaces", {{"authorization", "bearer   " + tok.secret + "  "}}, true, false},
      {"upper-case scheme", {{"Authorization", "BEARER " + tok.secret}}, true, false},
      {"session cookie", {{"Cookie", cookie}}, true, false},
      {"Basic hides the cookie", {{"Authorization", "Basic abc"}, {"Cookie", cookie}}, false, false},
      {"bearer without a token", {{"Authorization", "Bearer"}}, false, false},
      {"unknown token", {{"Authorization", "Bearer kyv_tok_nope"}, {"Cookie", cookie}}, false, true},
      {"first authorization header decides",
       {{"Authorization", "Bearer kyv_tok_nope"}, {"Authorization", "Bearer " + tok.secret}}, false, true},
      {"unknown session", {{"Cookie", "kyv_session=nope"}}, false, true},
      {"another cookie's name", {{"Cookie", "my_" + cookie}}, false, false},
      {"nothing", {}, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::string err;
    auto p = of(r.headers, &err);
    EXPECT_EQ(p.has_value(), r.found);
    if (p) {
      EXPECT_EQ(p->user.id, admin.id);
    }
    if (r.logged) {
      EXPECT_TRUE(err.starts_with("kyv serve: authentication failed: ")) << err;
      EXPECT_EQ(err.find("nope"), std::string::npos) << "the credential was logged: " << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
  auto p = of({{"Authorization", "Bearer " + tok.secret}});
  ASSERT_TRUE(p);
  EXPECT_NE(p->kind.get<PrincipalKind::ApiToken>(), nullptr);
  p = of({{"Cookie", cookie}});
  ASSERT_TRUE(p);
  EXPECT_NE(p->kind.get<PrincipalKind::Session>(), nullptr);
}

TEST(MayChangeAccounts, RefusesWorkspacesAndScopedTokensWithoutAdmin) {
  auto with_kind = [](PrincipalKind::ApiToken t) {
    Principal p;
    p.user.id = 1;
    p.kind.v = std::move(t);
    return p;
  };
  const std::string ws = "a workspace token has no reach into accounts, members, invitations, tokens or keys";
  const std::string scoped = "this token's scopes do not cover changing accounts, tokens or members (it needs admin)";
  struct Row {
    const char* what;
    Principal p;
    std::string refusal;
  } rows[] = {
      {"session", Principal{}, ""},
      {"unscoped token", with_kind({1, "t", std::nullopt, {}}), ""},
      {"admin among others", with_kind({1, "t", std::nullopt, {"read", "admin"}}), ""},
      {"deploy only", with_kind({1, "t", std::nullopt, {"deploy"}}), scoped},
      {"a tool glob named admin", with_kind({1, "t", std::nullopt, {"tool:admin"}}), scoped},
      {"workspace", Principal::workspace(OrgId::parse("acme"), "dev", Role::Owner), ws},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    try {
      ops::may_change_accounts(r.p);
      EXPECT_EQ(r.refusal, "");
    } catch (const AuthError& e) {
      EXPECT_EQ(e.kind(), AuthError::Kind::Forbidden);
      EXPECT_EQ(e.message(), r.refusal);
    }
  }
}

}  // namespace
}  // namespace kyv_server::auth::test
