#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audit_support.h"
#include "support/errors.h"
#include "support/paths.h"

namespace {

using namespace kyv_audit_test;
using kyv_server::audit::Query;
using kyv_server::audit::Visibility;
using kyv_server::history::HistoryQuery;
using nlohmann::json;

std::vector<std::int64_t> ids_of(const std::vector<kyv_server::audit::Entry>& v) {
  std::vector<std::int64_t> out;
  for (const auto& e : v) out.push_back(e.id);
  return out;
}

std::vector<std::int64_t> ids_of(const std::vector<kyv_server::history::Record>& v) {
  std::vector<std::int64_t> out;
  for (const auto& e : v) out.push_back(e.id);
  return out;
}

class AuditList : public ::testing::Test {
 protected:
  void SetUp() override {
    now_ = std::make_shared<std::atomic<std::int64_t>>(1000);
    log_ = open_log(dir_.path() / "audit.db", now_);
    // 1: acme ok, 2: acme error, 3: platform, 4: beta, 5: acme with odd target, 6: acme by token.
    auto a = entry("secret_set", "acme", "db-password", json{{"name", "shop"}});
    log_->append(a);
    now_->store(2000);
    auto b = entry("auth.login", "acme", std::nullopt, json{{"why", "bad password"}});
    b.outcome = "invalid_credentials";
    b.actor = kyv_server::audit::Actor::claimed("Eve@Example.com");
    b.origin.surface = "web";
    log_->append(b);
    now_->store(3000);
    log_->append(entry("server_add", std::nullopt, "host-1"));
    now_->store(4000);
    log_->append(entry("secret_get", "beta", "key"));
    now_->store(5000);
    log_->append(entry("file_put", "acme", "50%_off", json{{"path", "/srv/50%_off"}}));
    now_->store(6000);
    auto f = entry("sandbox_create", "acme", "web", json{{"stack", "web-2"}});
    f.actor.user_id = 7;
    f.actor.token_id = 9;
    f.actor.token_name = "ci";
    log_->append(f);
  }
  std::vector<std::int64_t> list(const json& q, const Visibility& v = Visibility::all()) {
    return ids_of(log_->list(Query::from_json(q), v));
  }
  kyv_test::TempDir dir_;
  std::shared_ptr<std::atomic<std::int64_t>> now_;
  std::shared_ptr<AuditLog> log_;
};

TEST_F(AuditList, Filters) {
  using V = std::vector<std::int64_t>;
  const struct {
    const char* query;
    V ids;
    Visibility vis = Visibility::all();
  } cases[] = {
      {"{}", {6, 5, 4, 3, 2, 1}},
      {R"({"limit": 0})", {6}},
      {R"({"limit": 2, "ascending": true})", {1, 2}},
      {R"({"org": "acme"})", {6, 5, 2, 1}},
      {R"({"platform": true, "org": "acme"})", {3}},
      {R"({"platform": true})", {}, Visibility::only({"acme"})},
      {"{}", {}, Visibility::only({})},
      {"{}", {6, 5, 4, 2, 1}, Visibility::only({"acme", "beta"})},
      {R"({"actor": "eve@*"})", {2}},
      {R"({"actor": "[!a]*"})", {2}},
      {R"({"user_id": 7})", {6}},
      {R"({"token_id": 9})", {6}},
      {R"({"action": "secret_*"})", {4, 1}},
      {R"({"action": "auth.*"})", {2}},
      {R"({"target": ""})", {2}},
      {R"({"outcome": "error"})", {2}},
      {R"({"outcome": ""})", {6, 5, 4, 3, 2, 1}},
      {R"({"outcome": "ok"})", {6, 5, 4, 3, 1}},
      {R"({"surface": "web"})", {2}},
      {R"({"since": 2000, "until": 4000})", {3, 2}},
      {R"({"before": 3})", {2, 1}},
      {R"({"after": 4})", {5, 6}},
      {R"({"object": "  "})", {6, 5, 4, 3, 2, 1}},
      {R"({"object": "50%_"})", {5}},
      {R"({"object": "0%o"})", {}},
      {R"({"object": "shop"})", {1}},
      {R"({"object": "web"})", {6}},
      {R"({"object": "web", "object_exact": true})", {6}},
      {R"({"object": "web-2", "object_exact": true})", {6}},
      {R"({"object": "web-", "object_exact": true})", {}},
      {R"(["acme", null, null, null, null, "secret_*"])", {1}},
  };
  for (const auto& c : cases) EXPECT_EQ(list(json::parse(c.query), c.vis), c.ids) << c.query;
}

TEST_F(AuditList, LimitsAndReader) {
  for (int i = 0; i < 1100; ++i) log_->append(entry("bulk"));
  EXPECT_EQ(log_->list(Query::from_json(json{{"limit", 5000}}), Visibility::all()).size(), 1000u);
  EXPECT_EQ(log_->list(Query{}, Visibility::all()).size(), 100u);

  EXPECT_EQ(kyv_test::message_of([] { Query::from_json(json{{"orgs", json::array()}}); }).rfind("unknown field `orgs`", 0),
            0u);
  EXPECT_NE(kyv_test::message_of([] { Query::from_json(json{{"limit", "ten"}}); }).find("invalid type"),
            std::string::npos);
  EXPECT_NE(kyv_test::message_of([] { Query::from_json(json{{"limit", -1}}); }).find("invalid type"),
            std::string::npos);
  const auto e = log_->list(Query::from_json(json{{"token_id", 9}}), Visibility::all()).at(0);
  EXPECT_EQ(e.to_json().size(), 19u);
  EXPECT_EQ(e.to_json().begin().key(), "id");
  EXPECT_EQ(e.token_name, "ci");
}

TEST(AuditSqlGlob, NegatedClass) {
  EXPECT_EQ(kyv_server::audit::sql_glob("[!a]*[!b"), "[^a]*[^b");
  EXPECT_EQ(kyv_server::audit::sql_glob("a!["), "a![");
}

// ---------------------------------------------------------------- history

class HistoryList : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = open_log(dir_.path() / "audit.db", std::make_shared<std::atomic<std::int64_t>>(kNow));
    // 1 incus acme web-1, 2 controller acme "api web", 3 marker, 4 incus beta, 5 incus host-level 50%_off.
    auto r1 = record("instance-created", "acme", "web-1", 100);
    r1.actor = "alice";
    log_->history_append(r1);
    auto r2 = record("deploy.succeeded", "acme", "web", 200, "controller");
    r2.objects = {"api"};
    log_->history_append(r2);
    log_->history_append(kyv_server::history::marker("incus.gap", "gap", json::object()));
    log_->history_append(record("instance-started", "beta", "db", 300));
    log_->history_append(record("image-created", std::nullopt, "50%_off", 400));
  }
  std::vector<std::int64_t> list(const json& q, const std::optional<std::vector<std::string>>& orgs = std::nullopt,
                                 std::optional<std::int64_t> before = std::nullopt,
                                 std::optional<std::int64_t> after = std::nullopt, std::uint64_t limit = 100) {
    return ids_of(log_->history_list(HistoryQuery::from_json(q), orgs, before, after, limit));
  }
  kyv_test::TempDir dir_;
  std::shared_ptr<AuditLog> log_;
};

