// The template service over the real apps service and stack controller on
// the simulator: dry runs and name conflicts, ordered deploys with and
// without waiting, a stop at a failing app and its resume, the mends that
// keep an instance resumable, removal and description.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "kyv_apps/apps.h"
#include "kyv_apps/templates/catalog.h"
#include "kyv_core/org/names.h"
#include "kyv_core/secrets.h"
#include "kyv_core/secrets/age.h"
#include "kyv_core/secrets/keys.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/store.h"
#include "kyv_daemon/templates.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/server/mcp/errors.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
namespace tpl = kyv_apps::templates;
using kyv_apps::apps::Apps;
using kyv_core::error::Error;
using kyv_core::org::OrgId;
using kyv_daemon::daemon::read_args;
using kyv_daemon::daemon::templates::DeployArgs;
using kyv_daemon::daemon::templates::Templates;
using kyv_server::server::mcp::Caller;
using nlohmann::json;
using namespace std::chrono_literals;

// Three apps: db, then cache, then web (the main app); one generated
// password. `broken` puts cache on an image the simulator lacks.
std::string shop(bool broken) {
  // fmt reads doubled braces as literal ones, so `'${{{{pw}}}}'` is not needed: `env: {{PW:
  // '${{pw}}'}}` comes out as `env: {PW: '${pw}'}`. The single `{}` is the cache image, filled
  // from `broken`. A brace added to this YAML has to be doubled too.
  return fmt::format(
      "id: shop\nname: Shop\ndescription: a small shop\nversion: '1'\n"
      "variables:\n  - {{name: pw, type: password}}\n  - {{name: port, type: int, default: '8080'}}\n"
      "apps:\n"
      "  - {{name: db, image: 'docker:nginx', env: {{PW: '${{pw}}'}}}}\n"
      "  - {{name: cache, image: '{}', depends_on: [db]}}\n"
      "  - {{name: web, image: 'docker:nginx', depends_on: [cache], env: {{PORT: '${{port}}'}}}}\n"
      "main: web\n",
      broken ? "docker:kyv-test/absent:1" : "docker:nginx");
}

// Returns the message of the Error that `f` throws, or "" when it throws nothing, so comparing
// with a non-empty text also checks that the call was refused. An exception of another type passes
// through and fails the test.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

