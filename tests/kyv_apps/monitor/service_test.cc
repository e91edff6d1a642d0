/*
 * Tests the monitor service from the outcome of a check to stored state, incidents and events.
 * record takes an outcome and may emit an event, which the fixture collects through emit_hook;
 * schedule_pass queues due checks on a bounded channel, and take_job hands them out. Times are
 * passed in as milliseconds, so most tests move through minutes without waiting. Later tests run
 * single checks through target::run, and sync automatic monitors against stacks and apps stored on
 * disk.
 */
#include "kyv_apps/monitor/service.h"

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kyv_apps/app.h"
#include "kyv_apps/app/records.h"
#include "kyv_apps/monitor/auto.h"
#include "kyv_apps/monitor/target.h"
#include "kyv_core/error.h"
#include "kyv_core/record.h"
#include "support/local_server.h"
#include "support/paths.h"

namespace {

using namespace kyv_apps::monitor;
using service::Monitors;
using target::Outcome;
namespace record = kyv_core::record;
using kyv_core::org::OrgId;

struct Emitted {
  std::string org, stack, service, kind, message;
};

// m is declared last and so destroyed first, while the directory and the list it uses still exist.
// The hook captures this, so a Fixture must stay where it was built.
struct Fixture {
  kyv_test::TempDir dir;
  std::vector<Emitted> emitted;
  std::unique_ptr<Monitors> m;

