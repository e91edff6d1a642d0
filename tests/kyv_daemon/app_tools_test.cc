// The app, project and environment tools in process, over the real apps
// service: their listing, the argument conventions, deployment logs, the
// environment, webhook and deploy-key tools, and the project views.
#include "kyv_daemon/app_tools.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "callers.h"
#include "kyv_apps/apps_fixture.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/org/names.h"
#include "kyv_core/stack/store.h"
#include "kyv_core/stack/names.h"
#include "kyv_daemon/webhook_route.h"
#include "kyv_server/server/endpoint_support.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/poll.h"
#include "support/sim.h"

namespace kyv_daemon::daemon::apps {
namespace {

namespace fs = std::filesystem;
namespace mcp = kyv_server::server::mcp;
using kyv_apps::apps::Deployment;
using kyv_apps::apps::Status;
using kyv_apps::apps::Trigger;
using kyv_apps::apps::testing::store_app;
using kyv_apps::apps::testing::write_file;
using kyv_core::error::Error;
using nlohmann::json;

// The service over a controller that reaches no incusd, with every tool
// registered.
class AppToolsTest : public kyv_apps::apps::testing::OfflineApps {
 protected:
  void SetUp() override {
    OfflineApps::SetUp();
    // Records each image reference it is asked about and answers "unchecked", so no registry is
    // contacted. Tests read `probes` to learn whether a call looked an image up, and the answer is
    // what puts the "could not check image" warning into app_create's result.
    apps->inner()->probe = [this](std::string_view ref, std::chrono::nanoseconds) {
      probes.push_back(std::string(ref));
      return kyv_core::image_check::ImageProbe::unchecked("offline");
    };
    // The `false` is the ingress flag: answers carry ingress_enabled false and the no-ingress
    // warning. TheAppViewAndItsWarnings registers a second set of tools with `true` to see the
    // other side.
    register_tools(reg, Ctx{*apps, false, RemotePolicy{}});
  }
  // Runs the tool's handler directly, with no server or transport between. An unknown tool throws
  // std::runtime_error rather than Error, so refusal() doesn't catch it and a misspelt tool name
  // fails the test instead of passing as a refusal.
  json call(const std::string& tool, const json& args, const Caller& caller = testing::local()) {
    const auto* t = reg.find(tool);
    if (!t) throw std::runtime_error("no tool " + tool);
    return (*t->handler)(args, caller);
  }
  // The refusal's message, or "" when the call succeeded.
  std::string refusal(const std::string& tool, const json& args, const Caller& caller = testing::local()) {
    // Only Error counts as a refusal; any other exception leaves the helper and fails the test.
    // Callers that merely expect some refusal compare the result with "".
    try {
      call(tool, args, caller);
    } catch (const Error& e) {
      return e.message();
    }
    return "";
  }
  // No environments are given, so the project gets the default one, production. That is why the
  // stack names below read shop-production.
  void shop() { apps->project_create(org, "shop", "", {}); }
  // The smallest app definition that is accepted. Replicas, environment and the rest stay at their
  // defaults, and tests add keys to a copy.
  json web() { return {{"name", "web"}, {"project", "shop"}, {"source", {{"image", "docker:nginx"}}}}; }
  // A stack of plain services in the controller.
  void deploy_stack(const std::string& stack, const std::vector<std::string>& services) {
    json svcs = json::object();
    for (const auto& s : services) svcs[s] = {{"image", "nginx"}};
    // deployed_at is a fixed number so that the project views can be compared whole, timestamp
    // included.
    json j = {{"name", stack}, {"org", org.str()}, {"file", {{"services", svcs}}}, {"base_dir", "/srv"},
              {"deployed_at", 1700000000}};
    // Goes straight to the controller, past the apps service: no app is saved and no project
    // refers to the stack until a test calls compose_attach.
    controller->apply(std::make_shared<const kyv_core::stack::StackDef>(kyv_core::stack::StackDef::from_json_value(j)));
  }

