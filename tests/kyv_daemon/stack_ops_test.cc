// The tools that change a running stack: scale, redeploy, rollback, the
// managed domains, the deployment history, and the registration listing of
// the whole stack family.
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "kyv_core/stack/deployments.h"
#include "kyv_daemon/stack_settings.h"
#include "kyv_daemon/tool_args.h"
#include "stack_fixture.h"

namespace stack_test {
namespace {

namespace fs = std::filesystem;
namespace dep = kyv_core::stack::deployments;
namespace settings = kyv_daemon::daemon::tools::stack_settings;

const char* const kWebDb =
    "services:\n"
    "  web:\n"
    "    image: base\n"
    "    command: [\"sleep\", \"infinity\"]\n"
    "    environment:\n"
    "      PORT: ${PORT}\n"
    "    domains:\n"
    "      - host: file.example.com\n"
    "        port: 80\n"
    "  db:\n"
    "    image: base\n"
    "    command: [\"sleep\", \"infinity\"]\n";

const char* const kOne = "services:\n  app:\n    image: base\n    command: [\"sleep\", \"infinity\"]\n";
const char* const kTwoReplicas =
    "services:\n  app:\n    image: base\n    command: [\"sleep\", \"infinity\"]\n    deploy:\n      replicas: 2\n";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Clears the fault seam whatever the test's outcome.
struct FaultGuard {
  explicit FaultGuard(std::function<void(std::string_view)> hook) { settings::fault_hook = std::move(hook); }
  ~FaultGuard() { settings::fault_hook = nullptr; }
};

class StackOps : public StackTools {
 protected:
  std::uint64_t newest() const { return controller->events(std::numeric_limits<std::uint64_t>::max(), 0).first; }
  // Whether an event after `since` has that level and message.
  bool noted(std::uint64_t since, const std::string& level, const std::string& message) const {
    for (const auto& e : controller->events(since, 1000).second) {
      if (e.level == level && e.message == message) return true;
    }
    return false;
  }
  fs::path domains_file(const std::string& stack) const {
    return d->stack_meta->stack_dir(kyv_core::org::OrgId::default_org(), stack) / "domains.json";
  }
  // Until the stack has come to rest on its definition: a scale or
  // redeploy of a service still rolling out is refused.
  void settle(const std::string& stack) const {
    kyv_daemon::daemon::ControllerSource src(*controller);
    auto def = controller->definition(stack);
    auto status = kyv_daemon::daemon::wait_settled(src, stack, std::chrono::minutes(2));
    ASSERT_TRUE(kyv_daemon::daemon::settled(def, status)) << stack << " did not settle";
  }
  std::uint32_t replicas(const std::string& stack, const std::string& service) const {
    auto def = controller->definition(stack);
    const auto& s = def.file.services.at(service);
    return s.deploy && s.deploy->replicas ? *s.deploy->replicas : 1;
  }
};

TEST_F(StackOps, TheStackFamilyAsRegistered) {
  const std::set<std::string> family = {"overview", "events", "server_status", "ingress_status"};
  json listed = json::array();
  std::vector<std::string> all;
  for (const auto& tool : tools->tools) {
    all.push_back(tool.name);
    // stack_exec is an instance-view tool, registered after the sandbox tools.
    if ((!tool.name.starts_with("stack_") || tool.name == "stack_exec") && !family.contains(tool.name)) continue;
    listed.push_back({{"annotations", tool.annotations ? *tool.annotations : json(nullptr)},
                      {"description", tool.description},
                      {"inputSchema", tool.input_schema},
                      {"name", tool.name},
                      {"title", tool.title ? json(*tool.title) : json(nullptr)}});
  }
  ASSERT_EQ(listed.size(), 21U);
  const fs::path golden = kyv_test::source_dir() / "tests/kyv_daemon/stack_tools.golden.json";
  if (std::getenv("KYV_WRITE_GOLDEN")) std::ofstream(golden) << listed.dump(2) << "\n";
  std::ifstream in(golden);
  ASSERT_TRUE(in) << listed.dump(2);
  EXPECT_EQ(listed, json::parse(in)) << listed.dump(2);
  // server_status follows the sandbox tools and comes before the org tools.
  auto at = [&](const std::string& name) { return std::find(all.begin(), all.end(), name) - all.begin(); };
  EXPECT_LT(at("sandbox_remove"), at("server_status"));
  EXPECT_LT(at("server_status"), at("org_list"));
}

TEST_F(StackOps, ScaleAndRedeploy) {
  call("stack_deploy", {{"name", "app"}, {"compose", kOne}, {"wait", true}});
  const std::string udp =
      "services:\n  dns:\n    image: base\n    command: [\"sleep\", \"infinity\"]\n    ports: [\"192.0.2.10:5353:53/udp\"]\n";
  ASSERT_LT(sim.request("PATCH", "/1.0/projects/kyv-default",
                        json({{"config", {{"user.kyv.udp", "192.0.2.10:5353"}}}}).dump())
                .status,
            400);
  call("stack_deploy", {{"name", "dns"}, {"compose", udp}});
  struct Case {
    const char* tool;
    json args;
    std::string error;  // empty: {"ok": true}
  };
  const std::vector<Case> cases = {
      {"stack_scale", {{"name", "app"}, {"service", "app"}, {"replicas", 0}}, ""},
      {"stack_scale", {{"name", "app"}, {"service", "app"}, {"replicas", 2}}, ""},
      {"stack_scale", {{"name", "app"}, {"service", "app"}, {"replicas", 250}},
       "service app: replicas is at most 100"},
      {"stack_scale", {{"name", "app"}, {"service", "app"}, {"replicas", -1}}, "bad arguments: "},
      {"stack_scale", {{"name", "app"}, {"service", "app"}, {"replicas", 1.5}}, "bad arguments: "},
      {"stack_scale", {{"name", "app"}, {"service", "app"}}, "bad arguments: missing field `replicas`"},
      {"stack_scale", {{"name", "app"}, {"service", "nope"}, {"replicas", 1}}, "service nope in stack app not found"},
      {"stack_scale", {{"name", "gone"}, {"service", "app"}, {"replicas", 1}}, "stack gone not found"},
      {"stack_scale", {{"name", "dns"}, {"service", "dns"}, {"replicas", 3}},
       "service dns: a service that publishes UDP runs at most one replica (it has 3)"},
      {"stack_redeploy", {{"name", "app"}, {"service", "app"}}, ""},
      {"stack_redeploy", {{"name", "app"}, {"service", "nope"}}, "service nope in stack app not found"},
      {"stack_redeploy", {{"name", "gone"}, {"service", "app"}}, "stack gone not found"},
      {"stack_redeploy", {{"name", "app"}}, "bad arguments: missing field `service`"},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_EQ(call(c.tool, c.args), json({{"ok", true}})) << c.tool << " " << c.args.dump();
      settle(c.args["name"].get<std::string>());
    } else {
      std::string got = error(c.tool, c.args);
      EXPECT_TRUE(got.starts_with(c.error)) << c.tool << " " << c.args.dump() << ": " << got;
    }
  }
  EXPECT_EQ(replicas("app", "app"), 2U);

