// Secret changes reaching a deployed stack: versions polled and checked,
// rotate commands in a replica, the reports per service, the secrets
// thread and the hooks of the secret tools.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kyv_core/stack/controller/secrets_poll.h"
#include "secrets_fixture.h"
#include "support/errors.h"

namespace kyv_core::stack::controller {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::SecretsController;
using testing::stack_of;
using OnChange = spec::secret::OnChange;

TEST(ControllerSecretsPeriod, FollowsTheIntervalWithinOneToTenSeconds) {
  struct Case {
    clock::Duration interval;
    clock::Duration period;
  };
  for (const auto& c : std::vector<Case>{{500ms, 1s}, {5s, 5s}, {30s, 10s}, {1s, 1s}, {10s, 10s}, {1500ms, 1500ms}}) {
    EXPECT_EQ(secrets_period(c.interval), c.period) << c.interval.count();
  }
}

TEST(ControllerSecretsRotate, SummaryOfTheOutput) {
  struct Case {
    std::string out, err, value, want;
  };
  const std::vector<Case> cases = {
      {"", "a\nb\nc\n", "pw", "c | b | a"},
      {"only out\n", "  \n", "pw", "only out"},
      {"", "", "pw", "no output"},
      {"", "1\n2\n3\n4\n5\n6\n7", "pw", "7 | 6 | 5 | 4 | 3"},
      // The value, and each line of a value of several lines, never shows.
      {"", "got s3cret!\nerr s3cret!", "s3cret!", "err [redacted] | got [redacted]"},
      {"", "first: one\nsecond: two\nboth: one\ntwo", "one\ntwo\n", "[redacted] | both: [redacted] | second: [redacted] | first: [redacted]"},
      {"", "re-red-red", "red", "re-[redacted]-[redacted]"},
      {"[redacted]? pw", "", "pw", "[redacted]? [redacted]"},
      {"", "x redacted y", "redacted", "x [redacted] y"},
  };
  for (const auto& c : cases) EXPECT_EQ(rotate_summary(c.out, c.err, c.value), c.want) << c.err;
}

class ControllerSecrets : public SecretsController {
 protected:
  // One service per policy, none of them with a replica.
  StackDef policies(std::uint64_t version) {
    json services = json::object();
    json declarations = json::object();
    std::map<std::string, std::pair<std::string, std::uint64_t>> bindings;
    for (const char* p : {"none", "restart", "roll"}) {
      services[std::string("svc-") + p] = {{"image", "base"},
                                           {"secrets", json::array({std::string("k-") + p})},
                                           {"deploy", {{"replicas", 0}}}};
      declarations[std::string("k-") + p] = {{"driver", "vault"}, {"name", std::string("e-") + p}, {"on_change", p}};
      bindings[std::string("k-") + p] = {std::string("e-") + p, version};
    }
    return bound(services, declarations, bindings);
  }
  std::optional<Event> report_of(const std::string& service) {
    std::optional<Event> last;
    for (const auto& e : kind_events("secret.rotated")) {
      if (e.service == service) last = e;
    }
    return last;
  }
};

TEST_F(ControllerSecrets, ReportsPerServiceForEachPolicyAndBothDirections) {
  struct Case {
    std::uint64_t from, to;
  };
  for (const auto& v : std::vector<Case>{{3, 4}, {4, 3}}) {
    for (const char* p : {"none", "restart", "roll"}) vault->set("default", std::string("e-") + p, "x", v.from);
    c->deploy(policies(v.from));
    for (const char* p : {"none", "restart", "roll"}) vault->set("default", std::string("e-") + p, "y", v.to);
    auto before = c->get_def("web");
    auto cycles = c->check_bindings("web", {"k-none", "k-restart", "k-roll", "k-missing"}, false, std::nullopt);
    ASSERT_EQ(cycles.size(), 3u);
    const std::map<std::string, OnChange> action = {
        {"svc-none", OnChange::None}, {"svc-restart", OnChange::Restart}, {"svc-roll", OnChange::Roll}};
    for (const auto& cy : cycles) {
      EXPECT_EQ(cy.stack, "web");
      EXPECT_EQ(cy.action, action.at(cy.service)) << cy.service;
      EXPECT_EQ(cy.from, v.from);
      EXPECT_EQ(cy.to, v.to);
      EXPECT_FALSE(cy.error);
    }
    auto item = [&](const char* p) { return fmt::format("e-{} v{} -> v{}", p, v.from, v.to); };
    const std::map<std::string, std::pair<std::string, std::string>> want = {
        {"svc-restart", {"info", fmt::format("new secret version ({}): restarting its replicas in place", item("restart"))}},
        {"svc-roll", {"info", fmt::format("new secret version ({}): rolling its replicas", item("roll"))}},
        {"svc-none",
         {"warn", fmt::format("new secret version ({}): not cycled (on_change: none): files have the new value, the "
                              "apps keep v{} until they next start",
                              item("none"), v.from)}},
    };
    for (const auto& [service, lm] : want) {
      auto e = report_of(service);
      ASSERT_TRUE(e) << service;
      EXPECT_EQ(e->level, lm.first);
      EXPECT_EQ(e->message, lm.second);
      EXPECT_EQ(e->stack, "web");
      EXPECT_FALSE(e->instance);
    }
    // Saved and handed to the workers.
    auto after = c->get_def("web");
    EXPECT_NE(after, before);
    for (const char* p : {"none", "restart", "roll"}) {
      EXPECT_EQ(after->secrets.at(std::string("k-") + p).version, v.to);
      EXPECT_EQ(Store::open(dir.path()).load_all().at(0).secrets.at(std::string("k-") + p).version, v.to);
    }
    // Nothing changed since: nothing to report, nothing saved.
    auto reports = kind_events("secret.rotated").size();
    EXPECT_TRUE(c->check_bindings("web", {"k-none", "k-restart", "k-roll"}, false, std::nullopt).empty());
    EXPECT_EQ(kind_events("secret.rotated").size(), reports);
    EXPECT_EQ(c->get_def("web"), after);
  }
}

TEST_F(ControllerSecrets, OneServiceWithTwoChangesGetsOneReportWithTheStrongestAction) {
  vault->set("default", "a", "x", 1);
  vault->set("default", "b", "x", 7);
  c->deploy(bound({{"app", {{"image", "base"}, {"secrets", json::array({"ka", "kb"})}, {"deploy", {{"replicas", 0}}}}}},
                  {{"ka", {{"driver", "vault"}, {"name", "a"}, {"on_change", "none"}}},
                   {"kb", {{"driver", "vault"}, {"name", "b"}, {"on_change", "roll"}}}},
                  {{"ka", {"a", 1}}, {"kb", {"b", 7}}}));
  vault->set("default", "a", "y", 2);
  vault->set("default", "b", "y", 8);
  EXPECT_EQ(c->secret_changed(org::OrgId::default_org(), "a").size(), 1u);
  EXPECT_EQ(c->secret_changed(org::OrgId::default_org(), "b").size(), 1u);
  vault->set("default", "a", "z", 3);
  vault->set("default", "b", "z", 9);
  EXPECT_EQ(c->check_bindings("web", {"ka", "kb"}, false, std::nullopt).size(), 2u);
  auto reports = kind_events("secret.rotated");
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports.back().message, "new secret version (a v2 -> v3, b v8 -> v9): rolling its replicas");
}