  mcp::Registry reg;
  // References in the order they were looked up. Tests clear it before the calls they want to
  // observe.
  std::vector<std::string> probes;
};

TEST_F(AppToolsTest, TheToolsAsListed) {
  json listed = json::array();
  for (const auto& t : reg.tools) listed.push_back(t.describe());
  const fs::path golden = kyv_test::source_dir() / "tests/kyv_daemon/app_tools.golden.json";
  // With KYV_WRITE_GOLDEN set, the test rewrites the golden file in the source tree and returns
  // without checking anything. Run it again without the variable to compare.
  if (std::getenv("KYV_WRITE_GOLDEN")) {
    std::ofstream(golden) << listed.dump(2) << "\n";
    return;
  }
  std::ifstream in(golden);
  // Key order inside an object doesn't matter to this comparison, but the array's does: moving a
  // tool's registration changes the listing and needs a new golden file.
  EXPECT_EQ(listed, json::parse(in)) << listed.dump(2);
  // The whole definition property list, resources included, the same in
  // both: app_update takes every setting app_create does.
  const json created = reg.find("app_create")->input_schema["properties"];
  const json updated = reg.find("app_update")->input_schema["properties"];
  // The skipped keys are those that identify or place the app, and `deploy`, which is about the
  // call rather than a setting. Each remaining property must have the identical schema in both
  // tools, description included.
  for (const auto& [k, v] : created.items()) {
    if (k == "name" || k == "project" || k == "environment" || k == "deploy") continue;
    EXPECT_EQ(updated[k], v) << k;
  }
  // The two extra properties are project and environment, which are chosen at creation. A setting
  // added to one tool and not to the other breaks this count even where the loop above can't see
  // it.
  EXPECT_EQ(created.size(), updated.size() + 2);
  // The tool takes the shared resources schema and puts its own description over it, so the
  // expected value is built the same way.
  json resources = kyv_apps::app::resources_schema();
  resources["description"] = "Limits per replica: {cpus, memory}; none by default.";
  EXPECT_EQ(created["resources"], resources);
}

TEST_F(AppToolsTest, ADuplicateNameStopsTheRegistrationBeforeTheManifestTools) {
  mcp::Registry r;
  // Takes the name before register_tools runs, so the clash comes partway through its list.
  r.register_tool(mcp::Tool::make("app_webhook", "taken", json::object(), [](json, const Caller&) { return json(); }));
  try {
    register_tools(r, Ctx{*apps, false, RemotePolicy{}});
    FAIL() << "registered";
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("app_webhook"), std::string::npos) << e.message();
  }
  // Registration is not rolled back: app_env_set comes before the clash and stays, while the
  // deploy-key, export and apply tools come after it and are never reached. Reordering the
  // registrations changes which of these hold.
  EXPECT_TRUE(r.find("app_env_set"));
  EXPECT_FALSE(r.find("app_deploy_key"));
  EXPECT_FALSE(r.find("app_export"));
  EXPECT_FALSE(r.find("app_apply"));
}

TEST_F(AppToolsTest, ArgumentConventions) {
  shop();
  // Saved directly rather than through app_create, so the app starts with no deployment and no
  // tool has run before the table.
  store_app(root, org, web());
  struct Case {
    const char* tool;
    json args;
    // What the refusal holds; "" for a call that succeeds.
    std::string refused;
  };
  // The rows run in order against one state. An array is read as positional arguments: {"web"}
  // fills the name, while {"shop"} is one value short for environment_delete, hence "invalid
  // length 1". A null for an optional argument counts as leaving it out. Where an argument has the
  // wrong type, the refusal names it.
  const Case cases[] = {
      {"app_get", {{"name", "web"}, {"org", 7}}, "bad arguments: "},
      {"app_get", {{"name", "web"}, {"org", nullptr}}, ""},
      {"app_get", {{"name", "web"}, {"bogus", 1}}, "bogus"},
      {"app_get", json::array({"web"}), ""},
      {"app_get", {{"name", "web"}, {"org", "Not An Org"}}, "Not An Org"},
      {"app_get", json::object(), "missing field `name`"},
      {"app_get", {{"name", ""}}, "name is required"},
      {"app_deployments", {{"name", "web"}, {"limit", -1}}, "limit"},
      {"app_deployment_log", {{"name", "web"}}, "deployment"},
      {"app_deployment_log", {{"name", "web"}, {"deployment", 1.5}}, "deployment"},
      {"app_env_set", {{"name", "web"}}, "env"},
      {"app_webhook", {{"name", "web"}, {"rotate", "yes"}}, "rotate"},
      {"app_update", {{"name", 5}, {"replicas", 2}}, "bad arguments: name: "},
      {"app_update", {{"replicas", 2}}, "missing field `name`"},
      // A setting of the wrong type is refused as its own, before any change.
      {"app_update", {{"name", "web"}, {"replicas", "two"}}, "bad arguments: replicas: "},
      {"app_update", {{"name", "web"}, {"resources", "big"}}, "bad arguments: resources: "},
      {"app_update", {{"name", "web"}, {"deploy", "yes"}, {"replicas", 3}}, "bad arguments: deploy: "},
      // `org` and `deploy` never reach the patch.
      {"app_update", {{"name", "web"}, {"org", "default"}, {"deploy", false}, {"replicas", 2}}, ""},
      {"app_create", {{"name", "api"}, {"project", "shop"}, {"source", {{"image", "nginx"}}}, {"replicaz", 2}},
       "unknown argument `replicaz`"},
      {"app_create", {{"name", "api"}, {"project", "shop"}, {"source", {{"image", "nginx"}}}, {"replicas", "2"}},
       "bad arguments: replicas: "},
      {"app_create", {{"name", "api"}, {"project", "shop"}, {"source", {{"image", "nginx"}}}, {"deploy", "yes"}},
       "bad arguments: deploy: "},
      {"project_list", {{"org", 7}}, "bad arguments: org: "},
      {"project_list", {{"whatever", true}}, "unknown argument `whatever`"},
      {"project_create", {{"name", "blog"}, {"environments", "staging"}}, "environments"},
      {"environment_create", {{"project", "shop"}}, "missing field `name`"},
      {"environment_delete", json::array({"shop"}), "invalid length 1"},
      {"environment_list", {{"project", "shop"}, {"name", "ignored"}}, "unknown argument `name`"},
      {"app_deploy", {{"name", "web"}, {"deployment", 1}}, "unknown argument `deployment`"},
      {"app_export", json::array({"web", "json"}), ""},
      {"app_apply", {{"definition", 42}}, "definition: YAML or JSON text, or an object"},
      {"app_apply", {{"definition", json::array()}}, "definition: YAML or JSON text, or an object"},
      {"app_apply", {{"dry_run", true}}, "definition"},
  };
  for (const auto& c : cases) {
    std::string got = refusal(c.tool, c.args);
    // Success needs its own comparison: searching for "" matches at position 0 in any text, so a
    // refusal would slip through the check below.
    if (c.refused.empty()) {
      EXPECT_EQ(got, "") << c.tool << " " << c.args.dump();
    } else {
      EXPECT_NE(got.find(c.refused), std::string::npos) << c.tool << " " << c.args.dump() << ": " << got;
    }
  }
  // The 2 comes from the one app_update row that is accepted. No deployment exists either, as that
  // row passes `deploy: false` and the app_deploy row is refused for its extra argument.
  EXPECT_EQ(apps->get(org, "web").spec.replicas, 2u);
  EXPECT_TRUE(apps->deployments(org, "web").empty());
  // A refused argument creates nothing.
  EXPECT_NE(refusal("app_get", {{"name", "api"}}), "");
  // Still just the default environment, so the refused environment_create and environment_delete
  // rows left the project as it was.
  EXPECT_EQ(call("environment_list", {{"project", "shop"}}), (json{{"environments", {"production"}}}));
}

TEST_F(AppToolsTest, TheAppViewAndItsWarnings) {
  shop();
  // Stored before the app is created, because an environment that refers to a missing secret is
  // refused. EnvironmentWebhookAndDeployKey checks that refusal.
  apps->inner()->secrets->set(org.str(), "db-pass", "hunter2");
  json spec = web();
  spec["env"] = "# the mode\nMODE=a\nPASS=${{secret.db-pass}}\nMODE=b\n";
  spec["domains"] = json::array({{{"host", "shop.example.com"}}});
  spec["port"] = 80;
  json created = call("app_create", spec);
  const json& view = created["app"];
  // MODE is given twice and the last one wins, the comment line is dropped, and the secret shows
  // as a reference holding its name. The stored text is a separate thing, which app_env_get
  // returns with its comments.
  EXPECT_EQ(view["env_vars"], (json{{"MODE", "b"}, {"PASS", {{"secret", "db-pass"}}}}));
  // The stack is named project-environment and the service app.stack. No environment was given, so
  // production is used: shop-production, then web.shop-production.
  EXPECT_EQ(view["stack"], "shop-production");
  EXPECT_EQ(view["service_name"], "web.shop-production");
  EXPECT_EQ(view["webhook"], "/api/v1/webhooks/default/web");
  EXPECT_EQ(view["current_deployment"], nullptr);
  EXPECT_EQ(view["ingress_enabled"], false);
  EXPECT_EQ(view["domains_served"], true);
  EXPECT_EQ(created["webhook_secret"].get<std::string>().size(), 64u);
  // app_create saves without deploying unless asked to, so the answer has no deployment.
  EXPECT_FALSE(created.contains("deployment"));
  // The image warning first, then the ingress one.
  const std::string warning = created["warning"];
  EXPECT_TRUE(warning.starts_with("could not check image docker:nginx")) << warning;
  EXPECT_TRUE(warning.ends_with("\nThis server has no ingress, so domains aren't served. A platform admin starts kyv "
                                "serve with --ingress-https (or a Cloudflare Tunnel for the org).")) << warning;
  // Searches the whole view rather than one field, so a later field that shows the secret's value
  // fails here too.
  EXPECT_EQ(view.dump().find("hunter2"), std::string::npos);

  // Reads never warn; an update of replicas only looks no image up.
  probes.clear();
  EXPECT_FALSE(call("app_get", {{"name", "web"}}).contains("warning"));
  EXPECT_FALSE(call("app_get", {{"name", "web"}}).contains("status"));
  EXPECT_FALSE(call("app_list", json::object())["apps"][0].contains("warning"));
  // The ingress warning depends on the app's domains, so it comes with this update as well,
  // although the update doesn't touch them. The image warning is gone because nothing was looked
  // up.
  json updated = call("app_update", {{"name", "web"}, {"replicas", 3}});
  EXPECT_TRUE(probes.empty());
  EXPECT_EQ(updated["app"]["replicas"], 3);
  EXPECT_TRUE(updated["warning"].get<std::string>().starts_with("This server has no ingress")) << updated;
  // The same image again is not looked up; another one is; a source that
  // no longer reads leaves the refusal to the update.
  call("app_update", {{"name", "web"}, {"source", {{"image", "docker:nginx"}}}});
  EXPECT_TRUE(probes.empty());
  call("app_update", {{"name", "web"}, {"source", {{"image", "docker:caddy"}}}});
  EXPECT_EQ(probes, std::vector<std::string>{"docker:caddy"});
  EXPECT_NE(refusal("app_update", {{"name", "web"}, {"source", nullptr}}).find("app web: "), std::string::npos);
  // Fixed fields stay fixed.
  EXPECT_NE(refusal("app_update", {{"name", "web"}, {"project", "blog"}}), "");

  // An ingress daemon shows the domains without a warning.
  mcp::Registry with_ingress;
  // A second registry over the same service and the same stored app: the flag belongs to the
  // registered tools, not to the app.
  register_tools(with_ingress, Ctx{*apps, true, RemotePolicy{}});
  json got = (*with_ingress.find("app_get")->handler)(json{{"name", "web"}}, testing::local());
  EXPECT_EQ(got["ingress_enabled"], true);

  // app_list filters by project and environment, each alone.
  apps->environment_create(org, "shop", "staging");
  call("app_create", {{"name", "api"}, {"project", "shop"}, {"environment", "staging"}, {"source", {{"image", "nginx"}}}});
  // Names in the order listed, so the comparisons also cover the order: api was created after web
  // and still comes first.
  auto names = [&](const json& args) {
    std::vector<std::string> out;
    const json listed = call("app_list", args);
    for (const auto& a : listed["apps"]) out.push_back(a["name"]);
    return out;
  };
  EXPECT_EQ(names(json::object()), (std::vector<std::string>{"api", "web"}));
  EXPECT_EQ(names({{"environment", "staging"}}), std::vector<std::string>{"api"});
  EXPECT_EQ(names({{"project", "shop"}, {"environment", "production"}}), std::vector<std::string>{"web"});
  // A project that doesn't exist gives an empty list here, where environment_list refuses it.
  EXPECT_TRUE(names({{"project", "blog"}}).empty());
}

TEST_F(AppToolsTest, ADatabaseShowsHowItIsReachedWithoutItsPassword) {
  shop();
  json created = call("app_create", {{"name", "shop-db"}, {"project", "shop"}, {"source", {{"database", {{"engine", "postgres"}}}}}});
  const json& c = created["app"]["connection"];
  EXPECT_EQ(c["engine"], "postgres");
  // The host name is app, stack, organisation and the kyv suffix: shop-db, shop-production,
  // default.
  EXPECT_EQ(c["host"], "shop-db.shop-production.default.kyv");
  EXPECT_EQ(c["port"], 5432);
  // User and database names come from the app's name with the hyphen turned into an underscore:
  // shop-db becomes shop_db.
  EXPECT_EQ(c["user"], "shop_db");
  EXPECT_EQ(c["database"], "shop_db");
  // The view gives the name of the secret, and the password is read from the secret store under
  // that name. This proves that the name is right and provides the text to search the answer for.
  const std::string password = apps->inner()->secrets->get(org.str(), c["password_secret"].get<std::string>()).value;
  // An empty string is found in any text, so without this stop the search below would report a
  // leak that isn't there.
  ASSERT_FALSE(password.empty());
  EXPECT_EQ(created.dump().find(password), std::string::npos);
}

TEST_F(AppToolsTest, RemoteCallersKeepOffHostAddresses) {
  shop();
  json spec = web();
  spec["ports"] = json::array({"0.0.0.0:8080:80"});
  // The caller owns the organisation, so the refusal comes from being remote and not from a
  // missing role.
  const std::string refused = refusal("app_create", spec, testing::session({{"default", kyv_server::auth::Role::Owner}}));
  EXPECT_NE(refused.find("refused for a remote caller"), std::string::npos) << refused;
  EXPECT_NE(refusal("app_get", {{"name", "web"}}), "");  // nothing saved
  // The same definition passes for a local caller, which shows that nothing else in it was at
  // fault.
  EXPECT_EQ(refusal("app_create", spec, testing::local()), "");
}

TEST_F(AppToolsTest, DeploymentListsAndLogs) {
  store_app(root, org, web());
  auto path = [&](std::uint64_t id) { return apps->log_path(org, "web", id); };
  // 25 records, more than the default page of 20, so the default, a limit of 0 and a limit beyond
  // the total give three different results.
  for (std::uint64_t id = 1; id <= 25; ++id) {
    Deployment d;
    d.id = id;
    d.app = "web";
    d.trigger = Trigger::Api;
    d.status = Status::Done;
    d.created_at = id;
    apps->save_dep(org, d);
  }
  auto ids = [&](const json& args) {
    json got = call("app_deployments", args);
    std::vector<std::uint64_t> out;
    for (const auto& d : got["deployments"]) {
      // The rendered definition is left out of lists.
      EXPECT_FALSE(d.contains("rendered"));
      out.push_back(d["id"]);
    }
    // save_dep writes records and nothing here runs them, so no deployment has become the current
    // one even though all 25 are done.
    EXPECT_EQ(got["current"], nullptr);
    return out;
  };
  // Without a limit the newest 20 come back, from 25 down. A limit of 300 is accepted and returns
  // all 25.
  EXPECT_EQ(ids({{"name", "web"}}).size(), 20u);
  EXPECT_EQ(ids({{"name", "web"}}).front(), 25u);
  EXPECT_TRUE(ids({{"name", "web"}, {"limit", 0}}).empty());
  EXPECT_EQ(ids({{"name", "web"}, {"limit", 300}}).size(), 25u);
  EXPECT_NE(refusal("app_deployments", {{"name", "nope"}}).find("app nope in org default"), std::string::npos);
  // The missing app is named before its deployment.
  EXPECT_EQ(refusal("app_deployment_log", {{"name", "nope"}, {"deployment", 1}}), "app nope in org default not found");

  // The offset counts bytes, not characters, and a client passes back the one from the previous
  // answer.
  auto log = [&](std::uint64_t id, std::uint64_t offset) {
    return call("app_deployment_log", {{"name", "web"}, {"deployment", id}, {"offset", offset}});
  };
  // A queued deployment without a log yet.
  Deployment queued;
  queued.id = 26;
  queued.app = "web";
  queued.created_at = 26;
  apps->save_dep(org, queued);
  // A missing log file is no error while the deployment waits: the text is empty, the offset stays
  // 0 and finished is false, so a client simply polls again.
  json q = log(26, 0);
  EXPECT_EQ(q["log"], "");
  EXPECT_EQ(q["offset"], 0);
  EXPECT_EQ(q["finished"], false);
  EXPECT_EQ(q["status"], "queued");
  EXPECT_NE(refusal("app_deployment_log", {{"name", "web"}, {"deployment", 99}}).find("deployment 99 of app web"),
            std::string::npos);

  // Past the end: nothing, and the log's length; inside a character: a
  // replacement character first.
  write_file(path(1), "h\xC3\xA9llo\n");
  json past = log(1, 100);
  EXPECT_EQ(past["log"], "");
  EXPECT_EQ(past["offset"], 7);
  EXPECT_EQ(past["finished"], true);
  EXPECT_EQ(log(1, 2)["log"], "\xEF\xBF\xBDllo\n");

  // 3 MiB of two-byte characters in three answers: no character cut,
  // finished only on the last.
  const std::string line = std::string(999, 'a') + "\xC3\xA9" + "\n";  // 1 KiB + 2 bytes
  std::string big;
  while (big.size() < (3u << 20)) big += line;
  write_file(path(2), big);
  std::string got;
  std::uint64_t offset = 0;
  std::vector<bool> finished;
  // The cap of ten ends the loop if the log never reports finished. On the first pass the list is
  // empty, so that is tested before back() is called.
  for (int i = 0; i < 10 && (finished.empty() || !finished.back()); ++i) {
    json r = log(2, offset);
    const std::string text = r["log"];
    EXPECT_LE(text.size(), 1u << 20);
    EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos) << "a character was cut at " << offset;
    got += text;
    // The next offset is taken from the answer and not worked out as 1 MiB more, because an answer
    // may stop early to keep a character whole.
    offset = r["offset"];
    finished.push_back(r["finished"]);
  }
  // A line is 999 + 2 + 1 = 1002 bytes, so `big` ends at 3140 lines or 3,146,280 bytes, 552 more
  // than 3 MiB. At 1 MiB or less an answer, three can't hold it, and the fourth brings the rest
  // and finishes.
  EXPECT_EQ(finished, (std::vector<bool>{false, false, false, true}));
  EXPECT_EQ(got, big);

