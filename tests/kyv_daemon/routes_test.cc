// The remote route table's chaining: the first table that answers wins.
#include "kyv_daemon/auth_routes.h"

#include <gtest/gtest.h>

namespace {

namespace http = kyv_server::server::http;
using kyv_daemon::daemon::first_of;

kyv_server::server::Route answering(std::string prefix, std::string body) {
  return std::make_shared<const std::function<std::optional<http::Response>(const http::Request&)>>(
      [prefix, body](const http::Request& r) -> std::optional<http::Response> {
        if (!r.path.starts_with(prefix)) return std::nullopt;
        return http::Response::text(200, body);
      });
}

TEST(Routes, TheFirstTableThatAnswersWins) {
  auto table = first_of({answering("/api/v1/auth/", "accounts"), nullptr, answering("/api/", "streams"),
                         answering("/", "web")});
  struct Case {
    const char* path;
    std::optional<std::string> body;
  };
  for (const auto& c : std::vector<Case>{{"/api/v1/auth/me", "accounts\n"},
                                         {"/api/v1/audit/stream", "streams\n"},
                                         {"/index.html", "web\n"}}) {
    http::Request r;
    r.path = c.path;
    auto got = (*table)(r);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(got->body, *c.body) << c.path;
  }
  http::Request other;
  other.path = "nothing";
  EXPECT_FALSE((*first_of({answering("/", "web")}))(other));
}

}  // namespace

namespace {

using namespace kyv_daemon::daemon;
namespace auth = kyv_server::auth;
namespace mcp = kyv_server::server::mcp;

TEST(Routes, AnAmbientSuperadminIsAnonymousToTheAccountsApi) {
  Seams seams = Seams::standard();
  auto by_token = auth::superadmin::Superadmin::synthetic({auth::SuperadminSource::Token{7, "ops"}});
  auto by_tailnet = auth::superadmin::Superadmin::synthetic({auth::SuperadminSource::Tailnet{"ada@example.com", "n", {}}});
  seams.superadmin = [&](const http::Request& r, const kyv_server::server::access::Identity*) {
    if (r.header("X-Token")) return mcp::Authenticated{by_token};
    return mcp::Authenticated{by_tailnet};
  };
  std::vector<std::string> audited;
  auto audit = mcp::hook<void(const mcp::Audited&)>([&](const mcp::Audited& a) { audited.emplace_back(a.action); });
  auto resolve = superadmin_resolver(seams, audit);

  http::Request get;
  get.method = "GET";
  get.path = "/api/v1/auth/me";
  EXPECT_EQ(resolve(get), by_tailnet);

  http::Request post = get;
  post.method = "POST";
  post.path = "/api/v1/auth/tokens";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(resolve(post), nullptr);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("kyv serve: refused superadmin"), std::string::npos) << err;
  EXPECT_EQ(audited, std::vector<std::string>{"superadmin.refused"});

  post.headers = {{"X-Kyv-Csrf", "1"}};
  EXPECT_EQ(resolve(post), by_tailnet);
  post.headers = {{"X-Token", "1"}};
  EXPECT_EQ(resolve(post), by_token);
}

}  // namespace