TEST_F(ControllerSecrets, AnUnreadableVersionWarnsUnlessQuietAndAnUnknownStackIsNothing) {
  vault->set("default", "a", "x", 1);
  c->deploy(bound({{"app", {{"image", "base"}, {"secrets", json::array({"ka"})}, {"deploy", {{"replicas", 0}}}}}},
                  {{"ka", {{"driver", "vault"}, {"name", "gone"}}}}, {{"ka", {"gone", 1}}}));
  auto warnings = [&] {
    std::vector<Event> out;
    for (const auto& e : all_events()) {
      if (e.message.starts_with("secret gone: cannot check its version: ")) out.push_back(e);
    }
    return out;
  };
  EXPECT_TRUE(c->check_bindings("web", {"ka"}, true, std::nullopt).empty());
  EXPECT_TRUE(warnings().empty());
  EXPECT_TRUE(c->check_bindings("web", {"ka"}, false, std::nullopt).empty());
  auto events = warnings();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.back().level, "warn");
  EXPECT_EQ(events.back().message, "secret gone: cannot check its version: gone in vault not found");
  EXPECT_EQ(events.back().service, "");
  // A poll result's error is taken as it is.
  PollResult polled;
  polled[secrets::PollItem{org::OrgId::default_org(), "vault", "gone"}] = std::string("vault is sealed");
  c->check_bindings("web", {"ka"}, false, polled);
  EXPECT_EQ(warnings().back().message, "secret gone: cannot check its version: vault is sealed");

  auto n = all_events().size();
  EXPECT_TRUE(c->check_bindings("nope", {"ka"}, false, std::nullopt).empty());
  EXPECT_EQ(all_events().size(), n);

  // The per-stack check locks go with their stacks; none is made for a stranger.
  auto locks = [&] {
    std::lock_guard lock(c->inner()->checks_mu);
    std::vector<std::string> names;
    for (const auto& [name, _] : c->inner()->checks) names.push_back(name);
    return names;
  };
  EXPECT_EQ(locks(), std::vector<std::string>{"web"});
  c->remove("web", false, std::chrono::seconds(60));
  EXPECT_TRUE(locks().empty());
}