  // Each change is noted with its caller; a refused one is not.
  std::uint64_t before = newest();
  call("stack_scale", {{"name", "app"}, {"service", "app"}, {"replicas", 0}}, member());
  EXPECT_EQ(replicas("app", "app"), 0U);
  EXPECT_TRUE(controller->definition("app").file.services.contains("app"));
  settle("app");
  auto force = controller->definition("app").force;
  call("stack_redeploy", json::array({"app", nullptr, "app"}), member());
  EXPECT_EQ(controller->definition("app").force["app"], force["app"] + 1);
  settle("app");
  std::string who = caller_name(member());
  EXPECT_TRUE(noted(before, "info", "app scaled to 0 by " + who));
  EXPECT_TRUE(noted(before, "info", "app redeployed by " + who));
  // The workers go on noting their own steps meanwhile: the refused call's
  // note is what must be missing.
  before = newest();
  (void)error("stack_scale", {{"name", "app"}, {"service", "nope"}, {"replicas", 1}});
  for (const auto& e : controller->events(before, 1000).second) {
    EXPECT_EQ(e.message.find("scaled to"), std::string::npos) << e.message;
  }

  // A project environment's stack is scaled through its apps; redeploying
  // it changes no setting and stays allowed.
  apps->app_stacks.insert("app");
  EXPECT_EQ(error("stack_scale", {{"name", "app"}, {"service", "app"}, {"replicas", 2}}),
            "stack app is run by a project's apps; change it through them (app_scale)");
  EXPECT_EQ(replicas("app", "app"), 0U);
  EXPECT_EQ(call("stack_redeploy", {{"name", "app"}, {"service", "app"}}), json({{"ok", true}}));
}

TEST_F(StackOps, RemoveWalksTheDefinitionsItTookOut) {
  auto keyed = [](const std::vector<std::string>& keys, const std::vector<std::string>& externals = {}) {
    std::string text = "services:\n  app:\n    image: base\n    command: [\"sleep\", \"infinity\"]\n    secrets: [";
    std::string decl = "secrets:\n";
    bool first = true;
    for (const auto& k : keys) {
      text += (first ? "" : ", ") + k;
      first = false;
      decl += "  " + k + ":\n    file: ./" + k + ".txt\n";
    }
    for (const auto& k : externals) {
      text += (first ? "" : ", ") + k;
      first = false;
      decl += "  " + k + ":\n    external: true\n";
    }
    return text + "]\n" + decl;
  };
  // shop owns shop_a (in both its definitions), shop_gone (deleted behind
  // its back) and shop_shared, which other uses too.
  call("stack_deploy", {{"name", "shop"},
                        {"compose", keyed({"a", "gone", "shared"})},
                        {"secrets", {{"a", "1"}, {"gone", "2"}, {"shared", "3"}}}});
  call("stack_deploy", {{"name", "other"}, {"compose", keyed({}, {"shop_shared"})}});
  store->remove("default", "shop_gone");
  // A deploy that lands after the handler read the stack binds shop_late;
  // the definition before it becomes the previous one.
  int runs = 0;
  FaultGuard hook([&](std::string_view point) {
    if (point != "remove.definition" || runs++ > 0) return;
    call("stack_deploy", {{"name", "shop"},
                          {"compose", keyed({"a", "late", "shared"})},
                          {"secrets", {{"a", "1"}, {"late", "5"}, {"shared", "3"}}}});
  });
  std::uint64_t before = newest();
  json got = call("stack_remove", {{"name", "shop"}});
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(got, json({{"ok", true}, {"secrets_removed", {"shop_a", "shop_late"}}})) << got.dump();
  EXPECT_EQ(store->get("default", "shop_shared").value, "3");
  for (const auto& e : controller->events(before, 1000).second) EXPECT_NE(e.level, "warn") << e.message;
}

TEST_F(StackOps, RollbackSwapsAndRecords) {
  call("stack_deploy", {{"name", "app"}, {"compose", kOne}});
  EXPECT_EQ(error("stack_rollback", {{"name", "app"}}), "stack app has no previous deployment");
  EXPECT_EQ(error("stack_rollback", {{"name", "gone"}}), "stack gone not found");
  EXPECT_TRUE(error("stack_rollback", {{"to", 1}}).starts_with("bad arguments: missing field `name`"));
  EXPECT_EQ(error("stack_rollback", {{"name", "app"}, {"to", 99}}),
            "deployment 99 of stack app (the last 30 are kept) not found");
  call("stack_deploy", {{"name", "app"}, {"compose", kTwoReplicas}});
  EXPECT_EQ(replicas("app", "app"), 2U);

  std::uint64_t before = newest();
  json first = call("stack_rollback", {{"name", "app"}}, member());
  EXPECT_EQ(replicas("app", "app"), 1U);
  ASSERT_TRUE(first["deployment"].is_object()) << first.dump();
  EXPECT_EQ(first["deployment"]["action"], "rollback");
  EXPECT_FALSE(first["deployment"].contains("rollback_of"));
  EXPECT_FALSE(first.contains("reused_secrets"));
  EXPECT_EQ(first["changes"][0]["service"], "app");
  EXPECT_NE(first["changes"][0]["change"], "unchanged");
  EXPECT_TRUE(noted(before, "info", "rolled back by " + caller_name(member())));
  // The record covers the events of the swap itself.
  auto rec = record("app", first["deployment"]["id"].get<std::uint64_t>());
  EXPECT_LE(rec.events_seq, before);

  json second = call("stack_rollback", json::array({"app", nullptr, nullptr}));
  EXPECT_EQ(replicas("app", "app"), 2U);
  EXPECT_EQ(second["deployment"]["action"], "rollback");
  EXPECT_GT(second["deployment"]["id"], first["deployment"]["id"]);

  // With `to`, the kept record's text deploys again and names its origin.
  json to = call("stack_rollback", {{"name", "app"}, {"to", 1}});
  EXPECT_EQ(replicas("app", "app"), 1U);
  EXPECT_EQ(to["deployment"]["action"], "rollback");
  EXPECT_EQ(to["deployment"]["rollback_of"], 1);
  EXPECT_TRUE(noted(before, "info", "rolled back to deployment 1 by " + caller_name(t::local())));

  // Managed stacks are refused before anything changes.
  apps->app_stacks.insert("app");
  EXPECT_EQ(error("stack_rollback", {{"name", "app"}}),
            "stack app is run by a project's apps; change it through them (app_env_set, app_update, app_deploy)");
  EXPECT_EQ(replicas("app", "app"), 1U);
}

TEST_F(StackOps, ARollbackToWhoseRedeployFailsKeepsTheDomains) {
  call("stack_env_set", {{"name", "shop"}, {"env", "PORT=80\n"}});
  call("stack_deploy", {{"name", "shop"}, {"compose", kWebDb}});
  call("stack_domains_set",
       {{"name", "shop"}, {"service", "db"}, {"domains", {{{"host", "db.example.com"}, {"port", 5432}}}}});
  std::string kept = slurp(domains_file("shop"));
  ASSERT_FALSE(kept.empty());
  // Record 1's text needs PORT, which the environment no longer has.
  call("stack_env_set", {{"name", "shop"}, {"env", "# none\n"}});
  std::string got = error("stack_rollback", {{"name", "shop"}, {"to", 1}});
  EXPECT_NE(got.find("PORT"), std::string::npos) << got;
  EXPECT_EQ(slurp(domains_file("shop")), kept);

  // A restore that fails too answers the redeploy's error and is noted.
  std::uint64_t before = newest();
  FaultGuard hook([](std::string_view point) {
    if (point == "domains.restore") throw Error::invalid("disk full");
  });
  EXPECT_EQ(error("stack_rollback", {{"name", "shop"}, {"to", 1}}), got);
  EXPECT_TRUE(noted(before, "warn", "managed domains not restored: disk full"));
}

TEST_F(StackOps, ARecordThatCannotBeMadeAfterTheSwapIsOnlyNoted) {
  call("stack_deploy", {{"name", "app"}, {"compose", kOne}});
  call("stack_deploy", {{"name", "app"}, {"compose", kTwoReplicas}});
  std::uint64_t before = newest();
  FaultGuard hook([](std::string_view point) {
    if (point == "pending") throw Error::invalid("no text");
  });
  json got = call("stack_rollback", {{"name", "app"}});
  EXPECT_EQ(replicas("app", "app"), 1U);
  EXPECT_TRUE(got["deployment"].is_null()) << got.dump();
  EXPECT_EQ(got["changes"][0]["service"], "app");
  EXPECT_TRUE(noted(before, "warn", "deployment not recorded: no text"));
  EXPECT_TRUE(noted(before, "info", "rolled back by " + caller_name(t::local())));
}

TEST_F(StackOps, DomainTools) {
  call("stack_env_set", {{"name", "shop"}, {"env", "PORT=80\n"}});
  call("stack_deploy", {{"name", "shop"}, {"compose", kWebDb}});
  const json file_domain = {{"host", "file.example.com"}, {"port", 80}};
  const json managed = {{"host", "shop.example.com"}, {"port", 80}};
  json set = call("stack_domains_set", {{"name", "shop"}, {"service", "web"}, {"domains", {managed}}});
  const json view = {{"db", {{"file", json::array()}, {"managed", json::array()}}},
                     {"web", {{"file", {file_domain}}, {"managed", {managed}}}}};
  EXPECT_EQ(set, json({{"services", view}})) << set.dump();
  EXPECT_EQ(call("stack_domains_get", {{"name", "shop"}}), json({{"services", view}}));
  // A deploy merges them; the view keeps file and managed apart.
  call("stack_deploy", {{"name", "shop"}, {"compose", kWebDb}});
  EXPECT_EQ(controller->definition("shop").file.services.at("web").domains.size(), 2U);
  EXPECT_EQ(call("stack_domains_get", {{"name", "shop"}}), json({{"services", view}}));

  std::string before = slurp(domains_file("shop"));
  struct Case {
    const char* what;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no host", {{"name", "shop"}, {"service", "web"}, {"domains", {{{"port", 80}}}}}, "domain \"\": "},
      {"not an object", {{"name", "shop"}, {"service", "web"}, {"domains", {"x.example.com"}}}, "domain \"\": "},
      {"blank host", {{"name", "shop"}, {"service", "web"}, {"domains", {{{"host", "  "}, {"port", 80}}}}},
       "every domain needs a host"},
      {"the file's host", {{"name", "shop"}, {"service", "db"}, {"domains", {file_domain}}},
       "domain file.example.com is in the compose file (service web) and in the stack's domains (service db)"},
      {"unknown service", {{"name", "shop"}, {"service", "cache"}, {"domains", json::array()}},
       "service cache in stack shop not found"},
      {"unknown key", {{"name", "shop"}, {"service", "web"}, {"domains", json::array()}, {"services", 1}},
       "bad arguments: unknown argument `services`"},
      {"missing domains", {{"name", "shop"}, {"service", "web"}}, "bad arguments: missing field `domains`"},
      {"not deployed", {{"name", "nope"}, {"service", "web"}, {"domains", json::array()}}, "stack nope not found"},
  };
  for (const auto& c : cases) {
    std::string got = error("stack_domains_set", c.args);
    EXPECT_TRUE(got.starts_with(c.error)) << c.what << ": " << got;
    EXPECT_EQ(slurp(domains_file("shop")), before) << c.what;
  }
  EXPECT_EQ(error("stack_domains_get", {{"name", "nope"}}), "stack nope not found");
  EXPECT_TRUE(error("stack_domains_get", {{"name", "shop"}, {"x", 1}}).starts_with("bad arguments: "));