// gtest builds a new fixture for each test, so each one has its own simulator, temporary
// directory, secrets key and service. SetUp wires the parts from the bottom up: client, secrets,
// controller, apps, then the template service with a local catalog named `extra` that holds the
// shop template. Tests call the service directly and then check its answer against the stored
// record, the apps and the secrets. A test that edits a template has to call reload() before the
// service sees the edit.
class TemplateService : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "state";
    // The socket has to be set before the next call, which already uses the client, and before the
    // client is handed to the controller and the apps.
    client.socket = sim.socket();
    kyv_core::org::names::ensure_default(client, [](const std::string&) {});
    kyv_core::secrets::keys::KeySources ks;
    ks.key = kyv_core::secrets::age::Identity::generate().str();
    fs::create_directories(dir.path() / "secrets");
    secrets = std::make_shared<kyv_core::secrets::Secrets>(
        kyv_core::secrets::Secrets::open_or_create(dir.path() / "secrets", ks, {}));
    controller.emplace(kyv_core::stack::controller::Controller::start_with(
        client, kyv_core::stack::Store::open(dir.path() / "stacks"), 200ms, secrets, nullptr));
    apps.emplace(Apps::bare(root, client, *controller, secrets));
    // These limits and the probe are set before the service is built on the apps, so they hold for
    // the deploys the tests start.
    apps->inner()->poll = 100ms;
    apps->inner()->converge_limit = 20s;
    // Answers "unchecked" whatever the image, so no registry is asked. The absent image of
    // shop(true) is therefore not settled here; it shows up as a failed deployment of the cache
    // app.
    apps->inner()->probe = [](std::string_view, std::chrono::nanoseconds) {
      return kyv_core::image_check::ImageProbe::unchecked("offline");
    };
    write_template(shop(false));
    service.emplace(root, *apps, secrets, std::nullopt);
    // The `extra` catalog is a local directory and needs no fetch. If something did try to fetch,
    // the error would name the URL instead of reaching the network.
    auto catalogs = tpl::catalog::Catalogs::with_fetch(root, [](const std::string& url) -> std::string {
      throw Error::invalid("no fetch here: " + url);
    });
    catalogs->add({"extra", tpl::catalog::Format::Native, (dir.path() / "catalog").string()});
    service->set_catalogs(catalogs);
    // Fixed answers in place of facts about the machine: no known entrypoint and 25000 as the free
    // port, so a plan does not vary with where the test runs.
    tpl::Facts facts;
    facts.entrypoint = [](const std::string&) -> std::optional<std::vector<std::string>> { return std::nullopt; };
    facts.free_port = []() -> std::optional<std::uint16_t> { return 25000; };
    service->set_facts(facts);
  }
  // Runs after a failed assertion as well. The controller goes last because the apps were built on
  // it. One test has already shut the service down by itself, so a second shutdown has to be
  // accepted.
  void TearDown() override {
    apps->shutdown(30s);
    service->shutdown(30s);
    controller->shutdown();
  }
  // Writing under the same file name replaces that template, while another name adds a template
  // beside the shop. The stream is a temporary, so the file is closed and complete when the
  // statement ends.
  void write_template(const std::string& yaml, const std::string& file = "shop.yaml") {
    fs::create_directories(dir.path() / "catalog");
    std::ofstream(dir.path() / "catalog" / file) << yaml;
  }
  // A fresh catalogs handle, so an edited directory is read again.
  void reload() {
    // `extra` is not added again: the new handle is opened over the same root and finds the
    // catalog that SetUp registered there.
    auto catalogs = tpl::catalog::Catalogs::with_fetch(root, [](const std::string& url) -> std::string {
      throw Error::invalid("no fetch here: " + url);
    });
    service->set_catalogs(catalogs);
  }
  // Starts from the shop template and project and lets `extra` add or replace fields: `{{"name",
  // "ok"}}` gives template extra/shop, project shop, name ok. The result goes through read_args,
  // so the tests use the same parsing that the strictness test checks.
  DeployArgs args(json extra = json::object()) {
    json a = {{"template", "extra/shop"}, {"project", "shop"}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return read_args<DeployArgs>(a);
  }
  std::vector<std::string> secret_names() {
    std::vector<std::string> out;
    for (const auto& m : secrets->list(org.str())) out.push_back(m.name);
    return out;
  }
  std::vector<std::string> app_names() {
    std::vector<std::string> out;
    for (const auto& a : apps->list(org)) out.push_back(a.spec.name);
    return out;
  }

  // Members are destroyed in reverse order of declaration: the service goes before the apps, the
  // apps before the controller, and the temporary directory and simulator last. Keep a new member
  // below whatever it depends on.
  kyv_test::Sim sim;
  kyv_test::TempDir dir;
  fs::path root;
  kyv_core::client::Client client;
  std::shared_ptr<kyv_core::secrets::Secrets> secrets;
  // Optional because these can only be built in SetUp, once the socket, the directories and the
  // secrets exist.
  std::optional<kyv_core::stack::controller::Controller> controller;
  std::optional<Apps> apps;
  std::optional<Templates> service;
  OrgId org = OrgId::default_org();
  Caller local{Caller::Local{1000}};
};