TEST_F(ControllerSecrets, RefreshingANameTwoStacksBindRefreshesItOnce) {
  vault->set("default", "api", "x", 5);
  auto svc = json{{"app", {{"image", "base"}, {"secrets", json::array({"k"})}, {"deploy", {{"replicas", 0}}}}}};
  auto decl = json{{"k", {{"driver", "vault"}, {"name", "api"}, {"refresh", "15m"}, {"on_change", "restart"}}}};
  c->deploy(bound(svc, decl, {{"k", {"api", 5}}}, "one"));
  c->deploy(bound(svc, decl, {{"k", {"api", 5}}}, "two"));
  auto [refreshed, cycles] = c->refresh_secret(org::OrgId::default_org(), "api");
  EXPECT_EQ(vault->refreshes(), 1);
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0], std::make_pair(std::string("vault"), std::uint64_t{6}));
  ASSERT_EQ(cycles.size(), 2u);
  EXPECT_EQ(cycles[0].stack, "one");
  EXPECT_EQ(cycles[1].stack, "two");
  EXPECT_EQ(c->get_def("one")->secrets.at("k").version, 6u);
  EXPECT_EQ(c->get_def("two")->secrets.at("k").version, 6u);
  {
    std::lock_guard lock(c->inner()->schedule_mu);
    EXPECT_EQ(c->inner()->schedule.size(), 2u);
  }
  // A name nobody binds refreshes nothing.
  auto none = c->refresh_secret(org::OrgId::default_org(), "other");
  EXPECT_TRUE(none.first.empty() && none.second.empty());
  EXPECT_EQ(vault->refreshes(), 1);
  // An error ends the call before any stack is checked.
  vault->fail_refresh("vault is sealed");
  EXPECT_EQ(kyv_test::message_of([&] { c->refresh_secret(org::OrgId::default_org(), "api"); }), "vault is sealed");
  EXPECT_EQ(vault->refreshes(), 2);
}

TEST_F(ControllerSecrets, TheSecretsThreadTakesUpANewVersionOnItsSchedule) {
  vault->set("default", "api", "x", 1);
  c->deploy(bound({{"app", {{"image", "base"}, {"secrets", json::array({"k"})}, {"deploy", {{"replicas", 0}}}}}},
                  {{"k", {{"driver", "vault"}, {"name", "api"}, {"refresh", "1s"}, {"on_change", "restart"}}}},
                  {{"k", {"api", 1}}}));
  vault->set("default", "api", "y", 2);
  auto e = wait_event("new secret version (api v1 -> v2)", 60s);
  EXPECT_EQ(e.kind, "secret.rotated");
  EXPECT_EQ(c->get_def("web")->secrets.at("k").version, 2u);
}