  // [] removes the service's entry; it stays in the view while the file
  // has it.
  json cleared = call("stack_domains_set", {{"name", "shop"}, {"service", "web"}, {"domains", json::array()}});
  EXPECT_EQ(cleared["services"]["web"], json({{"file", {file_domain}}, {"managed", json::array()}}));
  EXPECT_EQ(d->stack_meta->domains(kyv_core::org::OrgId::default_org(), "shop").size(), 0U);

  // With deploy the change is recorded as a deployment of its service.
  json deployed = call("stack_domains_set",
                       {{"name", "shop"}, {"service", "web"}, {"domains", {managed}}, {"deploy", true}});
  EXPECT_EQ(deployed["deployment"]["action"], "domains");
  EXPECT_EQ(deployed["deployment"]["services"], json({"web"}));
  EXPECT_TRUE(deployed.contains("changes"));

  // A redeploy that fails leaves the records byte for byte; a restore
  // that fails too answers the redeploy's error and leaves a warn event.
  before = slurp(domains_file("shop"));
  call("stack_env_set", {{"name", "shop"}, {"env", "# none\n"}});
  const json change = {{"name", "shop"}, {"service", "db"}, {"domains", {{{"host", "db.example.com"}, {"port", 1}}}},
                       {"deploy", true}};
  std::string failed = error("stack_domains_set", change);
  EXPECT_NE(failed.find("PORT"), std::string::npos) << failed;
  EXPECT_EQ(slurp(domains_file("shop")), before);
  std::uint64_t seq = newest();
  {
    FaultGuard hook([](std::string_view point) {
      if (point == "domains.restore") throw Error::invalid("disk full");
    });
    EXPECT_EQ(error("stack_domains_set", change), failed);
  }
  EXPECT_TRUE(noted(seq, "warn", "managed domains not restored: disk full"));

