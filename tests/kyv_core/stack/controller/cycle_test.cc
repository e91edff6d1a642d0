// New secret versions taken up in place by running replicas: files
// delivered without a restart, or replicas restarted batch by batch.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "kyv_core/exec.h"
#include "secrets_fixture.h"

namespace kyv_core::stack::controller {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::SecretsController;

class ControllerCycle : public SecretsController {
 protected:
  void deploy(const std::string& on_change, std::uint32_t replicas, const json& service_extra = json::object(),
              const json& update = json::object()) {
    json svc = {{"image", "base"},
                {"command", json::array({"sleep", "infinity"})},
                {"secrets", json::array({"k"})},
                {"deploy", {{"replicas", replicas}, {"update_config", update}}}};
    if (service_extra.contains("healthcheck")) svc["deploy"]["restart_policy"] = {{"condition", "none"}};
    svc.update(service_extra);
    vault->set("default", "api", "good", 1);
    c->deploy(bound({{"app", svc}}, {{"k", {{"driver", "vault"}, {"name", "api"}, {"on_change", on_change}}}},
                    {{"k", {"api", 1}}}));
    wait_until("web", "app", [&](const ServiceStatus& s) {
      return s.state == "converged" && s.healthy == replicas && s.instances.size() == replicas;
    });
  }
  // The new value arrives and the stack takes the version up.
  void bump(const std::string& value, std::uint64_t version) {
    vault->set("default", "api", value, version);
    ASSERT_FALSE(c->secret_changed(org::OrgId::default_org(), "api").empty());
  }
  std::string in_guest(const std::string& name, const std::string& script) {
    kyv_core::exec::Request base;
    auto out = kyv_core::exec::run_captured(org_client, name, {"sh", "-c", script}, base,
                                            kyv_core::exec::ExecStdin::null(), std::chrono::seconds(60));
    return out.stdout;
  }
  json label(const std::string& name) {
    auto config = sim.get("/1.0/instances/" + name + "?project=kyv-default")["config"];
    return json::parse(config.value("user.kyv.secrets", std::string("null")));
  }
  std::size_t labels_written(const std::string& name) {
    return sim.requests("PATCH", "/1.0/instances/" + name).size();
  }
  // Waits until the worker listed its replicas `n` more times: each pass
  // lists them once.
  void passes(std::size_t n) {
    auto listings = [&] { return sim.requests("GET", "/1.0/instances?recursion=2&filter=").size(); };
    auto want = listings() + n;
    auto until = std::chrono::steady_clock::now() + 60s;
    while (listings() < want && std::chrono::steady_clock::now() < until) {
      c->wait_events(c->events(0, 0).first, 1, 100ms);
    }
    ASSERT_GE(listings(), want);
  }
  std::size_t count(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& e : all_events()) n += e.message.find(prefix) != std::string::npos;
    return n;
  }
};

TEST_F(ControllerCycle, NoneDeliversTheFilesOnceAndKeepsTheLabel) {
  deploy("none", 1);
  auto name = replicas().at(0).name;
  EXPECT_EQ(in_guest(name, "cat /run/secrets/k"), "good");
  auto created = creations();
  bump("better", 2);
  wait_event(name + ": delivered new secret files (k v1 -> v2); its app keeps the old value until it next starts "
                    "(on_change: none)");
  EXPECT_EQ(in_guest(name, "cat /run/secrets/k"), "better");
  passes(3);
  EXPECT_EQ(count(": delivered new secret files"), 1u);
  EXPECT_EQ(count("restarting in place"), 0u);
  EXPECT_EQ(creations(), created);
  // The app still runs the old value, and the label says so.
  EXPECT_EQ(label(name), (json{{"k", 1}}));

  // A healing restart starts the app with the new value: the label
  // follows, and a later restart with a matching label writes nothing.
  auto restart = [&] {
    auto r = sim.request("PUT", "/1.0/instances/" + name + "/state?project=kyv-default",
                         R"({"action":"stop","force":true})");
    sim.wait(r.json()["operation"]);
  };
  restart();
  auto until = std::chrono::steady_clock::now() + 120s;
  while (label(name) != json{{"k", 2}} && std::chrono::steady_clock::now() < until) {
    c->wait_events(c->events(0, 0).first, 1, 100ms);
  }
  EXPECT_EQ(label(name), (json{{"k", 2}}));
  auto written = labels_written(name);
  auto started = count(name + " is Stopped; starting it");
  restart();
  until = std::chrono::steady_clock::now() + 120s;
  while (count(name + " is Stopped; starting it") == started && std::chrono::steady_clock::now() < until) {
    c->wait_events(c->events(0, 0).first, 1, 100ms);
  }
  wait_until("web", "app", [](const ServiceStatus& s) { return s.state == "converged" && s.healthy == 1; });
  passes(2);
  EXPECT_EQ(labels_written(name), written);
}