TEST_F(HistoryList, Filters) {
  using V = std::vector<std::int64_t>;
  using Orgs = std::optional<std::vector<std::string>>;
  const struct {
    const char* query;
    V ids;
    Orgs orgs = std::nullopt;
  } cases[] = {
      {"{}", {3, 5, 4, 2, 1}},
      {R"({"ascending": true})", {1, 2, 4, 5, 3}},
      {"{}", {}, Orgs(std::vector<std::string>{})},
      {"{}", {2, 1}, Orgs(std::vector<std::string>{"acme"})},
      {"{}", {4, 2, 1}, Orgs(std::vector<std::string>{"acme", "beta"})},
      {"{}", {}, Orgs(std::vector<std::string>{"acme' OR '1'='1"})},
      {R"({"org": "acme"})", {2, 1}},
      {R"({"org": "acme", "platform": true})", {3, 5}},
      {R"({"source": "audit"})", {}},
      {R"({"source": " incus , marker "})", {3, 5, 4, 1}},
      {R"({"source": "   "})", {3, 5, 4, 2, 1}},
      {R"({"object": "web"})", {3, 2, 1}},
      {R"({"object": "web", "exact": true})", {3, 2}},
      {R"({"object": "50%_off"})", {3, 5}},
      {R"({"object": "0%o"})", {3}},
      {R"({"kind": "instance-*"})", {4, 1}},
      {R"({"actor": "al*"})", {1}},
      {R"({"actor": ""})", {5, 4, 2}},
      {R"({"since": 200, "until": 400})", {4, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(list(json::parse(c.query), c.orgs), c.ids) << c.query;
  EXPECT_EQ(list(json::object(), std::nullopt, 300, 200), (V{4, 2}));
  EXPECT_EQ(list(json::object(), std::nullopt, std::nullopt, std::nullopt, 0).size(), 1u);
}

TEST_F(HistoryList, AppendsClipSortAndStamp) {
  auto r = record("k", "acme", "a", 0);
  r.objects = {"b", "a", "b", ""};
  r.details = nullptr;
  const auto stored = log_->history_append(r);
  EXPECT_EQ(stored.objects, "a b");
  EXPECT_EQ(stored.time, kNow);
  EXPECT_EQ(stored.details, json::object());
  EXPECT_EQ(stored.id, 6);
  EXPECT_EQ(log_->history_head(), 6);
  EXPECT_EQ(cli(log_->path(), "SELECT details FROM history WHERE id = 6;").out, "{}\n");
  for (int i = 0; i < 5010; ++i) log_->history_append(record("bulk"));
  EXPECT_EQ(list(json::object(), std::nullopt, std::nullopt, std::nullopt, 100000).size(), 5000u);
}

TEST_F(HistoryList, AfterCountsOnlyVisibleRows) {
  for (int i = 0; i < 300; ++i) log_->history_append(record("other", "beta"));
  log_->history_append(record("mine", "acme"));
  const auto rows = log_->history_after(5, std::vector<std::string>{"acme"}, 200);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "mine");
  EXPECT_EQ(log_->history_after(0, std::nullopt, 3).size(), 3u);
  EXPECT_EQ(ids_of(log_->history_after(0, std::vector<std::string>{"beta"}, 2)), (std::vector<std::int64_t>{4, 6}));
  // Host-level rows are never in an org list.
  EXPECT_TRUE(log_->history_after(4, std::vector<std::string>{"acme"}, 1).front().org == "acme");
}

// ---------------------------------------------------------------- text functions

TEST(HistoryText, ParseSource) {
  using kyv_server::history::parse_source;
  using S = kyv_server::history::Source;
  using O = std::optional<std::string>;
  const struct {
    const char* url;
    S want;
  } cases[] = {
      {"/1.0/instances/web-1?project=kyv-demo", S{O("instance"), O("web-1"), O("kyv-demo")}},
      {"/1.0/instances/web-1/snapshots/snap0", S{O("instance-snapshot"), O("web-1/snap0"), {}}},
      {"/1.0/storage-pools/default/volumes/custom/data/snapshots/s1",
       S{O("storage-volume-snapshot"), O("default/data/s1"), {}}},
      {"/1.0/storage-pools/default/volumes/custom/data", S{O("storage-volume"), O("data"), {}}},
      {"/1.0/storage-pools/default", S{O("storage-pool"), O("default"), {}}},
      {"/1.0/images/aliases/deb", S{O("image-alias"), O("deb"), {}}},
      {"/1.0/images/abc", S{O("image"), O("abc"), {}}},
      {"/1.0/network-acls/a%20b?x=1&project=kyv-acme", S{O("network-acl"), O("a b"), O("kyv-acme")}},
      {"/1.0/operations/abc", S{O("operation"), O("abc"), {}}},
      {"/1.0/instances", S{O("instance"), {}, {}}},
      {"/1.0/instances?project=", S{O("instance"), {}, O("")}},
      {"", S{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_source(c.url), c.want) << c.url;
}

TEST(HistoryText, CursorsAndDecoding) {
  using kyv_server::history::parse_cursor;
  using kyv_server::history::percent_decode;
  using T = std::tuple<std::int64_t, std::uint8_t, std::int64_t>;
  EXPECT_EQ(parse_cursor("5.2.7"), T(5, 2, 7));
  EXPECT_EQ(parse_cursor("1.2.3.4"), T(1, 2, 3));
  EXPECT_EQ(parse_cursor("-5.+2.-7"), T(-5, 2, -7));
  EXPECT_EQ(parse_cursor("5.2"), std::nullopt);
  EXPECT_EQ(parse_cursor("5.256.7"), std::nullopt);
  EXPECT_EQ(parse_cursor("5.-1.7"), std::nullopt);
  EXPECT_EQ(parse_cursor("x.1.7"), std::nullopt);
  EXPECT_EQ(percent_decode("a%20b"), "a b");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz"), "%zz");
  EXPECT_EQ(percent_decode("%e2%82%ac"), "\u20ac");
  EXPECT_EQ(percent_decode("%ff"), "\ufffd");
  EXPECT_EQ(kyv_server::history::like_escape("a\\b%c_d"), "a\\\\b\\%c\\_d");
}

TEST(HistoryText, Times) {
  using kyv_server::history::fmt_ms;
  using kyv_server::history::rfc3339_ms;
  EXPECT_EQ(rfc3339_ms("2024-01-02T03:04:05Z"), 1'704'164'645'000);
  EXPECT_EQ(rfc3339_ms("2024-01-02T03:04:05.5+01:00"), 1'704'161'045'500);
  EXPECT_EQ(rfc3339_ms(" 2024-01-02T03:04:05.123456789-00:30 "), 1'704'166'445'123);
  EXPECT_EQ(rfc3339_ms("2024-01-02T03:04:05.000z"), 1'704'164'645'000);
  EXPECT_EQ(rfc3339_ms("2024-01-02T03:04:05"), std::nullopt);
  EXPECT_EQ(rfc3339_ms("2024-01-02T03:04:05.123 UTC"), std::nullopt);
  EXPECT_EQ(rfc3339_ms("2024-0x-02T03:04:05Z"), std::nullopt);
  EXPECT_EQ(fmt_ms(0), "1970-01-01 00:00:00Z");
  EXPECT_EQ(fmt_ms(-1), "1969-12-31 23:59:59Z");
  EXPECT_EQ(fmt_ms(1'714'554'187'999), "2024-05-01 09:03:07Z");
}

TEST(HistoryText, Wants) {
  HistoryQuery q;
  EXPECT_TRUE(q.wants("audit"));
  q.source = "incus,Audit";
  EXPECT_TRUE(q.wants("incus"));
  EXPECT_FALSE(q.wants("audit"));
  EXPECT_EQ(kyv_test::message_of([] { HistoryQuery::from_json(json{{"exact", nullptr}, {"orgs", 1}}); })
                .rfind("unknown field `orgs`", 0),
            0u);
  EXPECT_NE(kyv_test::message_of([] { HistoryQuery::from_json(json{{"exact", "yes"}}); }).find("invalid type"),
            std::string::npos);
  // Its flags take only true or false; its texts and numbers take null as absent.
  EXPECT_NE(kyv_test::message_of([] { HistoryQuery::from_json(json{{"exact", nullptr}}); }).find("invalid type"),
            std::string::npos);
  EXPECT_FALSE(HistoryQuery::from_json(json{{"org", nullptr}, {"limit", nullptr}}).org.has_value());
}

}  // namespace