  // Managed stacks are refused.
  apps->app_stacks.insert("shop");
  const std::string by_apps =
      "stack shop is run by a project's apps; change it through them (app_env_set, app_update, app_deploy)";
  EXPECT_EQ(error("stack_domains_get", {{"name", "shop"}}), by_apps);
  EXPECT_EQ(error("stack_domains_set", {{"name", "shop"}, {"service", "web"}, {"domains", json::array()}}), by_apps);
}

TEST_F(StackOps, ConcurrentDomainChangesOfOneStackKeepEachOther) {
  call("stack_env_set", {{"name", "shop"}, {"env", "PORT=80\n"}});
  call("stack_deploy", {{"name", "shop"}, {"compose", kWebDb}});
  auto writer = [&](const std::string& service) {
    for (int i = 0; i < 100; ++i) {
      json dom = {{"host", fmt::format("{}{}.example.com", service, i)}, {"port", 80}};
      call("stack_domains_set", {{"name", "shop"}, {"service", service}, {"domains", {dom}}});
    }
  };
  auto a = std::async(std::launch::async, writer, "web");
  auto b = std::async(std::launch::async, writer, "db");
  a.get();
  b.get();
  auto map = d->stack_meta->domains(kyv_core::org::OrgId::default_org(), "shop");
  ASSERT_EQ(map.size(), 2U);
  EXPECT_EQ(map["web"].at(0).host, "web99.example.com");
  EXPECT_EQ(map["db"].at(0).host, "db99.example.com");
}

