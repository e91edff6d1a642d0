// Manifest plans and applies against stored apps: the actions, the
// removals, the diff beside diff(1)'s, placed problems, and a change
// landing between a plan and its apply.
#include "kyv_apps/apps/manifest.h"

#include <gtest/gtest.h>

#include "apps_fixture.h"
#include "kyv_core/error.h"
#include "support/paths.h"

namespace kyv_apps::apps {
namespace {

using kyv_core::error::Error;
using kyv_core::image_check::ImageProbe;
using nlohmann::json;

// Checks manifest::plan and manifest::apply by feeding them YAML against apps stored in an offline
// service. A test typically stores an app, edits its JSON form, exports that as YAML and plans it,
// then looks at the action, removals and diff or applies the plan. The fixture supplies the
// project the documents refer to and an image probe whose answer a test can change midway. A plan
// is a snapshot: apply refuses it if the stored app has changed since.
class ManifestPlans : public testing::OfflineApps {
 protected:
  void SetUp() override {
    OfflineApps::SetUp();
    // The hook reads probe_answer at each call, so assigning the member later changes the answers
    // from then on; docker:nope is missing whatever it holds.
    apps->inner()->probe = [this](std::string_view ref, std::chrono::nanoseconds) {
      return ref == "docker:nope" ? ImageProbe::missing("manifest unknown") : probe_answer;
    };
    apps->project_create(org, "shop", "", {"production", "staging"});
  }
  // Fills each optional field whose loss ActionsAndRemovals expects to see reported, with two
  // domains, variables and volumes so that one of each can be dropped while the other stays.
  app::App web() {
    app::AppSpec spec = app::AppSpec::from_value(
        {{"name", "web"},
         {"project", "shop"},
         {"source", {{"image", "docker:nginx"}}},
         {"env", "A=1\nB=2\n"},
         {"domains", json::array({{{"host", "a.example.com"}}, {{"host", "b.example.com"}}})},
         {"volumes", json::array({"data:/data", "cache:/cache"})},
         {"ports", json::array({"127.0.0.1:8080:80"})},
         {"files", json::array({{{"path", "/etc/app.conf"}, {"secret", "conf"}}})},
         {"healthcheck", {{"test", json::array({"CMD", "true"})}}},
         {"user", "1000"},
         {"port", 80}});
    // The files entry refers to this secret by name, so it is stored before the app is created.
    apps->inner()->secrets->set(org.str(), "conf", "x=1");
    return apps->create(org, spec).first;
  }
  // For documents expected to plan: a problem becomes an exception carrying its rendered text,
  // which fails the test with the reason. Tests of refusals call manifest::plan themselves.
  manifest::Plan planned(const std::string& text) {
    auto p = manifest::plan(*apps, org, text);
    if (!p) throw std::runtime_error(p.error().render());
    return *p;
  }