TEST_F(TemplateService, ArgumentsAreReadStrictly) {
  struct Case {
    json args;
    std::string error;
  };
  // A braced list whose items are all pairs starting with a string becomes a JSON object, so
  // `{{"project", "p"}}` is an object with one field. The empty array has to be spelled
  // json::array(), and it is refused for its length rather than for a missing field.
  const std::vector<Case> cases = {
      {{{"project", "p"}}, "bad arguments: missing field `template`"},
      {{{"template", "t"}}, "bad arguments: missing field `project`"},
      {{{"template", "t"}, {"project", "p"}, {"extra", 1}},
       "bad arguments: unknown argument `extra`; expected one of `template`, `project`, `environment`, `name`, "
       "`values`, `dry_run`, `wait`, `timeout`, `org`"},
      {{{"template", "t"}, {"project", "p"}, {"values", {{"x", nullptr}}}}, "bad arguments: values: x: a string"},
      {{{"template", "t"}, {"project", "p"}, {"values", {{"x", json::array()}}}}, "bad arguments: values: x: a string"},
      {{{"template", "t"}, {"project", "p"}, {"values", "a"}},
       "bad arguments: values: invalid type: string \"a\", expected a map"},
      {{{"template", 5}, {"project", "p"}}, "bad arguments: template: invalid type: integer `5`, expected a string"},
      {json::array(), "bad arguments: invalid length 0, expected struct DeployArgs with 9 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { read_args<DeployArgs>(c.args); }), c.error) << c.args.dump();
  }
  // Numbers and booleans in `values` are turned into text, 8080 into "8080" and true into "true".
  // A null `environment` counts as not given, although a null inside `values` is refused above.
  auto a = read_args<DeployArgs>({{"template", "t"}, {"project", "p"}, {"values", {{"port", 8080}, {"debug", true}}},
                                  {"environment", nullptr}});
  EXPECT_EQ(a.values, (std::map<std::string, std::string>{{"port", "8080"}, {"debug", "true"}}));
  EXPECT_FALSE(a.environment);
}

TEST_F(TemplateService, DryRunsNameConflictsAndTheDefaultName) {
  auto free = service->deploy(org, args({{"dry_run", true}}), local);
  EXPECT_EQ(free["dry_run"], true);
  EXPECT_EQ(free["ref"], "extra/shop");
  // No name was given, so the instance is called after the template id, shop. The main app takes
  // that name as it is and the others get it as a prefix; the order follows depends_on: db, cache,
  // web.
  EXPECT_EQ(free["plan"]["order"], json({"shop-db", "shop-cache", "shop"}));
  ASSERT_EQ(free["plan"]["secrets"].size(), 1u);
  // The plan names the secret that a deploy would make but does not carry a value for it.
  EXPECT_FALSE(free["plan"]["secrets"][0].contains("value"));
  EXPECT_TRUE(app_names().empty());

  // The app names are taken in another project on purpose: names are unique in the org, so a
  // deploy into project shop still collides with an app in project other.
  apps->project_create(org, "other", "", {"production"});
  apps->create(org, kyv_apps::app::AppSpec::from_value(
                        json{{"name", "shop-db"}, {"project", "other"}, {"source", {{"image", "docker:nginx"}}}}));
  // A dry run reports conflicts in its answer instead of throwing. The text changes from "already
  // exists" to "already exist" once a second name is taken.
  auto one = service->deploy(org, args({{"dry_run", true}}), local);
  EXPECT_EQ(one["conflicts"], json({"app shop-db"}));
  EXPECT_EQ(one["error"], "app shop-db already exists in org default; pick another name (name=...)");
  apps->create(org, kyv_apps::app::AppSpec::from_value(
                        json{{"name", "shop"}, {"project", "other"}, {"source", {{"image", "docker:nginx"}}}}));
  auto two = service->deploy(org, args({{"dry_run", true}}), local);
  EXPECT_EQ(two["error"], "app shop-db, app shop already exist in org default; pick another name (name=...)");
  // The real deploy throws the same text that the dry run returned, now with a conflict code that
  // callers can test.
  try {
    service->deploy(org, args(), local);
    FAIL() << "a taken name deployed";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "already_exists");
    EXPECT_TRUE(e.is_conflict());
    EXPECT_EQ(e.message(), "app shop-db, app shop already exist in org default; pick another name (name=...)");
  }

  // A long id gives a 20-character name without trailing hyphens.
  write_template("id: abcdefghijklmnopqrs--tail\nname: Long\napps:\n  - {name: web, image: 'docker:nginx'}\n",
                 "long.yaml");
  reload();
  auto lng = service->deploy(org, read_args<DeployArgs>({{"template", "extra/abcdefghijklmnopqrs--tail"},
                                                     {"project", "p2"},
                                                     {"dry_run", true}}),
                             local);
  // The id has 19 letters before its two hyphens. Cut to 20 characters it is
  // `abcdefghijklmnopqrs-`, and dropping the trailing hyphen leaves the 19 letters.
  EXPECT_EQ(lng["plan"]["instance"], "abcdefghijklmnopqrs");
  // A bad limit is refused before anything is made.
  EXPECT_EQ(message_of([&] { service->deploy(org, args({{"timeout", "soon"}, {"name", "t2"}}), local); }).empty(),
            false);
  // Not even the directory for records exists, so neither the dry runs nor the refused deploys
  // above wrote an instance.
  EXPECT_FALSE(fs::exists(service->instances_dir(org)));
}