  // The record is read before the text: a deployment that finishes in
  // between is still answered whole at the next poll.
  Deployment running;
  running.id = 27;
  running.app = "web";
  running.status = Status::Building;
  running.created_at = 27;
  apps->save_dep(org, running);
  write_file(path(27), "first\n");
  // The text is read to its end, yet finished is false: that depends on the deployment's status as
  // well as on the offset.
  json r1 = log(27, 0);
  EXPECT_EQ(r1["finished"], false);
  EXPECT_EQ(r1["log"], "first\n");
  // The text is appended before the final status is saved. In that order, a reader that sees the
  // final status also finds the last lines.
  std::ofstream(path(27), std::ios::app) << "last\n";
  running.status = Status::Failed;
  apps->save_dep(org, running);
  // Starts at byte 6, the length of "first\n", so the second answer holds just what was added.
  json r2 = log(27, r1["offset"]);
  EXPECT_EQ(r2["log"], "last\n");
  EXPECT_EQ(r2["finished"], true);
  EXPECT_EQ(r2["status"], "failed");
}

TEST_F(AppToolsTest, WaitingAndItsTimeLimits) {
  shop();
  store_app(root, org, web());
  // Nothing runs a deployment here (no incusd): waits end at their limit.
  apps->inner()->between_locks = nullptr;
  Deployment d;
  d.id = 1;
  d.app = "web";
  d.created_at = 1;
  apps->save_dep(org, d);
  // Running out of time is not an error: the record comes back as it stands, still queued, and the
  // client can wait again.
  EXPECT_EQ(finish(*apps, org, "web", true, "50ms", 1)["deployment"]["status"], "queued");
  // A limit that isn't a duration is refused, even though the deployment exists.
  EXPECT_THROW(finish(*apps, org, "web", true, "soon", 1), Error);
  // A limit beyond what the clock holds saturates: the wait ends once the
  // record is final, with no overflow.
  d.status = Status::Cancelled;
  apps->save_dep(org, d);
  // 99999999999 days is about 8.6e24 nanoseconds, and a signed 64-bit count ends near 9.2e18, so
  // adding it to the current time unchecked would overflow.
  EXPECT_EQ(finish(*apps, org, "web", true, "99999999999d", 1)["deployment"]["status"], "cancelled");
  // The limit is read only when waiting.
  EXPECT_EQ(finish(*apps, org, "web", false, "soon", 1)["deployment"]["id"], 1);
}

