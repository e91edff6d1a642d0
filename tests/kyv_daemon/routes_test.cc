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