// A failure outlives the daemon in the record that rolled it out: a
// converged service answers it beside blank logs, and with `failed` alone.
TEST_F(StackOps, LogsFindAFailureKeptInARecord) {
  json deployed = call("stack_deploy", {{"name", "app"}, {"compose", kOne}, {"wait", true}});
  auto id = deployed["deployment"]["id"].get<std::uint64_t>();
  wait_record("app", id);
  auto rec = record("app", id);
  kyv_core::stack::failure::FailedAttempt attempt{"app-app-1-dead", 1700000000000, "exited 1", "boom\n", std::nullopt};
  rec.failed_attempts["app"] = attempt;
  d->stack_meta->save(kyv_core::org::OrgId::default_org(), rec);
  const json kept = json::parse(attempt.to_json().dump());
  // No replica in slot 9: blank output, so the records are looked at.
  json quiet = call("stack_logs", {{"name", "app"}, {"service", "app"}, {"slot", 9}});
  EXPECT_EQ(quiet["logs"], json::object()) << quiet.dump();
  EXPECT_EQ(quiet["last_failed_attempt"], kept) << quiet.dump();
  // A converged service with live output answers no failure.
  EXPECT_FALSE(call("stack_logs", {{"name", "app"}, {"service", "app"}}).contains("last_failed_attempt"));
  json failed = call("stack_logs", {{"name", "app"}, {"service", "app"}, {"failed", true}});
  EXPECT_EQ(failed, json({{"last_failed_attempt", kept}}));
}

