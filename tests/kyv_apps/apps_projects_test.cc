// Projects, their environments and the compose stacks they own, on the
// apps service over a controller with no incusd behind it.
#include <gtest/gtest.h>


#include "kyv_apps/app.h"
#include "kyv_apps/apps.h"
#include "kyv_core/error.h"
#include "kyv_core/record.h"
#include "kyv_core/stack/names.h"
#include "apps_fixture.h"

namespace kyv_apps::apps {
namespace {

using kyv_core::error::Error;
using nlohmann::json;
using testing::store_app;
using testing::write_file;

// Gives back the text of the Error that f throws, or an empty string when f returns normally, so
// comparing with "" asserts that a call was accepted. Exceptions of other types pass through and
// fail the test.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

class Projects : public testing::OfflineApps {
 protected:
  // A stack installed in the controller; `app` labels its services as an
  // app's.
  void deploy(const std::string& stack, const std::vector<std::string>& services, bool app = false) {
    json svcs = json::object();
    for (const auto& s : services) {
      json svc = {{"image", "nginx"}};
      // The label is what tells an app stack from a compose stack: below, compose_stack_exists
      // answers false for a stack deployed with it, although stack_live answers true.
      if (app) svc["labels"] = {{"kyv.app", s}};
      svcs[s] = svc;
    }
    json j = {{"name", stack}, {"org", org.str()}, {"file", {{"services", svcs}}}, {"base_dir", "/srv"}, {"deployed_at", 1}};
    controller->apply(std::make_shared<const kyv_core::stack::StackDef>(kyv_core::stack::StackDef::from_json_value(j)));
  }
  // An Error from the removal is swallowed, so a test that relies on the stack being gone has to
  // see it in the service's answers afterwards.
  void undeploy(const std::string& stack) {
    try {
      controller->remove(kyv_core::stack::qualified(org, stack), false, std::chrono::seconds(0));
    } catch (const Error&) {
    }
  }
  fs::path projects() const { return Apps::apps_dir(root, org) / "projects"; }
  // Writes the reference straight into the project record, past the checks of compose_attach, so a
  // test can choose the time itself. If project_get throws, a new record with just this
  // environment is saved.
  void attach(const std::string& stack, const std::string& project, const std::string& env, std::int64_t at) {
    app::Project p;
    try {
      p = apps->project_get(org, project);
    } catch (const Error&) {
      p.name = project;
      p.environments = {env};
    }
    p.compose.push_back(app::ComposeRef{stack, env, at});
    apps->save_project(org, p);
  }
};

TEST_F(Projects, RecordsAndLiveness) {
  EXPECT_TRUE(apps->projects_raw(org).empty());
  apps->project_create(org, "shop", "", {});
  // Three files that must not turn up in the list: a wrong extension, a .json with no name before
  // it, and text that does not parse.
  write_file(projects() / "notes.txt", "not a project");
  write_file(projects() / ".json", "{}");
  write_file(projects() / "broken.json", "{ not json");
  auto listed = apps->projects_raw(org);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "shop");
  EXPECT_EQ(listed[0].environments, std::vector<std::string>{"production"});
  EXPECT_THROW(apps->project_get(org, "broken"), Error);
  EXPECT_EQ(message_of([&] { apps->project_get(org, "ghost"); }), "project ghost in org default not found");

  deploy("shop-production", {"web"}, true);
  deploy("empty", {});
  EXPECT_FALSE(apps->compose_stack_exists(org, "shop-production"));
  EXPECT_TRUE(apps->compose_stack_exists(org, "empty"));
  EXPECT_FALSE(apps->compose_stack_exists(org, "unknown"));
  EXPECT_TRUE(apps->stack_live(org, "shop-production"));
  EXPECT_FALSE(apps->stack_live(org, "unknown"));