  explicit Fixture(std::optional<std::string> public_url = std::nullopt) {
    service::Options o;
    o.root = dir.path();
    o.public_url = std::move(public_url);
    m = std::make_unique<Monitors>(std::move(o));
    m->emit_hook = [this](const OrgId& org, const std::string& stack, const std::string& svc, const std::string& kind,
                          const std::string& msg) { emitted.push_back({org.str(), stack, svc, kind, msg}); };
  }
};

// The address serves as text for messages: the outcomes recorded here are built by hand or come
// from check_hook.
Monitor http_monitor(const std::string& name) {
  auto mon = Monitor::make(name, Kind::Http);
  mon.url = "http://127.0.0.1:9/health";
  return mon;
}

// A failure carries an error but no status or latency, a success the reverse; the message
// functions depend on which of them are set.
Outcome outcome(std::uint64_t at, bool ok) {
  Outcome o;
  o.at = at;
  o.ok = ok;
  o.url = "http://127.0.0.1:9/health";
  if (ok) {
    o.status = 200;
    o.latency_ms = 12;
  } else {
    o.error = "connection refused";
  }
  return o;
}

TEST(MonitorService, RecordsChecksIntoStateIncidentsAndEvents) {
  // The two trailing slashes must not show up in the link checked below.
  Fixture f("https://kyv.example//");
  auto org = OrgId::default_org();
  auto mon = f.m->create(org, http_monitor("api"));
  std::uint64_t t = 1'700'000'000'000;
  f.m->record(org, mon, outcome(t, true));  // first success: up, unannounced
  EXPECT_TRUE(f.emitted.empty());
  // One failure announces nothing; the second in a row makes the monitor down. The outage still
  // counts from the first failure, which is why down_since is t + 60000.
  f.m->record(org, mon, outcome(t + 60000, false));
  f.m->record(org, mon, outcome(t + 120000, false));
  ASSERT_EQ(f.emitted.size(), 1u);
  EXPECT_EQ(f.emitted[0].kind, "monitor.down");
  EXPECT_EQ(f.emitted[0].stack, "@monitors");
  EXPECT_EQ(f.emitted[0].service, "api");
  EXPECT_EQ(f.emitted[0].message,
            "Monitor api is DOWN: http://127.0.0.1:9/health: connection refused (2 failed checks in a row)");
  // Details are looked up by org, kind and the exact message text.
  auto det = f.m->details(org, "monitor.down", f.emitted[0].message);
  ASSERT_TRUE(det);
  EXPECT_EQ((*det)["link"], "https://kyv.example/orgs/default/uptime/api");
  EXPECT_EQ((*det)["down_since"], t + 60000);
  EXPECT_EQ((*det)["failures"], 2);
  // Recovery also takes two successes. It is dated at the second: from t + 60000 to t + 240000 is
  // 180 s, the "3m 0s" of the message.
  f.m->record(org, mon, outcome(t + 180000, true));
  f.m->record(org, mon, outcome(t + 240000, true));
  ASSERT_EQ(f.emitted.size(), 2u);
  EXPECT_EQ(f.emitted[1].kind, "monitor.up");
  EXPECT_EQ(f.emitted[1].message,
            "Monitor api is UP again after 3m 0s: http://127.0.0.1:9/health answered HTTP 200 in 12 ms");
  auto stored = f.m->stored(org, "api");
  EXPECT_EQ(stored.state.status, state::Status::Up);
  ASSERT_TRUE(stored.last);
  EXPECT_EQ(stored.last->at, t + 240000);
  auto d = f.m->db(org);
  // The database handle is shared, so its mutex is held for as long as the queries below run.
  std::lock_guard lock(d->mu);
  // All five outcomes are kept, including those that changed no state.
  EXPECT_EQ(d->db.recent("api", 10).size(), 5u);
  auto inc = d->db.incidents("api", 10, t + 300000);
  ASSERT_EQ(inc.size(), 1u);
  EXPECT_EQ(inc[0].started, t + 60000);
  EXPECT_EQ(inc[0].ended, t + 240000);  // up at the second success
}

TEST(MonitorService, RecordsNothingForPausedDeletedOrRecreatedMonitors) {
  Fixture f;
  auto org = OrgId::default_org();
  auto mon = f.m->create(org, http_monitor("api"));
  auto old = mon;
  // The name alone does not identify a monitor; created_at has to match the stored one as well.
  old.created_at -= 5;  // the job of an earlier monitor of the same name
  f.m->record(org, old, outcome(1000, false));
  f.m->set_paused(org, "api", true);
  // mon was copied before the pause and does not know of it, so record must go by the stored
  // monitor, not by the one it is handed.
  f.m->record(org, mon, outcome(2000, false));
  f.m->record(org, http_monitor("gone"), outcome(3000, false));
  auto d = f.m->db(org);
  std::lock_guard lock(d->mu);
  EXPECT_TRUE(d->db.recent("api", 10).empty());
  EXPECT_TRUE(d->db.recent("gone", 10).empty());
}

TEST(MonitorService, CertificateWarningOncePerExpiry) {
  Fixture f;
  auto org = OrgId::parse("acme");
  auto mon = f.m->create(org, http_monitor("site"));
  std::uint64_t t = 1'700'000'000'000;
  auto o = outcome(t, true);
  // Three days and 100 s ahead. The spare seconds are dropped when counting whole days, so the
  // message says 3 days.
  o.cert_expires = t / 1000 + 3 * 86400 + 100;
  f.m->record(org, mon, o);
  // A later check with the same expiry must stay silent. The first success is not announced
  // either, which leaves the warning as the one event.
  o.at += 60000;
  f.m->record(org, mon, o);
  ASSERT_EQ(f.emitted.size(), 1u);
  EXPECT_EQ(f.emitted[0].kind, "monitor.cert_expiring");
  EXPECT_EQ(f.emitted[0].stack, "acme/@monitors");
  EXPECT_EQ(f.emitted[0].message,
            "Monitor site: the TLS certificate of http://127.0.0.1:9/health expires in 3 days (2023-11-17)");
  o.cert_expires = t / 1000 + 200 * 86400;  // renewed
  o.at += 60000;
  f.m->record(org, mon, o);
  EXPECT_EQ(f.emitted.size(), 1u);
}

TEST(MonitorService, MessagesAndFiling) {
  auto mon = http_monitor("api");
  auto o = outcome(0, false);
  // Without an error text the message falls back to "failed". The counts 1 and 3 cover the
  // singular and the plural.
  o.error.reset();
  EXPECT_EQ(service::down_message(mon, o, 1, false),
            "Monitor api is DOWN: http://127.0.0.1:9/health: failed (1 failed check in a row)");
  EXPECT_EQ(service::down_message(mon, o, 3, true),
            "Monitor api is DOWN: http://127.0.0.1:9/health: failed (3 failed checks in a row); it is flapping, so "
            "further changes are held until it is stable for 30 min");
  EXPECT_EQ(service::never_up_message(mon, o, 1),
            "Monitor api never came up: http://127.0.0.1:9/health: failed (no successful check in 30 min, 1 failed "
            "check)");
  o.cert_expires.reset();
  struct {
    std::int64_t days;
    const char* text;
  } cert[] = {{1, "expires in 1 day"}, {0, "expires in 0 days"}, {-3, "has expired"}};
  // Zero days left still reads as "expires"; a negative number reads as "has expired".
  for (const auto& c : cert) {
    EXPECT_EQ(service::cert_message(mon, o, c.days),
              std::string("Monitor api: the TLS certificate of http://127.0.0.1:9/health ") + c.text);
  }
  auto up = outcome(0, true);
  up.status.reset();
  // 3725000 ms is 1 h 2 min 5 s, and the message keeps the two largest units. With the status
  // unset, the HTTP part is left out.
  EXPECT_EQ(service::up_message(mon, up, 3725000),
            "Monitor api is UP again after 1h 2m: http://127.0.0.1:9/health answered in 12 ms");
  up.latency_ms.reset();
  EXPECT_EQ(service::up_message(mon, up, 59000), "Monitor api is UP again after 59s: http://127.0.0.1:9/health answered");

  Fixture f;
  auto svc = Monitor::make("shop-web", Kind::Service);
  svc.stack = "shop";
  svc.service = "web";
  // A service monitor is filed under its own stack and service, other kinds under @monitors and
  // their name. Orgs other than the default one put their name in front.
  EXPECT_EQ(f.m->filed_under(OrgId::parse("acme"), svc), std::make_pair(std::string("acme/shop"), std::string("web")));
  EXPECT_EQ(f.m->filed_under(OrgId::default_org(), svc), std::make_pair(std::string("shop"), std::string("web")));
  EXPECT_EQ(f.m->filed_under(OrgId::parse("acme"), mon),
            std::make_pair(std::string("acme/@monitors"), std::string("api")));
  // This fixture has no public URL, so there is nothing to build a link from.
  EXPECT_FALSE(f.m->link(OrgId::default_org(), "api"));
}

TEST(MonitorService, DetailsKeepTheLast256Events) {
  Fixture f;
  auto org = OrgId::default_org();
  auto mon = http_monitor("api");
  // Emits m0 to m300. The last 256 of these 301 start at m45, so m44 is the newest one dropped.
  for (int i = 0; i < 301; ++i) {
    f.m->emit(org, mon, "monitor.down", "error", fmt::format("m{}", i), nlohmann::json{{"i", i}});
  }
  EXPECT_FALSE(f.m->details(org, "monitor.down", "m0"));
  EXPECT_FALSE(f.m->details(org, "monitor.down", "m44"));
  EXPECT_EQ((*f.m->details(org, "monitor.down", "m45"))["i"], 45);
  f.m->emit(org, mon, "monitor.down", "error", "m300", nlohmann::json{{"i", 999}});
  EXPECT_EQ((*f.m->details(org, "monitor.down", "m300"))["i"], 999);  // the newer of two alike
  // The same kind and message in another org must not match.
  EXPECT_FALSE(f.m->details(OrgId::parse("acme"), "monitor.down", "m300"));
}

TEST(MonitorService, SchedulingOffsetsSkipsAndFullChannel) {
  Fixture f;
  auto def = OrgId::default_org();
  auto acme = OrgId::parse("acme");
  std::vector<Monitor> many;
  for (int i = 0; i < 200; ++i) many.push_back(http_monitor(fmt::format("m{}", i)));
  auto broken = http_monitor("broken");
  broken.interval = 0;  // hand-edited
  auto ds = many;
  // Placed among the valid monitors, so those after it show that a broken entry is skipped without
  // ending the pass.
  ds.insert(ds.begin() + 3, broken);
  write_json(f.m->path(def, "monitors.json"), ds);
  write_json(f.m->path(acme, "monitors.json"), many);
  std::uint64_t t = 1'700'000'000'000;
  // First checks within min(interval, 60) s.
  EXPECT_TRUE(f.m->schedule_pass(t));
  EXPECT_EQ(f.m->queued_jobs(), 0u);
  for (const auto& mon : many) {
    auto s = f.m->slot(def, mon.name);
    ASSERT_TRUE(s);
    EXPECT_GE(s->due, t);
    EXPECT_LT(s->due, t + 60000);
  }
  EXPECT_FALSE(f.m->slot(def, "broken"));
  // Everything due: the channel fills at 256, the rest waits.
  EXPECT_FALSE(f.m->schedule_pass(t + 60000));
  EXPECT_EQ(f.m->queued_jobs(), service::kChannel);
  std::map<std::string, int> per_org;
  std::set<std::pair<std::string, std::string>> taken;
  while (auto job = f.m->take_job(std::chrono::milliseconds(0))) {
    // insert reports false for a pair already in the set, so a check handed out twice fails here.
    EXPECT_TRUE(taken.insert({job->org.str(), job->monitor.name}).second);
    per_org[job->org.str()]++;
  }
  // A pass while the first jobs are in flight sends the rest, never twice.
  EXPECT_TRUE(f.m->schedule_pass(t + 61000));
  while (auto job = f.m->take_job(std::chrono::milliseconds(0))) {
    EXPECT_TRUE(taken.insert({job->org.str(), job->monitor.name}).second);
    per_org[job->org.str()]++;
  }
  EXPECT_EQ(per_org["default"], 200);
  EXPECT_EQ(per_org["acme"], 200);
}

TEST(MonitorService, LaterOrgsAreReachedWhenTheChannelFills) {
  Fixture f;
  std::vector<Monitor> many;
  // Three orgs with 200 monitors each make 600 checks. One pass can queue 256, so three passes
  // have room for 768, enough to reach each org.
  for (int i = 0; i < 200; ++i) many.push_back(http_monitor(fmt::format("m{}", i)));
  for (auto name : {"a1", "a2"}) write_json(f.m->path(OrgId::parse(name), "monitors.json"), many);
  write_json(f.m->path(OrgId::default_org(), "monitors.json"), many);
  std::uint64_t t = 1'700'000'000'000;
  f.m->schedule_pass(t);
  std::set<std::string> orgs_sent;
  // Slow targets: nothing finishes, each pass only finds what is left.
  for (int pass = 0; pass < 3; ++pass) {
    f.m->schedule_pass(t + 60000 + pass * 1000);
    while (auto job = f.m->take_job(std::chrono::milliseconds(0))) orgs_sent.insert(job->org.str());
  }
  EXPECT_EQ(orgs_sent, (std::set<std::string>{"default", "a1", "a2"}));
}

TEST(MonitorService, ThreadsStopWithinTheBound) {
  Fixture f;
  auto org = OrgId::default_org();
  f.m->create(org, http_monitor("api"));
  // Set before start, because the threads started there call it.
  f.m->check_hook = [](const OrgId&, const Monitor&, std::uint64_t at) { return outcome(at, true); };
  f.m->start();
  auto began = std::chrono::steady_clock::now();
  f.m->request_stop();
  EXPECT_TRUE(f.m->join_for(std::chrono::milliseconds(5000)));
  // Tighter than the 5000 ms given to join_for, so a slow stop fails here even if the join
  // succeeds.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2500));
}

TEST(MonitorService, OperationsRefuseWhatTheyShould) {
  Fixture f;
  auto org = OrgId::default_org();
  f.m->create(org, http_monitor("api"));
  // A call that does not throw is reported as a failure. An exception of another type is not
  // caught here and fails the test as a whole.
  auto expect_msg = [](auto fn, const std::string& msg) {
    try {
      fn();
      ADD_FAILURE() << "no error, expected " << msg;
    } catch (const kyv_core::error::Error& e) {
      EXPECT_EQ(e.message(), msg);
    }
  };
  expect_msg([&] { f.m->create(org, http_monitor("api")); }, "monitor api exists");
  expect_msg([&] { f.m->update(org, "api", {{"name", "other"}}); }, "a monitor's name cannot change; create another");
  expect_msg([&] { f.m->update(org, "nope", nlohmann::json::object()); }, "monitor nope not found");
  expect_msg([&] { f.m->set_settings(org, Settings{true, {}, {"shop"}}); },
             "exclude_services: \"shop\" is not <stack>/<service>");
  auto svc = Monitor::make("svc", Kind::Service);
  svc.stack = "shop";
  svc.service = "web";
  expect_msg([&] { f.m->create(org, svc); }, "stack shop in org default not found");
  // An update changes just the fields it names, and null clears one: after the second call the
  // keyword is gone while the interval is still 120.
  auto updated = f.m->update(org, "api", {{"keyword", "ok"}, {"interval", 120}});
  EXPECT_EQ(updated.keyword, "ok");
  updated = f.m->update(org, "api", {{"keyword", nullptr}});
  EXPECT_FALSE(updated.keyword);
  EXPECT_EQ(updated.interval, 120u);
  auto removed = f.m->remove(org, "api");
  EXPECT_EQ(removed.name, "api");
  EXPECT_TRUE(f.m->list(org).empty());
}

TEST(MonitorTarget, TcpClosedPortAndOutcomeJson) {
  target::CheckContext ctx;
  ctx.allow_private = true;
  // Nothing listens on a port just found free, so the connection must fail. The outcome then has
  // an error but no latency.
  auto port = kyv_test::free_port();
  auto mon = Monitor::make("db", Kind::Tcp);
  mon.host = "127.0.0.1";
  mon.port = static_cast<std::uint16_t>(port);
  auto o = target::run(ctx, OrgId::default_org(), mon, 5);
  EXPECT_FALSE(o.ok);
  EXPECT_TRUE(o.error);
  EXPECT_FALSE(o.latency_ms);
  EXPECT_EQ(o.url, fmt::format("127.0.0.1:{}", port));

  // An unknown key is ignored on reading and not written back, and an empty hops list is left out.
  // "at" is required: without it reading throws.
  auto back = record::from_json<Outcome>(std::string(R"({"at":5,"ok":true,"via":"public","extra":1})"));
  EXPECT_TRUE(back.hops.empty());
  EXPECT_EQ(record::to_json(back), R"({"at":5,"ok":true,"via":"public"})");
  EXPECT_THROW(record::from_json<Outcome>(std::string(R"({"ok":true})")), kyv_core::error::Error);
  service::Stored fresh;
  // An unset last is written as null, not left out.
  EXPECT_NE(record::to_json(fresh).find("\"last\":null"), std::string::npos);

  // ctx has neither apps nor a controller here, so both lookups find nothing and the error says
  // what is missing.
  auto app = Monitor::make("web", Kind::App);
  app.app = "web";
  EXPECT_EQ(target::run(ctx, OrgId::default_org(), app, 1).error, "app web does not exist");
  auto svc = Monitor::make("svc", Kind::Service);
  svc.stack = "shop";
  svc.service = "api";
  EXPECT_EQ(target::run(ctx, OrgId::default_org(), svc, 1).error, "service shop/api is not deployed");
}

}  // namespace

