// The webhook route: how it takes requests apart, what it answers itself,
// and how it throttles its refusal log.
#include "kyv_daemon/webhook_route.h"

#include <gtest/gtest.h>

#include <vector>

#include "kyv_server/server/endpoint_support.h"

namespace kyv_daemon::daemon::apps {
namespace {

namespace http = kyv_server::server::http;

struct Call {
  std::string org, app;
  std::optional<std::string> token;
  std::string body;
  std::optional<std::string> signature;  // the lookup's answer for X-Hub-Signature-256
};

struct Recorder {
  std::vector<Call> calls;
  std::uint16_t status = 200;
  nlohmann::json value = {{"ignored", "x"}};
  WebhookHandler handler() {
    return [this](const std::string& org, const std::string& app, const kyv_apps::app::webhook::Headers& h,
                  const std::optional<std::string>& token, const std::string& body) {
      calls.push_back({org, app, token, body, h("x-hub-signature-256")});
      return std::pair{status, value};
    };
  }
};

TEST(WebhookRoute, TakesRequestsApart) {
  struct Case {
    std::string method;
    std::string target;
    int status;  // 0: declined
    std::optional<Call> call;
  };
  const Case cases[] = {
      {"POST", "/api/v1/webhooks/acme/web?token=abc", 200, Call{"acme", "web", "abc", "B", {}}},
      {"POST", "/api/v1/webhooks/acme/web?x=1&token=a%20b&token=second", 200, Call{"acme", "web", "a%20b", "B", {}}},
      {"POST", "/api/v1/webhooks/acme/web?token=", 200, Call{"acme", "web", "", "B", {}}},
      {"POST", "/api/v1/webhooks/acme/web?token", 200, Call{"acme", "web", std::nullopt, "B", {}}},
      {"POST", "/api/v1/webhooks/acme/web?Token=x", 200, Call{"acme", "web", std::nullopt, "B", {}}},
      {"POST", "/api/v1/webhooks//web", 200, Call{"", "web", std::nullopt, "B", {}}},
      {"POST", "/api/v1/webhooks/acme/", 200, Call{"acme", "", std::nullopt, "B", {}}},
      {"POST", "/api/v1/webhooks/acme/web/extra", 404, {}},
      {"GET", "/api/v1/webhooks/acme/web/extra", 404, {}},
      {"GET", "/api/v1/webhooks/acme/web", 405, {}},
      {"post", "/api/v1/webhooks/acme/web", 405, {}},
      {"POST", "/api/v1/webhooks/acme", 0, {}},
      {"POST", "/api/v1/webhooks/", 0, {}},
      {"POST", "/api/v1/webhook/acme/web", 0, {}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto route = webhook_routes(rec.handler(), {.log = [](const std::string&) {}});
    auto r = (*route)(endpoint_test::tcp_request(c.method, c.target, {}, "B"));
    if (c.status == 0) {
      EXPECT_FALSE(r.has_value()) << c.target;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    if (c.status == 405) {
      EXPECT_EQ(r->body, "method not allowed\n");
      EXPECT_EQ(r->get_header("Allow"), "POST");
    }
    if (c.status == 404) {
      EXPECT_EQ(r->body, "not found\n");
    }
    // Only the JSON answers are kept out of caches.
    EXPECT_EQ(r->get_header("Cache-Control").has_value(), c.status == 200) << c.target;
    ASSERT_EQ(rec.calls.size(), c.call ? 1u : 0u) << c.target;
    if (c.call) {
      EXPECT_EQ(rec.calls[0].org, c.call->org) << c.target;
      EXPECT_EQ(rec.calls[0].app, c.call->app) << c.target;
      EXPECT_EQ(rec.calls[0].token, c.call->token) << c.target;
      EXPECT_EQ(rec.calls[0].body, "B");
      EXPECT_EQ(r->get_header("Cache-Control"), "no-store");
      EXPECT_EQ(nlohmann::json::parse(r->body), rec.value);
    }
  }
}

TEST(WebhookRoute, HeaderLookupIgnoresCaseFirstWins) {
  Recorder rec;
  auto route = webhook_routes(rec.handler(), {.log = [](const std::string&) {}});
  (*route)(endpoint_test::tcp_request("POST", "/api/v1/webhooks/a/b",
                                 {{"x-HUB-signature-256", "first"}, {"X-Hub-Signature-256", "second"}}));
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].signature, "first");
}

TEST(WebhookRoute, RefusalsAreLoggedOncePerPeriod) {
  Recorder rec;
  rec.status = 401;
  rec.value = {{"error", "unauthorized"}, {"message", "invalid signature"}};
  kyv_core::clock::FakeClock clock;
  std::vector<std::string> lines;
  auto route = webhook_routes(rec.handler(), {.clock = &clock, .log = [&](const std::string& l) { lines.push_back(l); }});
  for (int i = 0; i < 100; ++i) {
    auto r = (*route)(endpoint_test::tcp_request("POST", "/api/v1/webhooks/acme/web"));
    EXPECT_EQ(r->status, 401);
    clock.advance(std::chrono::milliseconds(10));
  }
  // Another app has a period of its own.
  (*route)(endpoint_test::tcp_request("POST", "/api/v1/webhooks/acme/api"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "kyv serve: webhook acme/web: refused a request from Tcp(192.0.2.10:51514)");
  EXPECT_EQ(lines[1], "kyv serve: webhook acme/api: refused a request from Tcp(192.0.2.10:51514)");
  clock.advance(std::chrono::seconds(30));
  (*route)(endpoint_test::tcp_request("POST", "/api/v1/webhooks/acme/web"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "kyv serve: webhook acme/web: refused a request from Tcp(192.0.2.10:51514) (99 more since)");
  // Other statuses are not logged.
  rec.status = 500;
  clock.advance(std::chrono::seconds(60));
  (*route)(endpoint_test::tcp_request("POST", "/api/v1/webhooks/acme/web"));
  EXPECT_EQ(lines.size(), 3u);
}

}  // namespace
}  // namespace kyv_daemon::daemon::apps