// An OCI image's console has no stamps: a since cut shows its whole tail,
// with the note saying so.
TEST_F(StackOps, LogsOfAnOciConsoleIgnoreSince) {
  call("stack_deploy", {{"name", "edge"}, {"compose", "services:\n  web:\n    image: docker:nginx\n"}, {"wait", true}});
  json first = call("stack_logs", {{"name", "edge"}, {"service", "web"}});
  ASSERT_EQ(first["logs"].size(), 1U) << first.dump();
  std::string instance = first["logs"].begin().key();
  sim.append_console(instance, "one\ntwo\nthree\n", "kyv-default");
  json cut = call("stack_logs", {{"name", "edge"}, {"service", "web"}, {"since", "10m"}, {"tail", 2}});
  EXPECT_EQ(cut["logs"][instance], "two\nthree") << cut.dump();
  EXPECT_EQ(cut["note"],
            "since could not be applied to every replica: an OCI image's console log has no timestamps, so all of "
            "its tail is shown");
  EXPECT_FALSE(call("stack_logs", {{"name", "edge"}, {"service", "web"}})
                   .contains("note"));
}

// Journal lines carry their stamps: a since at the later line's second
// keeps it and drops the earlier one.
TEST_F(StackOps, LogsCutJournalLinesAtTheirStamps) {
  call("stack_deploy", {{"name", "two"},
                        {"compose", "services:\n  app:\n    image: base\n    command: [\"sh\", \"-c\", \"echo "
                                    "early; sleep 3; echo late; sleep infinity\"]\n"},
                        {"wait", true}});
  std::string text;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (text.find(" late") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << text;
    controller->wait_events(newest(), 1, std::chrono::milliseconds(250));
    text = call("stack_logs", {{"name", "two"}, {"service", "app"}})["logs"].begin()->get<std::string>();
  }
  auto at = text.rfind('\n', text.find(" late"));
  std::string stamp = text.substr(at == std::string::npos ? 0 : at + 1, 24);
  ASSERT_TRUE(stamp.ends_with("+0000")) << text;
  std::string since = stamp.substr(0, 19) + "Z";
  json cut = call("stack_logs", {{"name", "two"}, {"service", "app"}, {"since", since}});
  std::string kept = cut["logs"].begin()->get<std::string>();
  EXPECT_NE(kept.find(" late"), std::string::npos) << since << "\n" << text;
  EXPECT_EQ(kept.find(" early"), std::string::npos) << since << "\n" << kept;
  EXPECT_FALSE(cut.contains("note"));
}

