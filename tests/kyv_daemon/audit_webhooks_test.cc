// Webhook deliveries in the audit log: one row per answered POST under the
// webhook prefix, with the forge, the outcome and the delivery's details,
// and the answer handed back unchanged.
#include "kyv_daemon/audit_stream.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kyv_core/clock.h"
#include "kyv_core/sqlite.h"
#include "kyv_server/server/endpoint_support.h"
#include "support/paths.h"

namespace kyv_daemon::daemon::audit {
namespace {

namespace http = kyv_server::server::http;
namespace ka = kyv_server::audit;
using nlohmann::json;

// An inner route answering every webhook path with a fixed answer.
kyv_server::server::Route answering(std::uint16_t status, std::string body) {
  return std::make_shared<const std::function<std::optional<http::Response>(const http::Request&)>>(
      [status, body](const http::Request& req) -> std::optional<http::Response> {
        if (!req.path.starts_with("/api/v1/webhooks/")) return std::nullopt;
        http::Response r = http::Response::text(status, "");
        r.body = body;
        return r;
      });
}

class AuditedWebhooks : public ::testing::Test {
 protected:
  std::vector<ka::Entry> rows() { return log_->list(ka::Query{}, ka::Visibility::all()); }
  kyv_test::TempDir dir_;
  std::shared_ptr<ka::AuditLog> log_ = ka::AuditLog::open(dir_.path() / "audit.db", {});
};

TEST_F(AuditedWebhooks, OneRowPerAnsweredDelivery) {
  struct Case {
    std::uint16_t status;
    std::string body;
    http::Headers headers;
    std::string outcome;
    std::string actor;
    json details;  // beyond org, app and status
  };
  const std::vector<Case> cases = {
      {200, R"({"ignored":"no matching branch"})", {{"X-Hub-Signature-256", "sha256=x"}, {"X-GitHub-Event", "push"}},
       "ignored", "webhook:github", {{"event", "push"}}},
      {202, R"({"deployment":7,"status":"queued"})", {{"x-forgejo-signature", "x"}, {"X-Forgejo-Event", "push"}},
       "ok", "webhook:gitea", {{"deployment", 7}, {"event", "push"}}},
      {200, R"({"deployment":"d-1"})", {{"X-Gitea-Signature", "x"}}, "ok", "webhook:gitea", {{"deployment", "d-1"}}},
      {200, R"({"ok":true,"ping":true})", {{"X-Gitlab-Token", "t"}, {"X-Gitlab-Event", "Push Hook"}}, "ok",
       "webhook:gitlab", {{"event", "Push Hook"}}},
      {401, R"({"error":"unauthorized"})", {}, "unauthorized", "webhook:token", json::object()},
      {400, "not json", {}, "invalid", "webhook:token", json::object()},
      {404, "not found\n", {}, "not_found", "webhook:token", json::object()},
      {500, R"({"error":"deploy"})", {}, "error", "webhook:token", json::object()},
      {405, "", {}, "error", "webhook:token", json::object()},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    auto route = audited_webhooks(answering(c.status, c.body), log_);
    http::Headers headers = c.headers;
    headers.emplace_back("User-Agent", "GitHub-Hookshot/1");
    headers.emplace_back("X-GitHub-Delivery", "d-" + std::to_string(n));
    auto r = (*route)(endpoint_test::tcp_request("POST", "/api/v1/webhooks/acme/shop?token=x", headers, "{}"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body) << "the answer is handed back unchanged";
    auto got = rows();
    ASSERT_EQ(got.size(), ++n) << c.body;
    const ka::Entry& e = *std::max_element(got.begin(), got.end(), [](const ka::Entry& a, const ka::Entry& b) {
      return a.id < b.id;
    });
    EXPECT_EQ(e.action, "webhook.deploy");
    EXPECT_EQ(e.surface, "webhook");
    EXPECT_EQ(e.actor, c.actor) << c.body;
    EXPECT_EQ(e.actor_kind, "webhook");
    EXPECT_EQ(e.outcome, c.outcome) << c.body;
    EXPECT_EQ(e.org, "acme");
    EXPECT_EQ(e.target, "shop");
    EXPECT_EQ(e.user_agent, "GitHub-Hookshot/1");
    EXPECT_EQ(e.request_id, "d-" + std::to_string(n - 1));
    EXPECT_EQ(e.ip, "192.0.2.10");
    json want = {{"org", "acme"}, {"app", "shop"}, {"status", c.status}};
    want.update(c.details);
    EXPECT_EQ(e.details, want) << c.body;
  }
}

TEST_F(AuditedWebhooks, WhatLeavesNoRow) {
  auto route = audited_webhooks(answering(404, "not found\n"), log_);
  // A malformed org answered 404, a GET, a path without an app part, and a
  // path that is not the route's.
  EXPECT_EQ((*route)(endpoint_test::tcp_request("POST", "/api/v1/webhooks/Bad%20Org/app"))->status, 404);
  EXPECT_EQ((*route)(endpoint_test::tcp_request("POST", "/api/v1/webhooks/Bad Org/app"))->status, 404);
  EXPECT_TRUE((*route)(endpoint_test::tcp_request("GET", "/api/v1/webhooks/acme/shop")));
  EXPECT_TRUE((*route)(endpoint_test::tcp_request("POST", "/api/v1/webhooks/acme")));
  EXPECT_FALSE((*route)(endpoint_test::tcp_request("POST", "/api/v1/other/acme/shop")));
  EXPECT_TRUE(rows().empty());
  // A malformed org answered otherwise is kept, without an org.
  auto refused = audited_webhooks(answering(401, "{}"), log_);
  (*refused)(endpoint_test::tcp_request("POST", "/api/v1/webhooks/Bad Org/app"));
  auto got = rows();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].org, std::nullopt);
  EXPECT_EQ(got[0].outcome, "unauthorized");
}

TEST_F(AuditedWebhooks, RefusedDeliveriesLeaveOneRowASecondPerSource) {
  kyv_core::clock::FakeClock clk;
  auto refused = audited_webhooks(answering(401, "{}"), log_, {}, clk);
  auto post = [&](const char* path, const char* ip) {
    auto r = (*refused)(endpoint_test::tcp_request("POST", path, {}, "{}", ip));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << "the answer is the inner route's";
  };
  for (int i = 0; i < 100; ++i) post("/api/v1/webhooks/acme/shop", "192.0.2.10");
  // Another address, app or org is a source of its own.
  post("/api/v1/webhooks/acme/shop", "192.0.2.11");
  post("/api/v1/webhooks/acme/blog", "192.0.2.10");
  post("/api/v1/webhooks/other/shop", "192.0.2.10");
  EXPECT_EQ(rows().size(), 4u);
  clk.advance(std::chrono::milliseconds(999));
  post("/api/v1/webhooks/acme/shop", "192.0.2.11");
  EXPECT_EQ(rows().size(), 4u) << "still within the second";
  clk.advance(std::chrono::milliseconds(1));
  post("/api/v1/webhooks/acme/shop", "192.0.2.10");
  post("/api/v1/webhooks/acme/shop", "192.0.2.11");
  auto got = rows();
  ASSERT_EQ(got.size(), 6u);
  std::sort(got.begin(), got.end(), [](const ka::Entry& a, const ka::Entry& b) { return a.id < b.id; });
  EXPECT_FALSE(got[0].details.contains("suppressed"));
  EXPECT_EQ(got[4].ip, "192.0.2.10");
  EXPECT_EQ(got[4].details.value("suppressed", 0), 99) << got[4].details.dump();
  EXPECT_EQ(got[4].outcome, "unauthorized");
  EXPECT_EQ(got[5].ip, "192.0.2.11");
  EXPECT_EQ(got[5].details.value("suppressed", 0), 1) << got[5].details.dump();

  // 404s count apart from 401s; accepted deliveries are always recorded.
  auto missing = audited_webhooks(answering(404, "not found\n"), log_, {}, clk);
  auto accepted = audited_webhooks(answering(202, R"({"deployment":1})"), log_, {}, clk);
  for (int i = 0; i < 5; ++i) {
    (*missing)(endpoint_test::tcp_request("POST", "/api/v1/webhooks/acme/gone"));
    (*accepted)(endpoint_test::tcp_request("POST", "/api/v1/webhooks/acme/shop"));
  }
  got = rows();
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const ka::Entry& e) { return e.outcome == "not_found"; }), 1);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const ka::Entry& e) { return e.outcome == "ok"; }), 5);
}

TEST_F(AuditedWebhooks, AFailedAppendLeavesTheAnswer) {
  std::vector<std::string> lines;
  auto route = audited_webhooks(answering(202, R"({"deployment":1})"), log_,
                                [&](const std::string& l) { lines.push_back(l); });
  auto other = kyv_core::sqlite::Db::open(log_->path(), "test");
  other.exec("BEGIN EXCLUSIVE");
  log_->set_busy_timeout(std::chrono::milliseconds(1));
  auto r = (*route)(endpoint_test::tcp_request("POST", "/api/v1/webhooks/acme/shop"));
  other.exec("ROLLBACK");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("kyv serve: ")) << lines[0];
}

}  // namespace
}  // namespace kyv_daemon::daemon::audit