namespace {

TEST(MonitorAutoApps, CandidatesWithoutAStatusAreNotRouted) {
  kyv_apps::app::App with, without;
  with.spec.name = "web";
  with.spec.project = "shop";
  with.spec.domains.push_back({{"host", "web.example.com"}});
  without.spec.name = "worker";
  without.spec.project = "shop";
  // With nullptr in place of a controller there is no status to read, so even the app with a
  // domain counts as not routed.
  auto c = kyv_apps::monitor::auto_::apps(nullptr, kyv_core::org::OrgId::default_org(), {with, without});
  ASSERT_EQ(c.size(), 2u);
  EXPECT_TRUE(c[0].has_domains);
  EXPECT_FALSE(c[1].has_domains);
  EXPECT_FALSE(c[0].routed);
  // Index 0 of the variant is the app target.
  EXPECT_EQ(c[1].target.v.index(), 0u);
}

}  // namespace

#include "kyv_apps/apps_fixture.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/store.h"

namespace {

// Automatic monitors over the apps service and its controller: stacks that
// have a manager of their own (the tunnel's, an app's rendered stack) give
// no service monitors, and one left from before goes at the next sync.
class MonitorAutoManaged : public kyv_apps::apps::testing::OfflineApps {
 protected:
  void SetUp() override {
    // The stacks are saved before the base SetUp runs, so whatever it opens over this directory
    // finds them there.
    auto store = kyv_core::stack::Store::open(dir.path() / "stacks");
    for (const auto& [stack, service, labelled] : std::vector<std::tuple<std::string, std::string, bool>>{
             {"kyv-tunnel", "connector", false}, {"shop-production", "web", true}, {"blog", "app", false}}) {
      auto def = kyv_core::stack::StackDef::from_json_value(
          {{"name", stack},
           {"file", {{"services", {{service, {{"image", "base"}, {"deploy", {{"replicas", 0}}}}}}}}},
           {"base_dir", "/srv"},
           {"deployed_at", 1}});
      // Each stack gets a domain, so a missing domain cannot be the reason why one gives no
      // monitor.
      kyv_core::spec::DomainSpec d;
      d.host = service + "." + stack + ".example.com";
      def.file.services[service].domains.push_back(d);
      // The label marks the stack as one rendered for an app; kyv-tunnel has no label and must be
      // left out all the same.
      if (labelled) def.file.services[service].labels["kyv.app"] = "web";
      store.save(def);
    }
    OfflineApps::SetUp();
  }
};

TEST_F(MonitorAutoManaged, StacksWithAManagerGetNoServiceMonitors) {
  const auto candidates = kyv_apps::monitor::auto_::stack_services(
      *controller, org, [&](const kyv_core::stack::StackDef& def) { return apps->managed_by(org, def.name).has_value(); });
  std::vector<std::string> stacks;
  for (const auto& c : candidates) stacks.push_back(std::get<auto_::ServiceTarget>(c.target.v).stack);
  EXPECT_EQ(stacks, std::vector<std::string>{"blog"});

  service::Options o;
  o.root = root;
  // The options hold plain pointers. The fixture owns both objects and outlives m.
  o.apps = &*apps;
  o.controller = &*controller;
  Monitors m(std::move(o));
  std::vector<Monitor> before;
  for (const auto& [stack, service] : std::vector<std::pair<std::string, std::string>>{
           {"kyv-tunnel", "connector"}, {"shop-production", "web"}, {"blog", "app"}}) {
    auto mon = Monitor::make(auto_::service_monitor_name(stack, service), Kind::Service);
    mon.stack = stack;
    mon.service = service;
    // Marks the monitors as made by an earlier sync; sync_auto may remove these but not the user's
    // own.
    mon.auto_ = true;
    before.push_back(mon);
  }
  m.save(org, before);
  m.sync_auto(org);
  std::vector<std::string> kept;
  for (const auto& mon : m.list(org)) kept.push_back(mon.name);
  EXPECT_EQ(kept, std::vector<std::string>{auto_::service_monitor_name("blog", "app")});

  // Deleting the automatic one excludes its service, once, and the next
  // sync leaves it out.
  auto removed = m.remove(org, kept.front());
  EXPECT_TRUE(removed.auto_);
  EXPECT_EQ(m.settings(org).exclude_services, std::vector<std::string>{"blog/app"});
  // Puts the deleted monitor back by hand. That the sync drops it again shows the exclusion at
  // work, and not just that nothing was there.
  m.save(org, {removed});
  m.sync_auto(org);
  EXPECT_TRUE(m.list(org).empty());
}

}  // namespace