TEST_F(TemplateService, AWaitedDeployThenADeployStoppedAtAFailingAppResumesAfterTheFix) {
  // All three reach done, with the project made and the secret labelled.
  auto done = service->deploy(org, args({{"wait", true}, {"name", "ok"}}), local);
  ASSERT_EQ(done["deployments"].size(), 3u) << done.dump();
  for (const auto& r : done["deployments"]) EXPECT_EQ(r["deployment"]["status"], "done") << r.dump();
  // The answer shows the finished run: no marker of a run in progress.
  EXPECT_TRUE(done["instance"]["stopped"].is_null()) << done.dump();
  auto rec = service->read_instance(org, "ok");
  // ASSERT rather than EXPECT, because the lines below dereference the record.
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->stopped);
  EXPECT_EQ(rec->apps, (std::vector<std::string>{"ok-db", "ok-cache", "ok"}));
  EXPECT_EQ(rec->secrets, (std::vector<std::string>{"tpl.ok.pw"}));
  EXPECT_EQ(rec->variables.at("port"), "8080");
  EXPECT_EQ(apps->project_get(org, "shop").environments, (std::vector<std::string>{"production"}));
  auto meta = secrets->inspect(org.str(), "tpl.ok.pw");
  EXPECT_EQ(meta.labels.at("kyv.template"), "extra/shop");
  EXPECT_EQ(meta.labels.at("kyv.template.instance"), "ok");
  // A second deploy of a finished instance is refused as taken.
  EXPECT_NE(message_of([&] { service->deploy(org, args({{"name", "ok"}}), local); })
                .find("template instance ok"),
            std::string::npos);

  // Now the middle app cannot start.
  write_template(shop(true));
  reload();
  // The run goes app by app and ends at the first failure: db is done, cache fails, and the main
  // app is left alone. That is why there are two deployments here and not three.
  auto stopped = service->deploy(org, args({{"wait", true}, {"name", "bad"}, {"timeout", "90s"}}), local);
  ASSERT_EQ(stopped["deployments"].size(), 2u) << stopped.dump();
  EXPECT_EQ(stopped["deployments"][0]["deployment"]["status"], "done");
  EXPECT_EQ(stopped["deployments"][1]["deployment"]["status"], "failed");
  auto bad = service->read_instance(org, "bad");
  ASSERT_TRUE(bad && bad->stopped);
  // The record keeps what a resume needs: the app that failed, the ones after it in order, and the
  // failed deployment's own error as the reason.
  EXPECT_EQ(bad->stopped->app, "bad-cache");
  EXPECT_EQ(bad->stopped->not_started, (std::vector<std::string>{"bad"}));
  EXPECT_EQ(bad->stopped->reason, stopped["deployments"][1]["deployment"]["error"]);
  EXPECT_EQ(stopped["instance"]["stopped"],
            json({{"app", "bad-cache"}, {"not_started", {"bad"}}, {"reason", bad->stopped->reason}}));
  EXPECT_TRUE(apps->deployments(org, "bad").empty());

  // The fix: the app's image is one the simulator has. The resume redeploys
  // the stopped app and the one after it, with the secret kept.
  apps->update(org, "bad-cache", json{{"source", {{"image", "docker:nginx"}}}});
  auto resumed = service->deploy(org, args({{"wait", true}, {"name", "bad"}, {"values", {{"port", "1"}}}}), local);
  EXPECT_EQ(resumed["resumed"], json({"bad-cache", "bad"})) << resumed.dump();
  ASSERT_EQ(resumed["deployments"].size(), 2u);
  EXPECT_EQ(resumed["deployments"][1]["deployment"]["status"], "done");
  EXPECT_TRUE(resumed["instance"]["stopped"].is_null()) << resumed.dump();
  EXPECT_FALSE(service->read_instance(org, "bad")->stopped);
  // Still one deployment from the first run: the resume starts at the stopped app and does not
  // deploy db again.
  EXPECT_EQ(apps->deployments(org, "bad-db").size(), 1u);

  // Removal: apps last first, the record's secrets and any later one with
  // the prefix.
  secrets->create(org.str(), "tpl.bad.later", std::nullopt, "x", {});
  auto removed = service->remove(org, "bad");
  // The reverse of the deploy order, so an app is removed before the one it depends on.
  EXPECT_EQ(removed["apps"], json({"bad", "bad-cache", "bad-db"}));
  EXPECT_EQ(removed["secrets"], json({"tpl.bad.later", "tpl.bad.pw"}));
  EXPECT_FALSE(service->read_instance(org, "bad"));
  EXPECT_EQ(message_of([&] { service->remove(org, "bad"); }), "template instance bad not found");
  // The capital letter makes the name invalid, and that is reported before any lookup: the message
  // starts with the name error and not with "not found".
  EXPECT_EQ(message_of([&] { service->remove(org, "Bad"); }).find("app name \"Bad\""), 0u);
}