  ImageProbe probe_answer = ImageProbe::found();
};

TEST_F(ManifestPlans, ActionsAndRemovals) {
  auto created = planned("name: api\nproject: shop\nsource:\n  image: docker:nginx\n");
  EXPECT_EQ(created.action, "create");
  EXPECT_FALSE(created.stored);
  EXPECT_TRUE(created.removals.empty());

  auto stored = web();
  const std::string doc = app::manifest::export_yaml(stored.spec);
  // Planning an app's own export has to be a no-op; a default that the export and the parser
  // treated differently would show up here as a change.
  auto same = planned(doc);
  EXPECT_EQ(same.action, "unchanged");
  EXPECT_EQ(same.diff, "");
  EXPECT_TRUE(same.changes.empty());

  // Every kind a document can drop, each named once.
  json value = stored.spec.to_value();
  value["env"] = "A=1\n";
  value["domains"] = json::array({{{"host", "a.example.com"}}});
  value["volumes"] = json::array({"data:/srv/data"});  // moved, not removed
  value.erase("ports");
  value.erase("files");
  value.erase("healthcheck");
  value.erase("user");
  const std::string next = app::manifest::export_yaml(value);
  auto dropped = planned(next);
  EXPECT_EQ(dropped.action, "update");
  // Compared as a vector, so the order of the kinds counts as well as the texts. The data volume
  // is absent because only its mount path changed.
  EXPECT_EQ(dropped.removals,
            (std::vector<std::string>{"domain b.example.com", "env B", "volume cache", "port 127.0.0.1:8080:80",
                                      "file /etc/app.conf", "healthcheck reset to its default", "user reset to its default"}));
  // The smaller spec is passed as the old one here, so every difference is an addition.
  EXPECT_EQ(manifest::removals(dropped.spec, stored.spec).size(), 0u)
      << "adding is never a removal";

  // The diff's hunks are diff -U3's.
  kyv_test::TempDir dir;
  kyv_apps::apps::testing::write_file(dir.path() / "a", doc);
  kyv_apps::apps::testing::write_file(dir.path() / "b", next);
  // tail drops diff's two header lines, which name the temporary files; the comparison below cuts
  // the plan's diff at its first @@ for the same reason.
  auto d = kyv_test::run_command(fmt::format("diff -U3 {} {} | tail -n +3", (dir.path() / "a").string(),
                                             (dir.path() / "b").string()));
  // An empty diff has no @@, and substr would then throw on npos instead of failing with a clear
  // message.
  ASSERT_FALSE(dropped.diff.empty());
  EXPECT_EQ(dropped.diff.substr(dropped.diff.find("@@")), d.out);
}

TEST_F(ManifestPlans, ProblemsArePlacedInTheText) {
  web();
  struct Case {
    std::string text;
    // 0 stands for any line: the test then only requires that some nonzero line is reported.
    std::uint64_t line;
    std::string message;
  };
  const Case cases[] = {
      {"name: web\nproject: shop\nenvironment: staging\nsource:\n  image: docker:nginx\n", 3, "fixed"},
      {"name: web\nproject: blog\nsource:\n  image: docker:nginx\n", 2, "fixed"},
      {"name: api\nproject: shop\nsource:\n  image: docker:nope\n", 3, "image docker:nope not found"},
      {"name: api\nproject: shop\nsource: [\n", 0, ""},
  };
  for (const auto& c : cases) {
    auto p = manifest::plan(*apps, org, c.text);
    ASSERT_FALSE(p) << c.text;
    if (c.line) {
      EXPECT_EQ(p.error().line, c.line) << c.text << p.error().render();
    }
    EXPECT_TRUE(p.error().line) << c.text;
    EXPECT_NE(p.error().message.find(c.message), std::string::npos) << p.error().message;
  }
  // A registry that cannot be asked only warns.
  probe_answer = ImageProbe::unchecked("offline");
  // No app api is stored, since the failed plans above saved nothing, so its image counts as new
  // and is probed.
  auto warned = planned("name: api\nproject: shop\nsource:\n  image: docker:redis\n");
  ASSERT_TRUE(warned.warning);
  EXPECT_NE(warned.warning->find("saved unchecked"), std::string::npos) << *warned.warning;
}

TEST_F(ManifestPlans, ApplyCreatesReplacesAndRefusesAChangeInBetween) {
  auto made = manifest::apply(*apps, org, planned("name: api\nproject: shop\nsource:\n  image: docker:nginx\n"));
  // The secret is handed out when the app is created and must equal the stored one; the replacing
  // apply below returns none.
  ASSERT_TRUE(made.webhook_secret);
  EXPECT_EQ(apps->inner()->secrets->get(org.str(), "app.api.webhook").value, *made.webhook_secret);

  json value = made.app.spec.to_value();
  value["replicas"] = 3;
  auto replace = planned(app::manifest::export_yaml(value));
  auto replaced = manifest::apply(*apps, org, replace);
  EXPECT_FALSE(replaced.webhook_secret);
  EXPECT_EQ(apps->get(org, "api").spec.replicas, 3u);
  EXPECT_EQ(apps->get(org, "api").created_at, made.app.created_at);

  // An update between the plan and its apply is never overwritten.
  value["replicas"] = 5;
  // This plan is made while the port is still unset and asks for 5 replicas. The update then sets
  // port 9000, so applying the plan would undo it.
  auto stale = planned(app::manifest::export_yaml(value));
  apps->update(org, "api", {{"port", 9000}});
  try {
    manifest::apply(*apps, org, stale);
    FAIL() << "applied over a change";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "app api changed while applying; apply again");
  }
  // Port 9000 shows that the update survived, and 3 replicas rather than 5 that the refused apply
  // wrote no part of its plan.
  EXPECT_EQ(apps->get(org, "api").spec.port, 9000);
  EXPECT_EQ(apps->get(org, "api").spec.replicas, 3u);
}

}  // namespace
}  // namespace kyv_apps::apps