// sshd on a loopback port serving a bare repository to one authorized key.
class GitServer {
 public:
  // Everything sshd reads has to exist before it starts, so the host key, the repository, the key
  // file and the configuration come before the fork. A failing setup command throws with its
  // output. Starting it needs write access to /run.
  GitServer() {
    port_ = kyv_test::free_port();
    fs::create_directories("/run/sshd");  // sshd's privilege separation directory
    // An empty passphrase keeps ssh-keygen from prompting and lets sshd load the key unattended.
    run("ssh-keygen -q -t ed25519 -N '' -f " + (dir_.path() / "host_key").string());
    fs::path work = dir_.path() / "work";
    // The identity is passed on the command line, so the commit works without any git
    // configuration on the machine. Pushing HEAD to refs/heads/main fixes the branch name whatever
    // git's default is, and ls_remote looks for that name.
    run(fmt::format("git init -q --bare {1} && git init -q {0} && git -C {0} -c user.email=a@b -c user.name=a commit -q "
                    "--allow-empty -m first && git -C {0} push -q {1} HEAD:refs/heads/main",
                    work.string(), repo().string()));
    // Creates the file with a blank line, so no key is admitted until a test authorizes one.
    authorize("");
    const fs::path config = dir_.path() / "sshd_config";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before sshd reads it. StrictModes is off because sshd would otherwise reject a key file
    // whose parent directories others can write to, as temporary directories often are.
    std::ofstream(config) << fmt::format(
        "Port {}\nListenAddress 127.0.0.1\nHostKey {}\nAuthorizedKeysFile {}\nPasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
        "PidFile none\n",
        port_, (dir_.path() / "host_key").string(), keys().string());
    pid_ = ::fork();
    // In the child, -D keeps sshd in the foreground, so pid_ is the daemon itself and the
    // destructor can stop it, and -e sends its messages to the log file. If the exec fails, _exit
    // leaves without running the test process's exit handlers in the child.
    if (pid_ == 0) {
      int fd = ::open((dir_.path() / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), nullptr);
      ::_exit(127);
    }
    // Forking says nothing about when the port opens, so this connects until one attempt works.
    // Each attempt uses a new socket, which UniqueFd closes. On a timeout ready_ stays false and
    // the test prints the log.
    ready_ = kyv_test::eventually([&] {
      kyv_core::fd::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      return ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    });
  }
  ~GitServer() {
    // pid_ is -1 if the fork failed, and kill with -1 signals every process it may reach. Waiting
    // for the child matters too: dir_ is removed after this body, when sshd no longer uses it.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool ready() const { return ready_; }
  std::string log() const { return kyv_apps::apps::testing::read_file(dir_.path() / "sshd.log"); }
  // Overwrites the file, so at most one key is admitted at a time. sshd reads it at each login, so
  // a change takes effect without a restart.
  void authorize(const std::string& key) { std::ofstream(keys()) << key << "\n"; }
  fs::path repo() const { return dir_.path() / "srv" / "repo.git"; }
  // The repository path is absolute, so its leading slash is what separates the port from the
  // path.
  std::string url() const { return fmt::format("ssh://root@127.0.0.1:{}{}", port_, repo().string()); }
  // Whether git lists the repository's heads with this private key.
  bool ls_remote(const std::string& private_key) {
    fs::path key = dir_.path() / "client_key";
    fs::remove(key);
    // ssh refuses a private key that other users can read, hence the mode set right after.
    // IdentitiesOnly keeps keys from an agent out, so a failure means that this key was refused,
    // and BatchMode fails instead of prompting.
    std::ofstream(key) << private_key;
    ::chmod(key.c_str(), 0600);
    auto r = kyv_test::run_command(fmt::format(
        "GIT_SSH_COMMAND='ssh -i {} -o IdentitiesOnly=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
        "-o BatchMode=yes' git ls-remote {} 2>&1",
        key.string(), url()));
    // The branch must be in the output as well, since git ls-remote also succeeds on a repository
    // with no branches.
    return r.status == 0 && r.out.find("refs/heads/main") != std::string::npos;
  }

 private:
  static void run(const std::string& cmd) {
    auto r = kyv_test::run_command(cmd + " 2>&1");
    if (r.status != 0) throw std::runtime_error(cmd + ": " + r.out);
  }
  fs::path keys() const { return dir_.path() / "authorized_keys"; }
  kyv_test::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST_F(AppToolsTest, EnvironmentWebhookAndDeployKey) {
  shop();
  apps->inner()->secrets->set(org.str(), "db-pass", "hunter2");
  call("app_create", web());

  // The environment: references by name, never values; a bad line
  // changes nothing.
  json set = call("app_env_set", {{"name", "web"}, {"env", "# db\nPASS=${{secret.db-pass}}\nMODE='a b'\n"}});
  EXPECT_EQ(set, (json{{"env", "# db\nPASS=${{secret.db-pass}}\nMODE=\"a b\"\n"}}));
  EXPECT_EQ(call("app_env_get", {{"name", "web"}})["env"], set["env"]);
  // Lines count from 1. A=1 on the first line is valid but is not saved either, as the next check
  // shows.
  EXPECT_NE(refusal("app_env_set", {{"name", "web"}, {"env", "A=1\nnot a line\n"}}).find("line 2"), std::string::npos);
  EXPECT_EQ(call("app_env_get", {{"name", "web"}})["env"], set["env"]);
  EXPECT_NE(refusal("app_env_set", {{"name", "web"}, {"env", "X=${{secret.missing}}\n"}}).find("missing"),
            std::string::npos);

  // The webhook: the same secret twice, a new one on rotate or once the
  // stored one is gone; the route refuses an old one.
  json w1 = call("app_webhook", {{"name", "web"}});
  EXPECT_EQ(w1["path"], "/api/v1/webhooks/default/web");
  EXPECT_EQ(call("app_webhook", {{"name", "web"}}), w1);
  json w2 = call("app_webhook", {{"name", "web"}, {"rotate", true}});
  EXPECT_NE(w2["secret"], w1["secret"]);
  EXPECT_EQ(w2["secret"].get<std::string>().size(), 64u);
  auto route = webhook_routes(
      [this](const std::string& o, const std::string& a, const kyv_apps::app::webhook::Headers& h,
             const std::optional<std::string>& token,
             const std::string& body) { return apps->webhook(o, a, h, token, body); },
      {.log = [](const std::string&) {}});
  // Sends the secret as the token query parameter. The result is 0 when the route gives no
  // response for the request.
  auto deliver = [&](const std::string& secret) {
    auto r = (*route)(endpoint_test::tcp_request("POST", "/api/v1/webhooks/default/web?token=" + secret,
                                                 {{"Content-Type", "application/json"}}, "{}"));
    return r ? r->status : 0;
  };
  EXPECT_EQ(deliver(w1["secret"]), 401);
  // The app has an image source and the body is empty JSON, so the delivery itself has little to
  // do. What counts is that the secret gets past the 401.
  EXPECT_NE(deliver(w2["secret"]), 401);
  // The secret lives under app.<name>.webhook. With it gone, the next call makes and stores a new
  // one without being asked to rotate.
  apps->inner()->secrets->remove(org.str(), "app.web.webhook");
  json w3 = call("app_webhook", {{"name", "web"}});
  EXPECT_NE(w3["secret"], w2["secret"]);
  EXPECT_EQ(apps->inner()->secrets->get(org.str(), "app.web.webhook").value, w3["secret"]);

  // Deploy keys: git apps with an SSH URL only; each call a new pair, and
  // the server takes the newest key and refuses the older one.
  EXPECT_NE(refusal("app_deploy_key", {{"name", "web"}}).find("app web has no git source"), std::string::npos);
  GitServer git;
  ASSERT_TRUE(git.ready()) << git.log();
  json build = {{"builder", {{"type", "railpack"}}}};
  // Created with an HTTPS address first to see the refusal, then moved to the test server's SSH
  // address, so both cases use one app.
  call("app_create", {{"name", "site"},
                      {"project", "shop"},
                      {"source", {{"git", {{"url", "https://example.com/a/b.git"}}}}},
                      {"build", build}});
  EXPECT_NE(refusal("app_deploy_key", {{"name", "site"}}).find("a deploy key needs an SSH URL"), std::string::npos);
  call("app_update", {{"name", "site"}, {"source", {{"git", {{"url", git.url()}}}}}});
  const std::string k1 = call("app_deploy_key", {{"name", "site"}})["public_key"];
  // Each call stores its private key under the same secret name, so the first one must be read
  // before the second call replaces it.
  const std::string old_private = apps->inner()->secrets->get(org.str(), "app.site.deploy-key").value;
  const std::string k2 = call("app_deploy_key", {{"name", "site"}})["public_key"];
  EXPECT_NE(k1, k2);
  EXPECT_TRUE(k2.starts_with("ssh-ed25519 ")) << k2;
  EXPECT_NE(k2.find("kyv-deploy-default-site"), std::string::npos) << k2;
  const std::string new_private = apps->inner()->secrets->get(org.str(), "app.site.deploy-key").value;
  // Only the newest public key is authorized. The pair of checks then shows that the stored
  // private key belongs to it and that the earlier one doesn't open the repository.
  git.authorize(k2);
  EXPECT_TRUE(git.ls_remote(new_private));
  EXPECT_FALSE(git.ls_remote(old_private));
  // The tool also points the app's git source at the stored key, by secret name, so no separate
  // app_update is needed.
  EXPECT_EQ(apps->get(org, "site").spec.source.git()->auth->secret, "app.site.deploy-key");

  // A deploy that cannot be queued fails the call; the environment stays.
  apps->shutdown(std::chrono::seconds(5));
  EXPECT_NE(refusal("app_env_set", {{"name", "web"}, {"env", "NEW=1\n"}, {"deploy", true}}), "");
  EXPECT_EQ(call("app_env_get", {{"name", "web"}})["env"], "NEW=1\n");
}

TEST_F(AppToolsTest, ProjectsAndEnvironments) {
  struct Case {
    const char* tool;
    json args;
    std::string refused;  // "" for success
  };
  // The rows depend on their order: the first creates shop, the second meets it as a duplicate,
  // and the environment rows need it. The 25-letter name is one over the limit of 24. blog is
  // refused for its environment name and so is still free afterwards.
  const Case cases[] = {
      {"project_create", {{"name", "shop"}}, ""},
      {"project_create", {{"name", "shop"}}, "project shop"},
      {"project_create", {{"name", "blog"}, {"environments", {"web-pr-12"}}}, "kept for previews"},
      {"project_create", {{"name", std::string(25, 'a')}}, "up to 24 characters"},
      {"environment_create", {{"project", "shop"}, {"name", "production"}}, "environment production in project shop"},
      {"environment_create", {{"project", "nope"}, {"name", "staging"}}, "project nope in org default"},
      {"environment_delete", {{"project", "shop"}, {"name", "qa"}}, "environment qa in project shop"},
      {"environment_list", {{"project", "nope"}}, "project nope in org default"},
      {"project_delete", {{"name", "nope"}}, "project nope in org default"},
  };
  for (const auto& c : cases) {
    std::string got = refusal(c.tool, c.args);
    if (c.refused.empty()) {
      EXPECT_EQ(got, "") << c.tool << " " << c.args.dump();
    } else {
      EXPECT_NE(got.find(c.refused), std::string::npos) << c.tool << " " << c.args.dump() << ": " << got;
    }
  }
  // A project of only a name: one environment, no description, no
  // compose references.
  json blog = call("project_create", {{"name", "blog"}});
  EXPECT_EQ(blog["environments"], json::array({"production"}));
  // The creation answer leaves an absent description out, while project_list gives it as "", as
  // checked further down.
  EXPECT_FALSE(blog.contains("description"));
  EXPECT_FALSE(blog.contains("compose"));
  // Repeats right after themselves collapse.
  EXPECT_EQ(call("project_create", {{"name", "docs"}, {"environments", {"a", "a", "b", "a"}}})["environments"],
            json::array({"a", "b", "a"}));
  // An environment whose stack is a compose stack is refused.
  deploy_stack("shop-staging", {"web"});
  EXPECT_NE(refusal("environment_create", {{"project", "shop"}, {"name", "staging"}}).find("pick another name"),
            std::string::npos);
  try {
    // Frees the name again, because the views below need staging to be created.
    controller->remove(kyv_core::stack::qualified(org, "shop-staging"), false, std::chrono::seconds(0));
  } catch (const Error&) {
    // no incusd here: the definition goes, the removal carries on
  }

  // The views: an app, an attached compose stack whose service loses its
  // name to the app, an empty environment.
  call("environment_create", {{"project", "shop"}, {"name", "staging"}});
  call("app_create", {{"name", "web"}, {"project", "shop"}, {"source", {{"image", "nginx"}}}});
  // No deployment runs in this fixture, so the app's stack is put into the controller by hand.
  // Both it and cache then have a service called web, which makes the conflict.
  deploy_stack("shop-production", {"web"});  // the app stack as the controller holds it
  deploy_stack("cache", {"redis", "web"});
  apps->compose_attach(org, "shop", "production", "cache", false);
  json listed = call("project_list", json::object());
  json shop_view;
  // The listing holds the other projects too, so shop is found by name. If it were missing,
  // shop_view would stay null and the assertion after the loop would stop the test.
  for (const auto& p : listed["projects"]) {
    if (p["name"] == "shop") shop_view = p;
  }
  ASSERT_TRUE(shop_view.is_object()) << listed;
  EXPECT_EQ(shop_view["description"], "");
  const json& prod = shop_view["environments"][0];
  EXPECT_EQ(prod["name"], "production");
  EXPECT_EQ(prod["stack"], "shop-production");
  EXPECT_EQ(prod["apps"], json::array({"web"}));
  EXPECT_EQ(prod["compose"], (json::array({{{"name", "cache"}, {"services", {"redis", "web"}},
                                            {"deployed_at", 1700000000}}})));
  EXPECT_EQ(prod["conflicts"],
            (json::array({{{"service", "web"}, {"stack", "cache"}, {"winner", "shop-production"}}})));
  // An environment with nothing in it still has all its lists, as empty arrays rather than missing
  // keys. Environments come in the order they were created.
  EXPECT_EQ(shop_view["environments"][1],
            (json{{"name", "staging"}, {"stack", "shop-staging"}, {"apps", json::array()},
                  {"compose", json::array()}, {"conflicts", json::array()}}));

  // Deletes refused while apps or compose stacks remain, each named.
  EXPECT_NE(refusal("project_delete", {{"name", "shop"}}).find("project shop still has apps: web; delete them first"),
            std::string::npos);
  EXPECT_NE(refusal("environment_delete", {{"project", "shop"}, {"name", "production"}})
                .find("environment production still has apps: web"),
            std::string::npos);
  call("app_delete", {{"name", "web"}});
  EXPECT_NE(refusal("project_delete", {{"name", "shop"}}).find("project shop still has compose stacks: cache"),
            std::string::npos);
  EXPECT_NE(refusal("environment_delete", {{"project", "shop"}, {"name", "production"}})
                .find("environment production still has compose stacks: cache; remove them first (kyv stack rm)"),
            std::string::npos);
  // The last environment may go.
  call("environment_delete", {{"project", "blog"}, {"name", "production"}});
  EXPECT_EQ(call("environment_list", {{"project", "blog"}})["environments"], json::array());
  EXPECT_EQ(call("project_delete", {{"name", "blog"}}), (json{{"ok", true}}));
}

// A compose stack the controller no longer holds: a reference its removal
// left behind is not listed, and one removed while the listing runs
// (between the environment's read and the look at its definition) shows
// with "deployed_at" null.
TEST_F(AppToolsTest, ComposeStacksTheControllerDoesNotHold) {
  shop();
  auto remove = [&](const std::string& stack) {
    try {
      controller->remove(kyv_core::stack::qualified(org, stack), false, std::chrono::seconds(0));
    } catch (const Error&) {
      // no incusd here: the definition goes, the removal carries on
    }
  };
  // Both stacks are attached while the controller holds them. The first is lost during a listing,
  // the second before one.
  for (const char* stack : {"cache", "old"}) {
    deploy_stack(stack, {"redis"});
    apps->compose_attach(org, "shop", "production", stack, false);
  }
  remove("old");
  // shop is the only project and production its only environment, so the first of each is the
  // right one.
  auto compose = [&] { return call("project_list", json::object())["projects"][0]["environments"][0]["compose"]; };
  EXPECT_EQ(compose(), (json::array({{{"name", "cache"}, {"services", {"redis"}}, {"deployed_at", 1700000000}}})));
  // Runs once, in the middle of a listing, since it clears itself before removing the stack. The
  // services were already read and are still shown; only the later lookup of the definition finds
  // nothing.
  apps->inner()->after_compose_read = [&] {
    apps->inner()->after_compose_read = nullptr;
    remove("cache");
  };
  EXPECT_EQ(compose(), (json::array({{{"name", "cache"}, {"services", {"redis"}}, {"deployed_at", nullptr}}})));
  // The next listing starts with the stack gone, so its entry is dropped altogether, as with
  // "old".
  EXPECT_EQ(compose(), json::array());
}

// The same tools with the controller on the simulator, so deployments run.
class SimAppTools : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "state";
    // The client must point at the simulator before anything uses it: the default organisation is
    // created through it, and then the controller and the apps service are built on it.
    client.socket = sim.socket();
    kyv_core::org::names::ensure_default(client, [](const std::string&) {});
    secrets = kyv_apps::apps::testing::make_secrets(dir.path() / "secrets");
    controller.emplace(kyv_core::stack::controller::Controller::start_with(
        client, kyv_core::stack::Store::open(dir.path() / "stacks"), std::chrono::milliseconds(200), secrets, nullptr));
    apps.emplace(Apps::bare(root, client, *controller, secrets));
    apps->inner()->poll = std::chrono::milliseconds(100);
    // The probe answers "offline", and holds a deployment's lookup while
    // the test asks it to.
    apps->inner()->probe = [this](std::string_view, std::chrono::nanoseconds) {
      // Counts the lookup and wakes the test before waiting, so the test can tell that a
      // deployment has got this far. The wait gives up the lock meanwhile, which lets release()
      // take it. With hold false it returns at once, as for app_create's own lookup.
      std::unique_lock lock(mu);
      ++entered;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
      return kyv_core::image_check::ImageProbe::unchecked("offline");
    };
    register_tools(reg, Ctx{*apps, false, RemotePolicy{}});
  }
  void TearDown() override {
    // A failed assertion can end the test with hold still true. Releasing first lets a held
    // deployment move on, so that shutdown doesn't wait on it. The apps service goes before the
    // controller it works through.
    release();
    apps->shutdown(std::chrono::seconds(30));
    controller->shutdown();
  }
  void release() {
    // hold changes under the lock, so a probe can't check the old value and then miss the wake-up.
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  json call(const std::string& tool, const json& args) { return (*reg.find(tool)->handler)(args, testing::local()); }
  json wait_for(std::uint64_t id) { return apps->wait(org, "web", id, std::chrono::seconds(120)).summary(); }

  kyv_test::Sim sim;
  kyv_test::TempDir dir;
  fs::path root;
  kyv_core::client::Client client;
  std::shared_ptr<kyv_core::secrets::Secrets> secrets;
  // Optional because it is built in SetUp. It is declared after the client and secrets and before
  // the apps service, so destruction runs in reverse and the apps service goes before the
  // controller.
  std::optional<kyv_core::stack::controller::Controller> controller;
  std::optional<Apps> apps;
  OrgId org = OrgId::default_org();
  mcp::Registry reg;
  // Guards hold and entered, which the test and the thread running a deployment both use.
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int entered = 0;
};

TEST_F(SimAppTools, DeployQueueAndRollbacks) {
  EXPECT_EQ(call("project_create", {{"name", "shop"}})["environments"], json::array({"production"}));
  json created = call("app_create", {{"name", "web"}, {"project", "shop"}, {"source", {{"image", "docker:nginx"}}}});
  // The probe couldn't check the image, which costs a warning but doesn't stop the app from being
  // saved.
  EXPECT_NE(created["warning"].get<std::string>().find("saved unchecked"), std::string::npos) << created;
  // Live status appears only once the app has been deployed; compare the same call after the first
  // deployment.
  EXPECT_FALSE(call("app_get", {{"name", "web"}}).contains("status"));

  json d1 = call("app_deploy", {{"name", "web"}, {"wait", true}, {"timeout", "2m"}});
  ASSERT_EQ(d1["deployment"]["status"], "done") << d1;
  EXPECT_EQ(d1["deployment"]["trigger"], "manual");
  json got = call("app_get", {{"name", "web"}});
  EXPECT_EQ(got["status"]["state"], "converged") << got;
  EXPECT_EQ(got["status"]["replicas"], 1);
  EXPECT_EQ(got["service_name"], "web.shop-production");
  json d2 = call("app_env_set", {{"name", "web"}, {"env", "MODE=a\n"}, {"deploy", true}});
  // Waiting for the second deployment leaves the queue idle, so the next lookup counted is the
  // third one's.
  EXPECT_EQ(wait_for(d2["deployment"]["id"])["status"], "done");

  // Three quick deploys: the first runs, the third replaces the second.
  {
    std::lock_guard lock(mu);
    hold = true;
    entered = 0;
  }
  json d3 = call("app_deploy", {{"name", "web"}});
  {
    std::unique_lock lock(mu);
    // Makes sure the third deployment is running before more are queued. Were it still waiting,
    // the fourth would replace it and the statuses below would differ.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered > 0; }));
  }
  json d4 = call("app_deploy", {{"name", "web"}});
  json d5 = call("app_deploy", {{"name", "web"}});
  // This is the status at the time of the answer. The fifth deployment replaces it afterwards, and
  // its record then ends as superseded.
  EXPECT_EQ(d4["deployment"]["status"], "queued");
  release();
  EXPECT_EQ(wait_for(d5["deployment"]["id"])["status"], "done");
  EXPECT_EQ(wait_for(d3["deployment"]["id"])["status"], "done");
  json superseded = wait_for(d4["deployment"]["id"]);
  EXPECT_EQ(superseded["status"], "superseded") << superseded;

  // Back from 5 to 3 as deployment 6, then forward to 5 again.
  json r6 = call("app_rollback", {{"name", "web"}, {"wait", true}, {"timeout", "2m"}});
  EXPECT_EQ(r6["deployment"]["id"], 6);
  EXPECT_EQ(r6["deployment"]["rollback_of"], 3);
  EXPECT_EQ(r6["deployment"]["status"], "done") << r6;
  json r7 = call("app_rollback", {{"name", "web"}, {"wait", true}, {"timeout", "2m"}});
  EXPECT_EQ(r7["deployment"]["rollback_of"], 5) << r7;
  json listed = call("app_deployments", {{"name", "web"}});
  // The current deployment is the rollback's own id, 7, not the 5 that it restored.
  EXPECT_EQ(listed["current"], 7);
  EXPECT_EQ(call("app_delete", {{"name", "web"}}), (json{{"ok", true}}));
}

}  // namespace
}  // namespace kyv_daemon::daemon::apps