TEST_F(TemplateService, WithoutWaitTheAnswerComesAtOnceAndARunningInstanceIsNotDeployedTwice) {
  // `mu` guards both flags. The run sets `held` when it reaches its outcome write and then sleeps
  // until the test sets `release`, which lets the test look at a run that has not ended without
  // relying on timing.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  // The outcome's write waits here, while the run is still registered.
  service->before_outcome_write() = [&] {
    std::unique_lock lock(mu);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto answer = service->deploy(org, args({{"name", "bg"}}), local);
  EXPECT_EQ(answer["first_deployment"]["app"], "bg-db");
  EXPECT_EQ(answer["deploying"], json({"bg-db", "bg-cache", "bg"}));
  // The record keeps the resume marker; the answer does not show it.
  EXPECT_TRUE(answer["instance"]["stopped"].is_null()) << answer.dump();
  // The outcome cannot be written before `release`, so this read is sure to find the marker that
  // was stored before the answer. If the daemon died now, that marker is what a later deploy would
  // resume from.
  auto rec = service->read_instance(org, "bg");
  ASSERT_TRUE(rec && rec->stopped);
  EXPECT_EQ(rec->stopped->reason, kyv_daemon::daemon::templates::kNotFinished);
  {
    // Waits until the run stands in the hook. From here on it is known to be registered still, so
    // the second deploy meets a running instance and not a finished one.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held; });
  }
  // A conflict: the run of that instance is going on.
  try {
    service->deploy(org, args({{"name", "bg"}}), local);
    ADD_FAILURE() << "a second deploy of a running instance was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "template instance \"bg\" is still deploying");
    EXPECT_EQ(e.code(), "already_exists");
    EXPECT_EQ(kyv_server::server::mcp::status_of(e.code()), 409);
  }
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  service->before_outcome_write() = nullptr;
  // Waits for the background run to end, so the record read next is the final one. A false result
  // would mean that the run outlasted the limit.
  ASSERT_TRUE(service->shutdown(120s));
  EXPECT_FALSE(service->read_instance(org, "bg")->stopped);
}

TEST_F(TemplateService, ARunThatCouldNotStartResumesWithTheSameSecrets) {
  // Makes the start of the run's thread fail after the apps, the secret and the record have been
  // made. Unlike a record that cannot be written, this does not undo the deploy: what was made
  // stays and can be resumed.
  service->refuse_thread() = [] { return true; };
  std::string msg = message_of([&] { service->deploy(org, args({{"name", "nt"}}), local); });
  EXPECT_TRUE(msg.starts_with("start the deploy: ")) << msg;
  auto rec = service->read_instance(org, "nt");
  ASSERT_TRUE(rec && rec->stopped);
  // Nothing was deployed, so the marker stands at the first app and the other two are listed as
  // not started.
  EXPECT_EQ(rec->stopped->app, "nt-db");
  EXPECT_EQ(rec->stopped->reason, msg);
  EXPECT_EQ(rec->stopped->not_started, (std::vector<std::string>{"nt-cache", "nt"}));
  // Kept for the comparison at the end: a resume that generated a new password would fail it.
  std::string pw = secrets->get(org.str(), "tpl.nt.pw").value;
  // As after a restart: a new service over the same root resumes.
  service->refuse_thread() = nullptr;
  auto resumed = service->deploy(org, args({{"name", "nt"}, {"wait", true}}), local);
  EXPECT_EQ(resumed["resumed"], json({"nt-db", "nt-cache", "nt"})) << resumed.dump();
  EXPECT_FALSE(service->read_instance(org, "nt")->stopped);
  EXPECT_EQ(secrets->get(org.str(), "tpl.nt.pw").value, pw);
}

TEST_F(TemplateService, ARemovalBetweenTheOutcomesReadAndWriteLeavesNoRecord) {
  // A finished deploy puts a real record in place before the hook is set, so the hook fires only
  // for the direct record_outcome call below.
  service->deploy(org, args({{"dry_run", false}, {"wait", true}, {"name", "gone"}}), local);
  tpl::Stopped s{"gone", "x", {}};
  bool started = false;
  service->before_outcome_write() = [&] {
    // Acts once only, so a further call of the hook does nothing.
    if (started) return;
    started = true;
    // The record is gone from under the outcome.
    fs::remove(service->instance_path(org, "gone"));
  };
  // Called directly, without a run, to hit the gap between reading the record and writing it. The
  // write must not bring back a record that was removed in that gap, or a deleted instance would
  // reappear.
  service->record_outcome(org, "gone", s);
  EXPECT_FALSE(service->read_instance(org, "gone"));
}