TEST_F(StackOps, DeploymentHistory) {
  const auto org = kyv_core::org::OrgId::default_org();
  const auto& meta = *d->stack_meta;
  // 31 records: the store keeps 31 down to 2; the newest failed, the one
  // before it done.
  for (int i = 1; i <= 31; ++i) {
    dep::Deployment r;
    r.stack = "hist";
    r.trigger = "api";
    r.action = "deploy";
    r.actor = "someone";
    r.source = "services: {}\n";
    auto started = meta.start(org, std::move(r));
    started.status = i == 31 ? dep::Status::Failed : i == 30 ? dep::Status::Done : dep::Status::Superseded;
    if (i == 30) {
      started.events = {{3723000, "info", "", "deployed"}, {3724000, "warn", "web", "replica 1 is failing"}};
      started.finished_at = 100;
      started.env = "A=${{secret.x}}\n";
      kyv_core::spec::DomainSpec h;
      h.host = "h.example.com";
      started.domains = {{"web", {h}}};
    }
    meta.save(org, started);
  }
  json listed = call("stack_deployments", {{"name", "hist"}});
  EXPECT_EQ(listed["current"], 30);
  ASSERT_EQ(listed["deployments"].size(), 20U);
  EXPECT_EQ(listed["deployments"][0]["id"], 31);
  EXPECT_EQ(listed["deployments"][0]["status"], "failed");
  EXPECT_FALSE(listed["deployments"][0].contains("source"));
  struct Limit {
    json limit;
    std::size_t count;
  };
  for (const auto& l : std::vector<Limit>{{0, 0}, {5, 5}, {250, 30}, {nullptr, 20}}) {
    json got = call("stack_deployments", {{"name", "hist"}, {"limit", l.limit}});
    EXPECT_EQ(got["deployments"].size(), l.count) << l.limit.dump();
    EXPECT_EQ(got["current"], 30) << l.limit.dump();
  }

  json one = call("stack_deployment_get", {{"name", "hist"}, {"id", 30}});
  EXPECT_EQ(one["finished"], true);
  EXPECT_EQ(one["source"], "services: {}\n");
  EXPECT_EQ(one["env"], "A=${{secret.x}}\n");
  EXPECT_EQ(one["domains"], json({{"web", {{{"host", "h.example.com"}}}}}));
  EXPECT_EQ(one["log"], "01:02:03 deployed\n01:02:04 [warn] web: replica 1 is failing\n");
  EXPECT_EQ(one["events"], json::parse(R"([{"at":3723000,"level":"info","message":"deployed"},
      {"at":3724000,"level":"warn","message":"replica 1 is failing","service":"web"}])"));
  EXPECT_EQ(one["failed_attempts"], json::object());
  EXPECT_FALSE(one.contains("base_dir"));
  EXPECT_FALSE(one.contains("events_seq"));
  auto deploying = meta.deployment(org, "hist", 29);
  deploying.status = dep::Status::Deploying;
  meta.save(org, deploying);
  EXPECT_EQ(call("stack_deployment_get", {{"name", "hist"}, {"id", 29}})["finished"], false);
  EXPECT_EQ(call("stack_deployment_get", {{"name", "hist"}, {"id", 28}})["finished"], true);
  EXPECT_EQ(call("stack_deployment_get", {{"name", "hist"}, {"id", 31}})["finished"], true);

  struct Refusal {
    const char* tool;
    json args;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {"stack_deployment_get", {{"name", "hist"}, {"id", 1}},
       "deployment 1 of stack hist (the last 30 are kept) not found"},
      // The missing stack is named, not its deployment.
      {"stack_deployment_get", {{"name", "nobody"}, {"id", 1}}, "stack nobody not found"},
      {"stack_deployment_get", {{"name", "hist"}}, "bad arguments: missing field `id`"},
      {"stack_deployment_get", {{"name", "hist"}, {"id", -3}}, "bad arguments: "},
      {"stack_deployment_get", {{"name", "../hist"}, {"id", 30}}, "stack name \"../hist\""},
      {"stack_deployments", {{"name", "a/b"}}, "stack name \"a/b\""},
      {"stack_deployments", {{"name", ".."}}, "stack name \"..\""},
      {"stack_deployments", {{"name", "nobody"}}, "stack nobody not found"},
      {"stack_deployments", {{"name", "hist"}, {"all", true}}, "bad arguments: unknown argument `all`"},
  };
  for (const auto& r : refusals) {
    std::string got = error(r.tool, r.args);
    EXPECT_TRUE(got.starts_with(r.error)) << r.tool << " " << r.args.dump() << ": " << got;
  }

  // Records only superseded or failed have no current one.
  for (std::uint64_t id = 2; id <= 31; ++id) {
    auto r = meta.deployment(org, "hist", id);
    r.status = dep::Status::Superseded;
    meta.save(org, r);
  }
  EXPECT_TRUE(call("stack_deployments", {{"name", "hist"}})["current"].is_null());
  apps->app_stacks.insert("hist");
  EXPECT_TRUE(error("stack_deployments", {{"name", "hist"}}).starts_with("stack hist is run by a project's apps"));
}

}  // namespace
}  // namespace stack_test