TEST_F(ControllerSecrets, ALocalBindingIsNotRotatedDuringTheCheck) {
  store->put("default", "web_db", "one");
  c->deploy(StackDef::from_json_value(
      {{"name", "web"},
       {"file",
        {{"services", {{"app", {{"image", "base"}, {"secrets", json::array({"db"})}, {"deploy", {{"replicas", 0}}}}}}},
         {"secrets", {{"db", {{"external", true}, {"name", "web_db"}, {"rotate", json::array({"false"})}}}}}}},
       {"base_dir", "/srv"},
       {"deployed_at", 1},
       {"secrets", {{"db", {{"name", "web_db"}, {"driver", "local"}, {"version", 1}}}}}}));
  store->put("default", "web_db", "two");
  auto cycles = c->secret_changed(org::OrgId::default_org(), "web_db");
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_FALSE(cycles[0].error);
  EXPECT_EQ(c->get_def("web")->secrets.at("db").version, 2u);
}

TEST_F(ControllerSecrets, AFailedSaveTakesNothingUp) {
  vault->set("default", "api", "x", 1);
  c->deploy(bound({{"app", {{"image", "base"}, {"secrets", json::array({"k"})}, {"deploy", {{"replicas", 0}}}}}},
                  {{"k", {{"driver", "vault"}, {"name", "api"}}}}, {{"k", {"api", 1}}}));
  auto before = c->get_def("web");
  // The temporary file cannot be written.
  std::filesystem::create_directories(Store::open(dir.path()).path(org::OrgId::default_org(), "web").string() +
                                      ".tmp/x");
  vault->set("default", "api", "y", 2);
  EXPECT_TRUE(c->secret_changed(org::OrgId::default_org(), "api").empty());
  EXPECT_EQ(c->get_def("web"), before);
  auto e = wait_event("cannot save new secret versions: ");
  EXPECT_EQ(e.level, "error");
  EXPECT_EQ(e.service, "");
  EXPECT_TRUE(kind_events("secret.rotated").empty());
}

TEST_F(ControllerSecrets, RotateBeforeSetNeedsARunningReplica) {
  vault->set("default", "api", "x", 1);
  c->deploy(bound({{"app", {{"image", "base"}, {"secrets", json::array({"k"})}, {"deploy", {{"replicas", 0}}}}}},
                  {{"k", {{"driver", "vault"}, {"name", "api"}, {"rotate", json::array({"true"})}}}},
                  {{"k", {"api", 1}}}));
  EXPECT_EQ(kyv_test::message_of([&] { c->rotate_before_set(org::OrgId::default_org(), "api", "new"); }),
            "secret api not changed: stack web: rotate: no running replica of app to run it in");
  EXPECT_TRUE(c->rotate_before_set(org::OrgId::default_org(), "other", "new").empty());
  EXPECT_TRUE(c->rotate_before_set(org::OrgId::parse("acme"), "api", "new").empty());
}

// Rotate commands run in a replica of the simulator.
class ControllerRotate : public SecretsController {
 protected:
  StackDef rotating(const json& rotate, const std::string& name = "web", const std::string& org = "default") {
    return bound({{"app", {{"image", "base"}, {"secrets", json::array({"k"})}}}},
                 {{"k", {{"driver", "vault"}, {"name", "api"}, {"rotate", rotate}, {"on_change", "restart"}}}},
                 {{"k", {"api", 1}}}, name, org);
  }
  void deployed(const json& rotate) {
    vault->set("default", "api", "old", 1);
    c->deploy(rotating(rotate));
    wait_state("web", "app", "converged", 1);
  }
};