// The record cannot be written, so the deploy undoes what it made; the steps
// that fail are logged and what they leave is named, and the write's own
// error is still the answer.
TEST_F(TemplateService, AFailedUndoStepIsLoggedAndTheOthersStillRun) {
  const auto apps_before = app_names();
  const auto secrets_before = secret_names();
  // A plain file now has the path where the directory of records belongs, so writing the record
  // fails after the apps and the secret have been made.
  fs::create_directories(service->instances_dir(org).parent_path());
  std::ofstream(service->instances_dir(org)) << "in the way";
  std::vector<std::string> steps;
  // The hook is given the name of each undo step before it runs; throwing from it makes that step
  // fail. One app and the secret are held, so a failure falls in the middle of the steps as well
  // as at their end.
  service->before_undo_step() = [&](const std::string& step) {
    steps.push_back(step);
    if (step == "app u-cache" || step == "secret tpl.u.pw") throw Error::invalid("held by the test");
  };
  ::testing::internal::CaptureStderr();
  const std::string msg = message_of([&] { service->deploy(org, args({{"name", "u"}}), local); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  service->before_undo_step() = nullptr;

  EXPECT_FALSE(msg.empty());
  EXPECT_EQ(msg.find("held by the test"), std::string::npos) << "the deploy's own error answers: " << msg;
  // Undo goes backwards through the apps and then to the secrets. The list includes app u-db,
  // which comes after the failed u-cache, so one failure does not end the undo.
  EXPECT_EQ(steps, (std::vector<std::string>{"app u", "app u-cache", "app u-db", "secret tpl.u.pw"}));
  EXPECT_NE(err.find("kyv serve: template deploy in default: undo app u-cache: held by the test\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("kyv serve: template deploy in default: undo secret tpl.u.pw: held by the test\n"),
            std::string::npos)
      << err;
  // Only failed steps are logged; u-db was deleted without trouble and leaves no line.
  EXPECT_EQ(err.find("undo app u-db"), std::string::npos) << err;
  auto left = app_names();
  std::erase_if(left, [&](const std::string& a) {
    return std::find(apps_before.begin(), apps_before.end(), a) != apps_before.end();
  });
  EXPECT_EQ(left, std::vector<std::string>{"u-cache"}) << "the other apps were still deleted";
  // The kept app keeps its own secrets; of the template's, only the held one stays.
  auto kept = secret_names();
  // Drops names without the `tpl.` prefix and those that existed before the deploy, which leaves
  // only what this template made.
  std::erase_if(kept, [&](const std::string& n) {
    return !n.starts_with("tpl.") ||
           std::find(secrets_before.begin(), secrets_before.end(), n) != secrets_before.end();
  });
  EXPECT_EQ(kept, std::vector<std::string>{"tpl.u.pw"});
}

TEST_F(TemplateService, DescribeShowsWhatACallerMayGive) {
  write_template(
      "id: one\nname: One\nvariables:\n  - {name: fixed, value: v}\n  - {name: pw, type: password, required: true}\n"
      "  - {name: host, type: domain}\n  - {name: who, type: string}\napps:\n  - {name: web, image: 'docker:nginx', "
      "port: 80}\n",
      "one.yaml");
  reload();
  auto d = service->describe("extra/one");
  // The template names no main app; its single app, web, is taken.
  EXPECT_EQ(d["main"], "web");
  EXPECT_FALSE(d.contains("compatibility"));
  // Three of the four variables are listed: `fixed` has a set value, so a caller cannot give it.
  // The order of the template is kept: pw, host, who.
  ASSERT_EQ(d["variables"].size(), 3u) << d.dump();
  EXPECT_EQ(d["variables"][0]["name"], "pw");
  // pw is both required and generated. The domain `host` is neither, while the plain string `who`,
  // which has no default and is not generated, comes out as required without the template saying
  // so.
  EXPECT_EQ(d["variables"][0]["required"], true);
  EXPECT_EQ(d["variables"][0]["generated"], true);
  EXPECT_EQ(d["variables"][1]["required"], false);
  EXPECT_EQ(d["variables"][1]["generated"], false);
  EXPECT_EQ(d["variables"][2]["required"], true);
  EXPECT_EQ(d["apps"][0]["port"], 80);
  // The definition still holds all four variables, `fixed` included; only the list for callers
  // leaves it out.
  EXPECT_EQ(d["definition"]["variables"].size(), 4u);
  EXPECT_EQ(d["template"]["ref"], "extra/one");
}

}  // namespace
