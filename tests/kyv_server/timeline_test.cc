#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audit_support.h"
#include "support/paths.h"

namespace {

using namespace kyv_audit_test;
using kyv_server::audit::Visibility;
using kyv_server::history::HistoryQuery;
using kyv_server::history::Item;
using nlohmann::json;

std::vector<std::string> order(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(fmt::format("{}:{}", i.source, i.id));
  return out;
}

class Timeline : public ::testing::Test {
 protected:
  void SetUp() override {
    now_ = std::make_shared<std::atomic<std::int64_t>>(kNow);
    log_ = open_log(dir_.path() / "audit.db", now_);
  }
  kyv_server::history::Page page(HistoryQuery q, std::optional<Visibility> vis = Visibility::all()) {
    return log_->timeline(q, std::nullopt, vis);
  }
  kyv_test::TempDir dir_;
  std::shared_ptr<std::atomic<std::int64_t>> now_;
  std::shared_ptr<AuditLog> log_;
};

TEST_F(Timeline, OneMillisecondOrdersAuditControllerIncusMarker) {
  const std::int64_t t = kNow;
  log_->history_append(record("m", std::nullopt, std::nullopt, t, "marker"));
  log_->history_append(record("i1", "acme", "web", t, "incus"));
  log_->history_append(record("c1", "acme", "web", t, "controller"));
  log_->history_append(record("i2", "acme", "web", t, "incus"));
  log_->append(entry("a1"));
  log_->append(entry("a2"));
  EXPECT_EQ(order(page({}).items),
            (std::vector<std::string>{"audit:2", "audit:1", "controller:3", "incus:4", "incus:2", "marker:1"}));
  HistoryQuery asc;
  asc.ascending = true;
  EXPECT_EQ(order(page(asc).items),
            (std::vector<std::string>{"marker:1", "incus:2", "incus:4", "controller:3", "audit:1", "audit:2"}));

  HistoryQuery only;
  only.source = "incus";
  EXPECT_EQ(order(page(only).items), (std::vector<std::string>{"incus:4", "incus:2"}));
  only.source = "audit";
  EXPECT_EQ(order(page(only).items), (std::vector<std::string>{"audit:2", "audit:1"}));
  EXPECT_EQ(page({}, std::nullopt).items.size(), 4u);
  EXPECT_EQ(log_->timeline({}, std::vector<std::string>{}, Visibility::all()).items.size(), 2u);

  HistoryQuery one;
  one.limit = 0;
  EXPECT_EQ(page(one).items.size(), 1u);
}

TEST_F(Timeline, CursorsContinueWithoutRepeats) {
  // Many items sharing milliseconds, of every source.
  for (int i = 0; i < 23; ++i) {
    const std::int64_t t = kNow + i / 4;
    log_->history_append(record(fmt::format("k{}", i), "acme", "web", t, i % 3 ? "incus" : "controller"));
    now_->store(t);
    if (i % 2) log_->append(entry(fmt::format("a{}", i)));
  }
  for (bool ascending : {false, true}) {
    SCOPED_TRACE(ascending);
    HistoryQuery q;
    q.limit = 5;
    q.ascending = ascending;
    std::vector<std::string> all;
    std::set<std::string> unique;
    for (int guard = 0; guard < 20; ++guard) {
      const auto p = page(q);
      for (const auto& s : order(p.items)) {
        all.push_back(s);
        unique.insert(s);
      }
      if (!p.next) break;
      q.before = *p.next;
    }
    EXPECT_EQ(all.size(), 23u + 11u);
    EXPECT_EQ(unique.size(), all.size());
    HistoryQuery whole;
    whole.limit = 1000;
    whole.ascending = ascending;
    EXPECT_EQ(all, order(page(whole).items));
  }
}

TEST_F(Timeline, APageOfExactlyTheLimitCarriesNext) {
  for (int i = 0; i < 4; ++i) log_->history_append(record("k", "acme", "web", kNow + i));
  HistoryQuery q;
  q.limit = 4;
  const auto first = page(q);
  ASSERT_EQ(first.items.size(), 4u);
  ASSERT_TRUE(first.next);
  EXPECT_EQ(*first.next, fmt::format("{}.1.1", kNow));
  q.before = *first.next;
  const auto second = page(q);
  EXPECT_TRUE(second.items.empty());
  EXPECT_FALSE(second.next);
  q.before = "not a cursor";
  EXPECT_EQ(page(q).items.size(), 4u);
  EXPECT_EQ(page(q).to_json()["items"][0].begin().key(), "source");
}

TEST_F(Timeline, CorrelationTable) {
  const std::int64_t t = kNow;
  struct Row {
    std::int64_t at;
    std::string action;
    std::optional<std::string> org;
    std::optional<std::string> target;
    json details;
    std::string outcome;
    bool qualifies;
  };
  const std::vector<Row> table = {
      {t - 1500, "sandbox_create", "acme", "shop", json::object(), "ok", true},
      {t - 1000, "audit_list", "acme", "shop", json::object(), "ok", false},
      {t - 900, "sandbox_create", "acme", "shop", json::object(), "error", false},
      {t - 800, "sandbox_create", "beta", "shop", json::object(), "ok", false},
      {t + 120000, "sandbox_create", "acme", "shop", json::object(), "ok", false},
      {t - 700, "deploy", "acme", "s", json{{"app", "x"}}, "ok", false},
      {t - 120001, "sandbox_create", "acme", "shop", json::object(), "ok", false},
      {t - 120000, "sandbox_create", "acme", "other", json{{"stack", "web"}, {"service", 3}}, "ok", true},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(r.action + " " + std::to_string(r.at - t));
    kyv_test::TempDir dir;
    auto now = std::make_shared<std::atomic<std::int64_t>>(r.at);
    auto log = open_log(dir.path() / "audit.db", now);
    auto e = entry(r.action, r.org, r.target, r.details);
    e.outcome = r.outcome;
    log->append(e);
    log->history_append(record("instance-created", "acme", "shop-web-1", t));
    HistoryQuery q;
    q.correlate = true;
    q.source = "incus";
    const auto p = log->timeline(q, std::nullopt, Visibility::all());
    ASSERT_EQ(p.items.size(), 1u);
    EXPECT_EQ(p.items[0].inferred.has_value(), r.qualifies);
    if (r.qualifies) {
      EXPECT_EQ((*p.items[0].inferred)["seconds_before"], (r.at == t - 1500 ? 1.5 : 120.0));
      EXPECT_EQ((*p.items[0].inferred)["audit_id"], 1);
      EXPECT_EQ((*p.items[0].inferred)["actor"], "alice@example.com");
    }
  }
}

TEST_F(Timeline, TheEarlierRowWinsAndHostRowsMatchHostRows) {
  const std::int64_t t = kNow;
  now_->store(t - 3000);
  log_->append(entry("sandbox_create", "acme", "web"));
  now_->store(t + 1000);
  log_->append(entry("sandbox_start", "acme", "web"));
  now_->store(t - 500);
  log_->append(entry("image_copy", std::nullopt, "web"));
  log_->history_append(record("instance-started", "acme", "web-1", t));
  log_->history_append(record("instance-created", std::nullopt, "web-2", t - 1));
  HistoryQuery q;
  q.correlate = true;
  q.source = "incus";
  const auto p = page(q);
  ASSERT_EQ(p.items.size(), 2u);
  EXPECT_EQ((*p.items[0].inferred)["audit_id"], 1);
  EXPECT_EQ((*p.items[0].inferred)["seconds_before"], 3.0);
  EXPECT_EQ((*p.items[1].inferred)["audit_id"], 3);
  // Without audit visibility nothing is correlated.
  EXPECT_FALSE(page(q, std::nullopt).items[0].inferred);
}

}  // namespace