// A restart whose set-up fails once is still a restart when the retry
// succeeds: the label follows the versions the app started with.
TEST_F(ControllerCycle, ARestartWhoseSetUpFailedOnceIsStillLabelled) {
  deploy("none", 1);
  auto name = replicas().at(0).name;
  bump("better", 2);
  wait_event(name + ": delivered new secret files (k v1 -> v2)");
  sim.add_fault({{"kind", "error"},
                 {"method", "POST"},
                 {"path", "/1.0/instances/" + name + "/files"},
                 {"times", 1},
                 {"status", 500},
                 {"message", "disk full"}});
  auto r = sim.request("PUT", "/1.0/instances/" + name + "/state?project=kyv-default", R"({"action":"restart"})");
  sim.wait(r.json()["operation"]);
  wait_event("set up " + name + " failed: ");
  auto until = std::chrono::steady_clock::now() + 120s;
  while (label(name) != json{{"k", 2}} && std::chrono::steady_clock::now() < until) {
    c->wait_events(c->events(0, 0).first, 1, 100ms);
  }
  EXPECT_EQ(label(name), (json{{"k", 2}}));
}

TEST_F(ControllerCycle, RestartGoesReplicaByReplicaWithTheDelayBetween) {
  deploy("restart", 2, json::object(), {{"delay", "1s"}, {"monitor", "0s"}});
  auto before = replicas();
  ASSERT_EQ(before.size(), 2u);
  auto created = creations();
  bump("better", 2);
  wait_event("restarted 2 replica(s) in place for new secret versions in ");
  std::vector<std::uint64_t> at;
  for (const auto& r : before) {
    for (const auto& e : all_events()) {
      if (e.message == r.name + ": restarting in place for new secret versions") {
        EXPECT_EQ(e.instance, r.name);
        at.push_back(e.at);
      }
    }
    EXPECT_EQ(label(r.name), (json{{"k", 2}})) << r.name;
    EXPECT_EQ(in_guest(r.name, "cat /run/secrets/k"), "better");
  }
  ASSERT_EQ(at.size(), 2u);
  EXPECT_GE(at[1] - at[0], 1000u) << "the batches follow each other after the delay";
  // In place: the same replicas, no new one.
  EXPECT_EQ(creations(), created);
  auto st = wait_until("web", "app", [](const ServiceStatus& s) { return s.state == "converged" && s.healthy == 2; });
  EXPECT_FALSE(st.message);
  passes(2);
  EXPECT_EQ(count("restarting in place for new secret versions"), 2u);
}