  // The owner map is built once per change of the project files.
  apps->owners(org);
  // The call before has filled the map, so the counter must stand still over owners and
  // compose_owner, which share it.
  auto reads = apps->inner()->project_reads.load();
  apps->owners(org);
  apps->compose_owner(org, "empty");
  EXPECT_EQ(apps->inner()->project_reads.load(), reads);
  apps->environment_create(org, "shop", "staging");
  reads = apps->inner()->project_reads.load();
  apps->owners(org);
  EXPECT_GT(apps->inner()->project_reads.load(), reads);
}

TEST_F(Projects, CreateAndDeleteProjectsAndEnvironments) {
  struct Case {
    std::string name;
    std::vector<std::string> given;
    std::vector<std::string> stored;
  };
  // No environments means production. Repeats collapse when they are neighbours: staging, staging,
  // dev becomes staging, dev, while x, y, x is stored whole.
  for (const Case& c : std::vector<Case>{{"a", {}, {"production"}},
                                         {"b", {"staging", "staging", "dev"}, {"staging", "dev"}},
                                         {"c", {"x", "y", "x"}, {"x", "y", "x"}}}) {
    auto p = apps->project_create(org, c.name, "", c.given);
    EXPECT_EQ(p.environments, c.stored) << c.name;
    EXPECT_EQ(apps->project_get(org, c.name), p) << c.name;
  }
  EXPECT_EQ(message_of([&] { apps->project_create(org, "a", "", {}); }), "project a already exists");

  // Environment prod of project web would run as web-prod, the name just taken. The refusal must
  // leave no web.json behind.
  deploy("web-prod", {"app"});
  EXPECT_EQ(message_of([&] { apps->project_create(org, "web", "", {"prod"}); }),
            "web + prod: the environment would run as stack web-prod, which is a compose stack; pick another name");
  EXPECT_FALSE(fs::exists(projects() / "web.json"));
  EXPECT_EQ(message_of([&] { apps->environment_create(org, "a", "production"); }),
            "environment production in project a already exists");
  EXPECT_EQ(message_of([&] { apps->environment_delete(org, "a", "nope"); }), "environment nope in project a not found");

  // The app names no environment, yet it also blocks the removal of production, the one
  // environment project a has.
  store_app(root, org, {{"name", "api"}, {"project", "a"}, {"source", {{"image", "nginx"}}}});
  EXPECT_EQ(message_of([&] { apps->project_delete(org, "a"); }), "project a still has apps: api; delete them first");
  EXPECT_EQ(message_of([&] { apps->environment_delete(org, "a", "production"); }),
            "environment production still has apps: api; delete them first");

  deploy("db", {"postgres"});
  attach("db", "b", "dev", 5);
  EXPECT_EQ(message_of([&] { apps->project_delete(org, "b"); }),
            "project b still has compose stacks: db; remove them first (kyv stack rm)");
  EXPECT_EQ(message_of([&] { apps->environment_delete(org, "b", "dev"); }),
            "environment dev still has compose stacks: db; remove them first (kyv stack rm)");
  // Index 1 is b, listed between a and c. Its reference is shown while db is deployed and is left
  // out once the stack is gone, without a detach.
  EXPECT_EQ(apps->project_list(org)[1].compose.size(), 1u);
  undeploy("db");
  EXPECT_TRUE(apps->project_list(org)[1].compose.empty());
  // The last environment may go; a gone stack does not hold it back.
  EXPECT_TRUE(apps->environment_delete(org, "b", "dev").compose.empty());
  EXPECT_TRUE(apps->environment_delete(org, "b", "staging").environments.empty());
  apps->project_delete(org, "b");
  EXPECT_FALSE(fs::exists(projects() / "b.json"));
}

TEST_F(Projects, AComposeStackDeployedBetweenCheckAndSaveIsCaught) {
  apps->project_create(org, "shop", "", {});
  std::string stack;
  // The hook deploys the clashing stack after the first name check, so the refusal has to come
  // from another check made under the lock. It captures stack by reference, which lets each step
  // below choose the name. Project shop is created before the hook is set, or the hook would run
  // for it with an empty name.
  apps->inner()->before_projects_lock = [&] { deploy(stack, {"web"}); };
  stack = "late-prod";
  EXPECT_EQ(message_of([&] { apps->project_create(org, "late", "", {"prod"}); }),
            "late + prod: the environment would run as stack late-prod, which is a compose stack; pick another name");
  EXPECT_FALSE(fs::exists(projects() / "late.json"));
  stack = "shop-dev";
  EXPECT_EQ(message_of([&] { apps->environment_create(org, "shop", "dev"); }),
            "shop + dev: the environment would run as stack shop-dev, which is a compose stack; pick another name");
  EXPECT_EQ(apps->project_get(org, "shop").environments, std::vector<std::string>{"production"});
}

TEST_F(Projects, Ownership) {
  apps->project_create(org, "shop", "", {"production", "staging"});
  // None of these stacks is deployed, so the answer rests on the name and the project records:
  // project, dash, environment, with a -pr-12 after it still counting as the apps' own. shop-prod
  // matches no environment of shop.
  for (auto [stack, want] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"shop-production", "apps"},
           {"shop-staging", "apps"},
           {"shop-staging-pr-12", "apps"},
           {"shop-prod", std::nullopt},
           {"kyv-tunnel", "ingress"}}) {
    EXPECT_EQ(apps->managed_by(org, stack), want) << stack;
  }

  // The result is cut to 19 characters, the attempt's suffix included. From
  // analytics-warehouse-prod, attempt 1 keeps 19 characters, attempt 2 keeps 17 and adds -2,
  // attempt 12 keeps 16 and adds -12.
  for (auto [stack, attempt, want] : std::vector<std::tuple<std::string, unsigned, std::string>>{
           {"shop-db", 1, "shop-db"},
           {"shop-db", 2, "shop-db-2"},
           {"analytics-warehouse-prod", 1, "analytics-warehouse"},
           {"analytics-warehouse-prod", 2, "analytics-warehou-2"},
           {"analytics-warehouse-prod", 12, "analytics-wareho-12"}}) {
    EXPECT_EQ(project_candidate(stack, attempt), want) << stack << " " << attempt;
  }

  using Owner = std::tuple<std::string, std::string, bool>;
  // The flag says that the project would be new. The stack name is used whole, so blog-production
  // proposes a project of that same name, not blog.
  EXPECT_EQ(apps->default_owner(org, "blog"), (Owner{"blog", "production", true}));
  EXPECT_EQ(apps->default_owner(org, "blog-production"), (Owner{"blog-production", "production", true}));
  deploy("x-production", {"web"});
  // Project x would run its apps as x-production, which is a compose stack by now, so the second
  // candidate, x-2, is taken.
  EXPECT_EQ(apps->default_owner(org, "x"), (Owner{"x-2", "production", true}));
  // A 30-character stack that is its own candidate's production stack.
  EXPECT_EQ(apps->default_owner(org, "abcdefghijklmnopqrs-production"),
            (Owner{"abcdefghijklmnopq-2", "production", true}));
  apps->project_create(org, "blog", "", {"staging", "dev"});
  // An existing project is reused with the first environment in its record, here staging, and the
  // flag turns false.
  EXPECT_EQ(apps->default_owner(org, "blog"), (Owner{"blog", "staging", false}));

  // Attach, again, elsewhere while live, and after the stack went.
  deploy("db", {"postgres"});
  auto first = apps->compose_attach(org, "shop", "production", "db", false);
  auto again = apps->compose_attach(org, "shop", "production", "db", false);
  EXPECT_EQ(again, first);
  EXPECT_EQ(message_of([&] { apps->compose_attach(org, "shop", "staging", "db", false); }),
            "stack db belongs to shop/production; a stack stays where it is");
  EXPECT_EQ(apps->compose_owner(org, "db"), first);
  EXPECT_EQ(message_of([&] { apps->compose_attach(org, "shop", "production", "shop-staging", false); }),
            "stack shop-staging is where project shop's environment staging runs its apps; pick another name");
  // The last argument is false, so a missing project is an error. With true, as for fresh below,
  // it is created with the named environment.
  EXPECT_EQ(message_of([&] { apps->compose_attach(org, "ghost", "production", "db2", false); }),
            "project ghost in org default not found");
  undeploy("db");
  // The undeploy touched no project file, yet a stack that is not live has no owner and may be
  // attached elsewhere. The old reference is replaced, which is why a single entry is left, in
  // staging.
  EXPECT_EQ(apps->compose_owner(org, "db"), std::nullopt);
  apps->compose_attach(org, "shop", "staging", "db", false);
  auto shop = apps->project_get(org, "shop");
  ASSERT_EQ(shop.compose.size(), 1u);
  EXPECT_EQ(shop.compose[0].environment, "staging");
  apps->compose_attach(org, "fresh", "production", "cache", true);
  EXPECT_EQ(apps->project_get(org, "fresh").environments, std::vector<std::string>{"production"});
  apps->compose_detach(org, "cache");
  EXPECT_TRUE(apps->project_get(org, "fresh").compose.empty());
  apps->compose_detach(org, "never-attached");
}