namespace {

// App and service monitors over stacks the controller knows but no replica
// serves: each fails with the reason a user can act on.
TEST_F(MonitorAutoManaged, AppAndServiceTargetsWithoutAReplica) {
  using kyv_apps::apps::testing::store_app;
  // web belongs to the stack shop-production saved in SetUp, which runs zero replicas, whereas
  // cron has no stack. That is the difference between "no replica in rotation" and "not deployed".
  store_app(root, org, {{"name", "web"}, {"project", "shop"}, {"port", 8080}, {"source", {{"image", "docker:nginx"}}}});
  store_app(root, org, {{"name", "cron"}, {"project", "shop"}, {"source", {{"image", "docker:nginx"}}}});
  target::CheckContext ctx;
  ctx.apps = &*apps;
  ctx.controller = &*controller;
  ctx.allow_private = true;
  struct Case {
    const char* app;
    const char* stack;
    const char* service;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"web", nullptr, nullptr, "app web has no replica in rotation"},
      {"cron", nullptr, nullptr, "app cron is not deployed"},
      {"gone", nullptr, nullptr, "app gone does not exist"},
      {nullptr, "blog", "app", "service blog/app has no replica in rotation"},
      {nullptr, "blog", "db", "service blog/db is not deployed"},
      {nullptr, "ghost", "x", "service ghost/x is not deployed"},
  };
  for (const auto& c : cases) {
    // A null app selects the service kind. The null checks below matter because a string must not
    // be built from a null pointer.
    auto m = Monitor::make("m", c.app ? Kind::App : Kind::Service);
    if (c.app) m.app = c.app;
    if (c.stack) m.stack = c.stack;
    if (c.service) m.service = c.service;
    auto o = target::run(ctx, org, m, 7);
    EXPECT_FALSE(o.ok) << c.error;
    EXPECT_EQ(o.error.value_or(""), c.error);
    // The time passed in is kept even when the check ends before any connection is made.
    EXPECT_EQ(o.at, 7u);
  }
}

}  // namespace