TEST_F(ControllerCycle, AFailedRestartStopsTheCycleAndIsNotRetried) {
  json check = {{"healthcheck",
                 {{"test", json::array({"CMD-SHELL", "test -e /ok || ! grep -q bad /run/secrets/k"})},
                  {"interval", "1s"},
                  {"start_interval", "200ms"},
                  {"start_period", "0s"},
                  {"retries", 1}}}};
  // Healing leaves an unhealthy replica as it is, so the restart's own
  // serving wait sees it fail.
  deploy("restart", 3, check, {{"monitor", "1s"}});
  auto rs = replicas();
  ASSERT_EQ(rs.size(), 3u);
  // The second replica cannot serve with the new value; the others can.
  for (std::size_t i : {0u, 2u}) std::ofstream(sim.rootfs(rs[i].name, "kyv-default") / "ok") << "";
  bump("bad", 2);
  const std::string failed = fmt::format(
      "{}: restart for new secret versions failed: ", rs[1].name);
  auto e = wait_event(failed);
  EXPECT_EQ(e.level, "error");
  EXPECT_EQ(e.instance, rs[1].name);
  EXPECT_TRUE(e.message.ends_with("; the other replicas keep the old value until the next version or deploy"))
      << e.message;
  EXPECT_EQ(count(rs[0].name + ": restarting in place"), 1u);
  EXPECT_EQ(count(rs[1].name + ": restarting in place"), 1u);
  EXPECT_EQ(count(rs[2].name + ": restarting in place"), 0u);
  EXPECT_EQ(label(rs[0].name), (json{{"k", 2}}));
  EXPECT_EQ(label(rs[2].name), (json{{"k", 1}}));
  EXPECT_EQ(in_guest(rs[2].name, "cat /run/secrets/k"), "good");
  // Later passes leave the others alone until a newer version comes; once
  // the replica serves again the service shows what failed.
  std::ofstream(sim.rootfs(rs[1].name, "kyv-default") / "ok") << "";
  wait_until("web", "app", [&](const ServiceStatus& s) {
    return s.state == "converged" && s.message && s.message->starts_with(failed);
  });
  passes(3);
  EXPECT_EQ(count(rs[2].name + ": restarting in place"), 0u);
  EXPECT_EQ(count("restart for new secret versions failed"), 1u);
  bump("bad again", 3);
  wait_event(rs[2].name + ": restarting in place for new secret versions");
}