TEST_F(ControllerRotate, AFailingRotateKeepsTheOldVersionAndSaysWhy) {
  deployed(json::array({"sh", "-c", "echo a >&2; echo b >&2; echo c >&2; exit 3"}));
  auto name = replicas().at(0).name;
  vault->set("default", "api", "new", 2);
  auto before = c->get_def("web");
  auto cycles = c->secret_changed(org::OrgId::default_org(), "api");
  ASSERT_EQ(cycles.size(), 1u);
  ASSERT_TRUE(cycles[0].error);
  const std::string why = fmt::format("rotate in {} exited with 3: c | b | a", name);
  EXPECT_EQ(*cycles[0].error, why);
  // Not taken up: not saved, not applied.
  EXPECT_EQ(c->get_def("web"), before);
  EXPECT_EQ(Store::open(dir.path()).load_all().at(0).secrets.at("k").version, 1u);
  auto report = kind_events("secret.rotated").back();
  EXPECT_EQ(report.level, "error");
  EXPECT_EQ(report.message,
            "new secret version (api v1 -> v2) not taken up: " + why + "; the service keeps the version it has");
}

TEST_F(ControllerRotate, ARotateEchoingItsInputNeverShowsTheValue) {
  deployed(json::array({"sh", "-c", "v=$(cat); echo \"out $v\"; echo \"err $v\" >&2; exit 1"}));
  const std::string value = "hunter2-secret\nsecond-line";
  vault->set("default", "api", value, 2);
  ::testing::internal::CaptureStderr();
  auto cycles = c->secret_changed(org::OrgId::default_org(), "api");
  auto printed = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(cycles.size(), 1u);
  ASSERT_TRUE(cycles[0].error);
  EXPECT_NE(cycles[0].error->find("[redacted]"), std::string::npos) << *cycles[0].error;
  for (const std::string part : {"hunter2-secret", "second-line"}) {
    EXPECT_EQ(cycles[0].error->find(part), std::string::npos) << *cycles[0].error;
    EXPECT_EQ(printed.find(part), std::string::npos) << printed;
    for (const auto& e : all_events()) EXPECT_EQ(e.message.find(part), std::string::npos) << e.message;
  }
  EXPECT_NE(printed.find("[redacted]"), std::string::npos) << printed;
}

TEST_F(ControllerRotate, ASucceedingRotateIsReportedAndTakenUp) {
  deployed(json::array({"sh", "-c", "cat > /tmp/rotated"}));
  auto name = replicas().at(0).name;
  vault->set("default", "api", "brand-new", 2);
  auto cycles = c->secret_changed(org::OrgId::default_org(), "api");
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_FALSE(cycles[0].error);
  EXPECT_EQ(c->get_def("web")->secrets.at("k").version, 2u);
  std::ifstream in(sim.rootfs(name, "kyv-default") / "tmp" / "rotated");
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "brand-new");
  auto took = index_of(fmt::format("secret k: the new value took effect in {} (rotate)", name));
  ASSERT_GE(took, 0);
  EXPECT_EQ(all_events().at(static_cast<std::size_t>(took)).kind, "secret.rotated");
  // Before a value is set the same command runs with that value.
  auto applied = c->rotate_before_set(org::OrgId::default_org(), "api", "next-one");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].instance, name);
}

TEST_F(ControllerRotate, ADeployDuringTheCheckKeepsTheBindingItMade) {
  const json hang = json::array({"sh", "-c", "touch /tmp/started; while [ ! -e /tmp/release ]; do sleep 0.05; done"});
  deployed(hang);
  auto root = sim.rootfs(replicas().at(0).name, "kyv-default");
  vault->set("default", "api", "new", 2);
  std::vector<secrets::Cycle> cycles;
  std::thread check([&] { cycles = c->secret_changed(org::OrgId::default_org(), "api"); });
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(root / "tmp" / "started") && std::chrono::steady_clock::now() < until) {
    c->wait_events(c->events(0, 0).first, 1, 50ms);
  }
  ASSERT_TRUE(std::filesystem::exists(root / "tmp" / "started"));
  // The stack is deployed again meanwhile, bound anew.
  vault->set("default", "api", "newest", 7);
  auto again = rotating(hang);
  again.secrets.at("k").version = 7;
  c->deploy(again);
  std::ofstream(root / "tmp" / "release") << "";
  check.join();
  EXPECT_TRUE(cycles.empty());
  EXPECT_EQ(c->get_def("web")->secrets.at("k").version, 7u);
  EXPECT_EQ(Store::open(dir.path()).load_all().at(0).secrets.at("k").version, 7u);
}

