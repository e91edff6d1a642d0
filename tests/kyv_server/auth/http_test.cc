// The accounts API's request helpers: cookies, the request's principal and
// the account-change check.
#include "kyv_server/auth/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "fixture.h"
#include "kyv_server/auth/ops.h"

namespace kyv_server::auth::test {
namespace {

using server::http::Request;

// Leaves the peer at its default, which the tables below use as the unix socket case.
Request with(server::http::Headers h) {
  Request r;
  r.method = "GET";
  r.path = "/";
  r.headers = std::move(h);
  return r;
}

// A request from a TCP peer at that address.
Request from(const std::string& ip, server::http::Headers h = {}) {
  Request r = with(std::move(h));
  // Large enough for either address family, and zeroed so that the fields not set below hold no
  // stray bytes.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip.find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(40000);
    // inet_pton gives 1 only when the text parsed, so a mistyped address in a table shows up as a
    // failure here and not as a puzzling result later.
    EXPECT_EQ(inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr), 1) << ip;
    len = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(40000);
    EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &in->sin_addr), 1) << ip;
    len = sizeof(sockaddr_in);
  }
  // The length passed on is that of the family filled in, not of the whole storage.
  r.peer = server::http::TcpPeer{server::http::SocketAddr::of(reinterpret_cast<const sockaddr*>(&ss), len)};
  return r;
}

// The edge's header counts only behind a configured edge; without one any
// local process could name any address.
TEST(ClientIp, TheEdgeHeaderCountsOnlyBehindAConfiguredEdge) {
  // The switch is shared by the whole process, so this test first makes sure that no earlier one
  // left it on.
  ASSERT_FALSE(http::edge_header_trusted());
  const Request forged = from("127.0.0.1", {{"cf-connecting-ip", "203.0.113.9"}});
  EXPECT_EQ(http::client_ip(forged), "127.0.0.1");
  EXPECT_EQ(http::client_ip(from("::1", {{"cf-connecting-ip", "203.0.113.9"}})), "::1");
  http::trust_edge_header(true);
  EXPECT_EQ(http::client_ip(forged), "203.0.113.9");
  http::trust_edge_header(false);
  // The same request is read differently before, during and after the switch, so the setting is
  // consulted at each call.
  EXPECT_EQ(http::client_ip(forged), "127.0.0.1");
}

TEST(ClientIp, ForwardedAddressOnlyFromLoopback) {
  http::trust_edge_header(true);
  struct Row {
    const char* what;
    Request req;
    std::optional<std::string> want;
  } rows[] = {
      {"unix socket", with({{"cf-connecting-ip", "203.0.113.9"}}), std::nullopt},
      {"plain peer", from("198.51.100.7"), "198.51.100.7"},
      {"header from a remote peer", from("198.51.100.7", {{"cf-connecting-ip", "203.0.113.9"}}), "198.51.100.7"},
      {"trimmed from loopback", from("127.0.0.1", {{"CF-Connecting-IP", "  203.0.113.9 "}}), "203.0.113.9"},
      {"IPv6 kept as written", from("::1", {{"cf-connecting-ip", "2001:DB8::0:1"}}), "2001:DB8::0:1"},
      {"not an address", from("127.0.0.1", {{"cf-connecting-ip", "example.com"}}), "127.0.0.1"},
      {"first header only", from("127.0.0.1", {{"cf-connecting-ip", "x"}, {"cf-connecting-ip", "203.0.113.9"}}),
       "127.0.0.1"},
      {"other forwarding headers ignored", from("127.0.0.1", {{"x-forwarded-for", "203.0.113.9"}}), "127.0.0.1"},
      {"mapped loopback is not loopback", from("::ffff:127.0.0.1", {{"cf-connecting-ip", "203.0.113.9"}}),
       "::ffff:127.0.0.1"},
      {"IPv6 peer in its short form", from("2001:db8:0:0:0:0:0:1"), "2001:db8::1"},
  };
  // A unix socket has no address to report, so its result is nullopt even with the header present.
  for (const auto& r : rows) EXPECT_EQ(http::client_ip(r.req), r.want) << r.what;
  // EXPECT lets the loop finish after a mismatch, so this reset still runs. An ASSERT in the loop
  // would return early and leave the switch on for later tests.
  http::trust_edge_header(false);
}

TEST(ClientIp, MetaKeepsTheUserAgentAsItCame) {
  // Header names match in any case and the first one wins. The value keeps its spaces, unlike the
  // forwarded address, which is trimmed.
  auto m = http::meta(from("198.51.100.7", {{"User-Agent", "  curl/8 "}, {"user-agent", "second"}}));
  EXPECT_EQ(m.user_agent, "  curl/8 ");
  EXPECT_EQ(m.ip, "198.51.100.7");
  EXPECT_EQ(http::meta(with({})).user_agent, std::nullopt);
}