TEST_F(Projects, ContestAndDnsScope) {
  // Names are compared without regard to case, and the environment's apps come first: Api of tools
  // loses to api. Among stacks the lower number wins, so tools keeps cache from data. At 20 each,
  // alpha beats data on db by name, though it is listed later. Names within one stack, web and
  // Web, do not contest each other.
  std::vector<Member> members{{"tools", 10, {"Api", "cache"}},
                              {"data", 20, {"cache", "db"}},
                              {"alpha", 20, {"db", "db_"}},
                              {"twins", 30, {"web", "Web"}}};
  auto lost = contest("shop-production", {"api"}, members);
  std::map<std::pair<std::string, std::string>, std::string> want{
      {{"tools", "Api"}, "shop-production"}, {{"data", "cache"}, "tools"}, {{"data", "db"}, "alpha"}};
  EXPECT_EQ(lost, want);

  apps->project_create(org, "shop", "", {});
  deploy("shop-production", {"api"}, true);
  deploy("tools", {"Api", "cache"});
  apps->compose_attach(org, "shop", "production", "tools", false);
  // This record makes api an app of shop/production, which takes that name from tools and leaves
  // cache as the one service in its scope.
  store_app(root, org, {{"name", "api"}, {"project", "shop"}, {"source", {{"image", "nginx"}}}});
  auto scope = apps->dns_scope(org, "tools");
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->name, "shop-production");
  EXPECT_EQ(scope->services, std::set<std::string>{"cache"});
  EXPECT_FALSE(apps->dns_scope(org, "shop-production"));
  EXPECT_FALSE(apps->dns_scope(org, "unowned"));
  EXPECT_TRUE(apps->scope_fn()(org, "tools"));

  EXPECT_EQ(message_of([&] { apps->compose_check(org, "shop", "production", "shop-production", {"x"}); }),
            "stack shop-production is run by a project's apps; change it through them (app_update, app_deploy)");
  EXPECT_EQ(message_of([&] { apps->compose_check(org, "shop", "production", "more", {"Api"}); }),
            "service Api of stack more: shop/production has an app named api, and both would be "
            "api.shop-production; rename one");
  EXPECT_EQ(message_of([&] { apps->compose_check(org, "shop", "production", "more", {"cache"}); }),
            "service cache of stack more: stack tools in shop/production has a service cache, and both would be "
            "cache.shop-production; rename one");
  // A redeploy of tools keeps its own names.
  EXPECT_EQ(message_of([&] { apps->compose_check(org, "shop", "production", "tools", {"cache"}); }), "");
}