TEST_F(ControllerCycle, AnAppContainerIsStoppedAndStartedAUnitIsRestartedInItsGuest) {
  struct Case {
    std::string what;
    json service;
    bool app_container;
  };
  const std::vector<Case> cases = {
      {"app container",
       {{"image", "docker:nginx"},
        {"command", nullptr},
        {"environment", {{"TOKEN", {{"secret", "k"}, {"on_change", "restart"}}}}}},
       true},
      {"supervised unit", json::object(), false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    json svc = cs.service;
    if (svc.contains("command") && svc["command"].is_null()) {
      svc.erase("command");
      vault->set("default", "api", "good", 1);
      json full = {{"image", "base"}, {"secrets", json::array({"k"})}, {"deploy", {{"replicas", 1}}}};
      full.update(svc);
      c->deploy(bound({{"app", full}}, {{"k", {{"driver", "vault"}, {"name", "api"}, {"on_change", "restart"}}}},
                      {{"k", {"api", 1}}}));
      wait_until("web", "app", [](const ServiceStatus& s) { return s.state == "converged" && s.healthy == 1; });
    } else {
      deploy("restart", 1, svc);
    }
    auto name = replicas().at(0).name;
    sim.clear_log();
    auto done = count("restarted 1 replica(s) in place for new secret versions in ");
    bump("better", 2);
    auto until = std::chrono::steady_clock::now() + 120s;
    while (count("restarted 1 replica(s) in place for new secret versions in ") == done &&
           std::chrono::steady_clock::now() < until) {
      c->wait_events(c->events(0, 0).first, 1, 100ms);
    }
    ASSERT_GT(count("restarted 1 replica(s) in place for new secret versions in "), done);
    std::vector<std::string> actions;
    for (const auto& r : sim.requests("PUT", "/1.0/instances/" + name + "/state")) {
      actions.push_back(json::parse(r["body"].get<std::string>()).value("action", ""));
    }
    EXPECT_EQ(label(name), (json{{"k", 2}}));
    if (cs.app_container) {
      EXPECT_EQ(actions, (std::vector<std::string>{"stop", "start"}));
      auto config = sim.get("/1.0/instances/" + name + "?project=kyv-default")["config"];
      EXPECT_EQ(config.value("environment.TOKEN", ""), "better");
    } else {
      EXPECT_TRUE(actions.empty());
      EXPECT_EQ(in_guest(name, "cat /run/secrets/k"), "better");
      bool restarted = false;
      for (const auto& r : sim.requests("POST", "/1.0/instances/" + name + "/exec")) {
        restarted = restarted || r["body"].get<std::string>().find("restart") != std::string::npos;
      }
      EXPECT_TRUE(restarted);
    }
    c->remove("web", false, 120s);
  }
}

TEST_F(ControllerCycle, AReplicaWithoutALabelIsLabelledAndNotRestarted) {
  deploy("restart", 1);
  auto name = replicas().at(0).name;
  auto r = sim.request("PATCH", "/1.0/instances/" + name + "?project=kyv-default",
                       json{{"config", {{"user.kyv.secrets", ""}}}}.dump());
  ASSERT_LT(r.status, 400) << r.body;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (label(name) != json{{"k", 1}} && std::chrono::steady_clock::now() < until) {
    c->wait_events(c->events(0, 0).first, 1, 100ms);
  }
  EXPECT_EQ(label(name), (json{{"k", 1}}));
  passes(2);
  EXPECT_EQ(count("restarting in place"), 0u);
}

TEST_F(ControllerCycle, RestartWinsOverNoneAndRelabelsBoth) {
  vault->set("default", "a", "a1", 1);
  vault->set("default", "b", "b1", 1);
  c->deploy(bound({{"app",
                    {{"image", "base"},
                     {"command", json::array({"sleep", "infinity"})},
                     {"secrets", json::array({"ka", "kb"})},
                     {"deploy", {{"update_config", {{"monitor", "0s"}}}}}}}},
                  {{"ka", {{"driver", "vault"}, {"name", "a"}, {"on_change", "none"}}},
                   {"kb", {{"driver", "vault"}, {"name", "b"}, {"on_change", "restart"}}}},
                  {{"ka", {"a", 1}}, {"kb", {"b", 1}}}));
  wait_until("web", "app", [](const ServiceStatus& s) { return s.state == "converged" && s.healthy == 1; });
  auto name = replicas().at(0).name;
  vault->set("default", "a", "a2", 2);
  vault->set("default", "b", "b2", 2);
  EXPECT_EQ(c->check_bindings("web", {"ka", "kb"}, false, std::nullopt).size(), 2u);
  wait_event("restarted 1 replica(s) in place for new secret versions in ");
  EXPECT_EQ(label(name), (json{{"ka", 2}, {"kb", 2}}));
  EXPECT_EQ(count(": delivered new secret files"), 0u);
  EXPECT_EQ(in_guest(name, "cat /run/secrets/ka /run/secrets/kb"), "a2b2");
}

TEST_F(ControllerCycle, AnUnreadableDelayFailsThePassBeforeAnyRestart) {
  deploy("restart", 1);
  auto name = replicas().at(0).name;
  // The settings only shape how replicas are replaced: no rollout, and the
  // in-place restart is the first to read them.
  vault->set("default", "api", "better", 2);
  c->deploy(bound({{"app",
                    {{"image", "base"},
                     {"command", json::array({"sleep", "infinity"})},
                     {"secrets", json::array({"k"})},
                     {"deploy", {{"replicas", 1}, {"update_config", {{"delay", "soon"}}}}}}}},
                  {{"k", {{"driver", "vault"}, {"name", "api"}, {"on_change", "restart"}}}}, {{"k", {"api", 2}}}));
  auto st = wait_until("web", "app", [](const ServiceStatus& s) { return s.state == "failing"; });
  ASSERT_TRUE(st.message);
  EXPECT_NE(st.message->find("\"soon\""), std::string::npos) << *st.message;
  EXPECT_EQ(count("restarting in place"), 0u);
  EXPECT_EQ(label(name), (json{{"k", 1}}));
}

}  // namespace
}  // namespace kyv_core::stack::controller