TEST_F(ControllerRotate, AHangingRotateInOneOrgDoesNotHoldUpADeployInAnother) {
  deployed(json::array({"sh", "-c", "touch /tmp/started; while [ ! -e /tmp/release ]; do sleep 0.05; done"}));
  auto name = replicas().at(0).name;
  auto root = sim.rootfs(name, "kyv-default");
  vault->set("default", "api", "new", 2);
  std::vector<secrets::Cycle> cycles;
  std::thread check([&] { cycles = c->secret_changed(org::OrgId::default_org(), "api"); });
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(root / "tmp" / "started") && std::chrono::steady_clock::now() < until) {
    c->wait_events(c->events(0, 0).first, 1, 50ms);
  }
  ASSERT_TRUE(std::filesystem::exists(root / "tmp" / "started"));
  // The rotate is running: another org's stack deploys all the same.
  sim.create_project("kyv-acme");
  auto other = stack_of({{"svc", {{"image", "base"}, {"deploy", {{"replicas", 0}}}}}}, "shop");
  other.org = org::OrgId::parse("acme");
  auto changes = c->deploy(other);
  EXPECT_FALSE(changes.empty());
  EXPECT_TRUE(c->get_def("acme/shop"));
  EXPECT_FALSE(std::filesystem::exists(root / "tmp" / "release"));
  std::ofstream(root / "tmp" / "release") << "";
  check.join();
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_FALSE(cycles[0].error);
  EXPECT_EQ(c->get_def("web")->secrets.at("k").version, 2u);
}

}  // namespace
}  // namespace kyv_core::stack::controller

namespace kyv_core::stack::controller {
namespace {

std::size_t secrets_threads() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    n += name == "kyv-secrets";
  }
  return n;
}

class ControllerSecretsStart : public testing::SecretsController {};

TEST_F(ControllerSecretsStart, VersionsChangedWhileDownAreTakenUpAtStart) {
  kyv_test::TempDir state;
  auto stored = bound({{"app", {{"image", "base"}, {"secrets", json::array({"k"})}, {"deploy", {{"replicas", 0}}}}}},
                      {{"k", {{"driver", "vault"}, {"name", "api"}, {"on_change", "restart"}}}}, {{"k", {"api", 1}}});
  Store::open(state.path()).save(stored);
  vault->set("default", "api", "newer", 4);
  auto threads = secrets_threads();
  std::optional<Controller> again =
      Controller::start_with(client, Store::open(state.path()), 200ms, store, nullptr);
  EXPECT_EQ(again->get_def("web")->secrets.at("k").version, 4u);
  EXPECT_EQ(Store::open(state.path()).load_all().at(0).secrets.at("k").version, 4u);
  bool reported = false;
  for (const auto& e : again->events(0, 100).second) {
    reported = reported || e.message == "new secret version (api v1 -> v4): restarting its replicas in place";
  }
  EXPECT_TRUE(reported);
  EXPECT_EQ(secrets_threads(), threads + 1);
  // Dropping the last handle ends its secrets thread too.
  auto inner = again->inner();
  again.reset();
  {
    // Its workers hold the state until they see the stop.
    std::lock_guard lock(inner->workers_mu);
    for (auto& [_, w] : inner->workers) {
      w->stop.store(true);
      std::lock_guard wl(w->mu);
      w->cv.notify_all();
    }
  }
  std::weak_ptr<Inner> weak = inner;
  inner.reset();
  auto until = std::chrono::steady_clock::now() + 60s;
  while ((!weak.expired() || secrets_threads() > threads) && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(secrets_threads(), threads);
}

}  // namespace
}  // namespace kyv_core::stack::controller