TEST(PlainLoopbackHttp, PeerSchemeAndHost) {
  struct Row {
    const char* what;
    Request req;
    bool want;
  } rows[] = {
      {"localhost with port", from("127.0.0.1", {{"Host", "localhost:8080"}}), true},
      {"upper-case localhost", from("127.0.0.1", {{"Host", "LOCALHOST"}}), true},
      {"forwarded https", from("127.0.0.1", {{"Host", "localhost:8080"}, {"X-Forwarded-Proto", " HTTPS "}}), false},
      {"forwarded list", from("127.0.0.1", {{"Host", "localhost"}, {"x-forwarded-proto", "https, http"}}), true},
      {"cf-visitor https", from("127.0.0.1", {{"Host", "localhost"}, {"cf-visitor", "{\"scheme\":\"https\"}"}}),
       false},
      {"cf-visitor http", from("127.0.0.1", {{"Host", "localhost"}, {"cf-visitor", "{\"scheme\":\"http\"}"}}), true},
      {"first forwarded-proto only",
       from("127.0.0.1", {{"Host", "localhost"}, {"x-forwarded-proto", "http"}, {"x-forwarded-proto", "https"}}), true},
      {"IPv6 literal", from("::1", {{"Host", "[::1]:7000"}}), true},
      {"IPv6 literal without its bracket", from("::1", {{"Host", "[::1"}}), true},
      {"loopback IPv4 host", from("127.0.0.1", {{"Host", "127.0.0.2:80"}}), true},
      {"partly an address", from("127.0.0.1", {{"Host", "127.0.0.1x"}}), false},
      {"no host", from("127.0.0.1"), false},
      {"a name", from("127.0.0.1", {{"Host", "kyv.example.com"}}), false},
      {"remote peer", from("198.51.100.7", {{"Host", "localhost"}}), false},
      {"mapped loopback peer", from("::ffff:127.0.0.1", {{"Host", "localhost"}}), false},
      {"unix socket", with({{"Host", "localhost"}}), true},
  };
  for (const auto& r : rows) EXPECT_EQ(http::plain_loopback_http(r.req), r.want) << r.what;
}

// One optional sign and then decimal digits, within the range of int64. Leading zeros are allowed,
// so "007" is 7. The value 9223372036854775808 is one more than the largest int64 and is refused,
// while the smallest, with its minus sign, still fits. Negative ids parse, as this only reads the
// text and does not ask whether such an id exists.
TEST(ParseId, SignedDecimalOnly) {
  struct Row {
    std::string segment;
    std::optional<std::int64_t> want;
    std::string message;
  } rows[] = {
      {"42", 42, ""},
      {"+42", 42, ""},
      {"-1", -1, ""},
      {"007", 7, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"", std::nullopt, "\"\" is not an id"},
      {"-", std::nullopt, "\"-\" is not an id"},
      {"4 2", std::nullopt, "\"4 2\" is not an id"},
      {"0x1f", std::nullopt, "\"0x1f\" is not an id"},
      {"9223372036854775808", std::nullopt, "\"9223372036854775808\" is not an id"},
      {"+-1", std::nullopt, "\"+-1\" is not an id"},
      {"a\"b\\", std::nullopt, "\"a\\\"b\\\\\" is not an id"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.segment);
    if (r.want) {
      EXPECT_EQ(http::parse_id(r.segment), *r.want);
    } else {
      auto e = auth_error_of([&] { http::parse_id(r.segment); });
      EXPECT_EQ(e.kind(), AuthError::Kind::Invalid);
      EXPECT_EQ(e.message(), r.message);
    }
  }
}

// Pairs each kind of AuthError with the status, code and message a client receives. A refused
// error brings its own code, such as signup_closed, while the internal and database errors share
// one plain answer.
TEST(ErrorResponse, EveryRefusalHasItsStatusAndCode) {
  struct Row {
    AuthError err;
    int status;
    std::string code;
    std::string message;
  } rows[] = {
      {AuthError::invalid_credentials(), 401, "invalid_credentials", "invalid email or password"},
      {AuthError::invalid_token("invitation"), 400, "invalid_token", "invitation is invalid or has expired"},
      {AuthError::rate_limited(60), 429, "rate_limited", "too many attempts; try again in 60s"},
      {AuthError::forbidden("no"), 403, "forbidden", "no"},
      {AuthError::not_found("user 7"), 404, "not_found", "user 7 not found"},
      {AuthError::conflict("taken"), 409, "conflict", "taken"},
      {AuthError::invalid("bad"), 400, "invalid", "bad"},
      {AuthError::refused("signup_closed", "ask for an invitation"), 403, "signup_closed", "ask for an invitation"},
      {AuthError::passkey_rejected("bad signature"), 401, "passkey_rejected", "passkey rejected: bad signature"},
      {AuthError::internal("secret detail"), 500, "internal", "internal error"},
      {AuthError::db(1, "no such table: users"), 500, "internal", "internal error"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    ::testing::internal::CaptureStderr();
    // Standard error is captured around this call alone, so what is compared below was written
    // while building the response.
    auto resp = http::auth_error_response(r.err);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(resp.status, r.status);
    auto body = nlohmann::json::parse(resp.body);
    // Compares the whole object, so an extra field in the body would fail as well.
    EXPECT_EQ(body, (nlohmann::json{{"error", r.code}, {"message", r.message}}));
    // The header must be there for 429 and absent for every other row. Its value is the wait in
    // seconds given to rate_limited.
    EXPECT_EQ(resp.get_header("retry-after").has_value(), r.status == 429);
    if (r.status == 429) {
      EXPECT_EQ(*resp.get_header("retry-after"), "60");
    }
    if (r.status == 500) {
      // The detail kept from the client goes to standard error, where an operator can find it. For
      // internal("secret detail") the body says only "internal error".
      EXPECT_EQ(err, "kyv serve: auth: " + r.err.message() + "\n");
    } else {
      // Refusals caused by the client are answered without a log line.
      EXPECT_EQ(err, "");
    }
  }
}

// The name must match exactly, including case. The search goes through the headers in order and
// stops at the first match, even an empty one: "kyv_session=; kyv_session=later" gives nothing. A
// piece without an equals sign is not a match and is passed over. The value starts after the first
// equals sign, so "a=b" survives whole, and it loses its outer spaces and quotes.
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
  // Runs the lookup with standard error captured, so a test can check both who was found and what
  // was logged. The captured text is dropped when err is null.
  std::optional<Principal> of(server::http::Headers h, std::string* err = nullptr) {
    ::testing::internal::CaptureStderr();
    auto p = store->principal_from_request(with(std::move(h)));
    std::string e = ::testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return p;
  }
};