TEST_F(Projects, AdoptionAttachesUnownedComposeStacks) {
  apps->project_create(org, "shop", "", {});
  deploy("blog", {"web"});
  deploy("shop-production", {"api"}, true);
  deploy("shop-production-pr-3", {"api"}, true);
  deploy("kyv-tunnel", {"tunnel"});
  deploy("labelled", {"x"}, true);
  std::vector<std::pair<OrgId, std::string>> stacks;
  // One stack of each kind: unowned compose, a project's apps, a preview of them, ingress, and
  // labelled services without a project. Just blog may be adopted.
  for (auto s : {"blog", "shop-production", "shop-production-pr-3", "kyv-tunnel", "labelled"}) stacks.emplace_back(org, s);
  auto out = apps->adopt_compose_stacks(stacks);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0]);
  EXPECT_EQ(*out[0], "org default: stack blog belongs to blog/production (a new project)");
  // added_at is taken from the answer itself, so the comparison pins project and environment and
  // leaves the time open.
  EXPECT_EQ(apps->compose_owner(org, "blog"), (ComposeOwner{"blog", "production", apps->compose_owner(org, "blog")->added_at}));
  EXPECT_TRUE(apps->adopt_compose_stacks(stacks).empty());
}

}  // namespace
}  // namespace kyv_apps::apps