// An Authorization header decides alone, whatever it holds. With a Basic scheme or an unknown
// token the valid cookie beside it is not tried, and a second Authorization header is not read
// either. The cookie counts only when there is no such header. The scheme matches in any case, and
// spaces around the token are ignored.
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
      {"unknown token", {{"Authorization", "Bearer kyv_tok_nope"}, {"Cookie", cookie}}, false, false},
      {"first authorization header decides",
       {{"Authorization", "Bearer kyv_tok_nope"}, {"Authorization", "Bearer " + tok.secret}}, false, false},
      {"unknown session", {{"Cookie", "kyv_session=nope"}}, false, false},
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
      // An unknown or malformed credential is an ordinary miss and leaves no log line; the next
      // test covers the failures that do.
      EXPECT_EQ(err, "");
    }
  }
  auto p = of({{"Authorization", "Bearer " + tok.secret}});
  ASSERT_TRUE(p);
  // get returns null when the principal is of another kind, so this tells which credential was
  // used. The user id cannot, as both belong to the same admin.
  EXPECT_NE(p->kind.get<PrincipalKind::ApiToken>(), nullptr);
  p = of({{"Cookie", cookie}});
  ASSERT_TRUE(p);
  EXPECT_NE(p->kind.get<PrincipalKind::Session>(), nullptr);
}

TEST_F(PrincipalFromRequest, OnlyAFailingStoreIsWritten) {
  auto admin = make_user("root@example.com", true);
  auto tok = store->create_api_token_scoped(admin.id, std::nullopt, "ci", std::nullopt, {});
  auto sess = store->start_session(admin.id, {});
  // The credentials must be made before this. With the tables gone the lookups fail inside the
  // database instead of finding no row, which separates a broken store from an unknown credential.
  sqlite("DROP TABLE api_tokens; DROP TABLE sessions;");
  for (const auto& h : {server::http::Headers{{"Authorization", "Bearer " + tok.secret}},
                        server::http::Headers{{"Cookie", "kyv_session=" + sess.secret}}}) {
    std::string err;
    // A failing store gives no principal and throws nothing to the caller, so only the log shows
    // the cause.
    EXPECT_FALSE(of(h, &err));
    EXPECT_TRUE(err.starts_with("kyv serve: authentication failed: identity database: ")) << err;
    EXPECT_NE(err.find("no such table"), std::string::npos) << err;
    // The log line carries the database's message but neither secret, although the request held
    // one of them.
    EXPECT_EQ(err.find(tok.secret), std::string::npos);
    EXPECT_EQ(err.find(sess.secret), std::string::npos);
  }
}

// A session may change accounts, and so may a token with an empty scope list, since no scopes
// means no limit. Once a token has scopes, one of them must be exactly "admin"; "tool:admin" does
// not count. A workspace principal is refused even with the Owner role, and with a message of its
// own.
TEST(MayChangeAccounts, RefusesWorkspacesAndScopedTokensWithoutAdmin) {
  // Builds the principal by hand, as the check looks only at the value passed in and needs no
  // store.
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
      // Reached only when nothing was thrown, so a row that expects a refusal fails here. A row
      // that expects none but throws fails on the message comparison below.
      EXPECT_EQ(r.refusal, "");
    } catch (const AuthError& e) {
      // Forbidden is the kind that the error table above maps to status 403.
      EXPECT_EQ(e.kind(), AuthError::Kind::Forbidden);
      EXPECT_EQ(e.message(), r.refusal);
    }
  }
}

}  // namespace
}  // namespace kyv_server::auth::test
