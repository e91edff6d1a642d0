// The manifest tools in process: export and apply round trips, dry runs,
// the removal refusal and what the audit log keeps of an apply.
#include "kyv_daemon/app_manifest_tools.h"

#include <gtest/gtest.h>

#include "callers.h"
#include "kyv_apps/apps_fixture.h"
#include "kyv_core/error.h"
#include "kyv_daemon/kube.h"

namespace kyv_daemon::daemon::apps::manifest {
namespace {

namespace fs = std::filesystem;
namespace mcp = kyv_server::server::mcp;
using kyv_apps::apps::testing::read_file;
using kyv_core::error::Error;
using nlohmann::json;

// Calls the tools' handlers directly, with no server or client between, over apps that stay
// offline. SetUp fills the registry that call() looks tools up in, and gtest builds a new fixture
// for each test, so no app carries over.
class ManifestTools : public kyv_apps::apps::testing::OfflineApps {
 protected:
  void SetUp() override {
    OfflineApps::SetUp();
    // Answers every image check with "unchecked", so an app naming nginx is accepted without a
    // registry being asked.
    apps->inner()->probe = [](std::string_view, std::chrono::nanoseconds) {
      return kyv_core::image_check::ImageProbe::unchecked("offline");
    };
    apps::register_tools(reg, Ctx{*apps, false, RemotePolicy{}});
    // The documents below name project shop, so it has to exist before the first create or apply.
    apps->project_create(org, "shop", "", {});
  }
  // The result of find is dereferenced as it is, so the tool must be registered. A handler's Error
  // passes through to the test.
  json call(const std::string& tool, const json& args) {
    return (*reg.find(tool)->handler)(args, kyv_daemon::testing::local());
  }
  // Turns a thrown Error into its message. An empty string means the call went through, so a test
  // that searches the text for a phrase also fails when nothing was refused.
  std::string refusal(const std::string& tool, const json& args) {
    try {
      call(tool, args);
    } catch (const Error& e) {
      return e.message();
    }
    return "";
  }
  fs::path app_file(const std::string& name) const { return kyv_apps::apps::Apps::app_dir(root, org, name) / "app.json"; }
  // An app with something of every kind a document can drop.
  void make_web() {
    call("app_create", {{"name", "web"},
                        {"project", "shop"},
                        {"source", {{"image", "nginx"}}},
                        {"env", "A=1\nB=2\n"},
                        {"domains", json::array({{{"host", "a.example.com"}}, {{"host", "b.example.com"}}})},
                        {"port", 8080}});
  }

  mcp::Registry reg;
};

TEST_F(ManifestTools, ExportAndApplyRoundTrip) {
  make_web();
  // Both arguments are bad here: the unknown app is reported ahead of the unknown format.
  EXPECT_NE(refusal("app_export", {{"name", "nope"}, {"format", "xml"}}).find("app nope"), std::string::npos);
  // Format names are case sensitive, and the refusal quotes the one it was given.
  EXPECT_EQ(refusal("app_export", {{"name", "web"}, {"format", "YAML"}}), "format \"YAML\": yaml or json");
  json yaml = call("app_export", {{"name", "web"}});
  EXPECT_EQ(yaml["format"], "yaml");
  EXPECT_EQ(yaml["name"], "web");
  EXPECT_TRUE(yaml["updated_at"].is_number());
  json as_json = call("app_export", {{"name", "web"}, {"format", "json"}});
  EXPECT_EQ(as_json["format"], "json");
  const std::string jtext = as_json["definition"];
  EXPECT_EQ(jtext, apps->get(org, "web").spec.to_value().dump(2));

  // Applied back, either form, it changes nothing and writes nothing.
  const std::string before = read_file(app_file("web"));
  // Equal bytes alone would miss a rewrite with the same content, so the modification time is
  // compared too.
  const auto mtime = fs::last_write_time(app_file("web"));
  // The three forms are YAML text, JSON text and a JSON object: json(jtext) wraps the text as a
  // string value, while json::parse makes the object.
  for (const json& definition : {yaml["definition"], json(jtext), json::parse(jtext)}) {
    json dry = call("app_apply", {{"definition", definition}, {"dry_run", true}});
    EXPECT_EQ(dry["action"], "unchanged") << dry;
    EXPECT_EQ(dry["diff"], "");
    EXPECT_EQ(dry["valid"], true);
    json applied = call("app_apply", {{"definition", definition}});
    EXPECT_EQ(applied["action"], "unchanged");
    // The answer's definition is the YAML text, whichever form was sent.
    EXPECT_EQ(applied["definition"], yaml["definition"]);
    EXPECT_FALSE(applied.contains("webhook_secret"));
    EXPECT_EQ(applied["app"]["name"], "web");
  }
  EXPECT_EQ(read_file(app_file("web")), before);
  EXPECT_EQ(fs::last_write_time(app_file("web")), mtime);
}

TEST_F(ManifestTools, DryRunsRemovalsAndCreation) {
  make_web();

  // A syntax error is placed and nothing is written.
  json broken = call("app_apply", {{"definition", "name: web\nsource: [\n"}, {"dry_run", true}});
  EXPECT_EQ(broken["valid"], false);
  ASSERT_EQ(broken["errors"].size(), 1u);
  EXPECT_TRUE(broken["errors"][0]["line"].is_number()) << broken;
  EXPECT_TRUE(broken["errors"][0]["column"].is_number()) << broken;
  // Without dry_run the same document throws instead of returning an errors array, and the
  // position opens the message.
  EXPECT_TRUE(refusal("app_apply", {{"definition", "name: web\nsource: [\n"}}).starts_with("line "));

  // Dropping a domain, a variable and the port: listed by a dry run,
  // refused without allow_removals, then applied.
  json spec = apps->get(org, "web").spec.to_value();
  // Against make_web's app this loses host b, variable B and the top-level port, which gives the
  // three removals below. Raising replicas from 1 to 2 is a change but not a removal.
  spec["domains"] = json::array({{{"host", "a.example.com"}, {"port", 8080}}});
  spec["env"] = "A=1\n";
  spec.erase("port");
  spec["replicas"] = 2;
  json dry = call("app_apply", {{"definition", spec}, {"dry_run", true}, {"deploy", true}});
  EXPECT_EQ(dry["action"], "update") << dry;
  EXPECT_EQ(dry["removals"], json::array({"domain b.example.com", "env B", "port reset to its default"}));
  EXPECT_EQ(dry["would_deploy"], true);
  // The newline right before "-port" ties the match to the top-level key, apart from the indented
  // port that host a now has.
  EXPECT_NE(dry["diff"].get<std::string>().find("\n-port: 8080\n"), std::string::npos) << dry["diff"];
  // would_deploy only reports: the dry run asked for a deploy, yet no deployment exists.
  EXPECT_TRUE(apps->deployments(org, "web").empty());
  const std::string refused = refusal("app_apply", {{"definition", spec}});
  EXPECT_EQ(refused,
            "applying this to web would remove: domain b.example.com; env B; port reset to its default. app_apply "
            "replaces the whole definition; to change a few fields use app_update, or export the app (app_export), "
            "edit that document and apply it. To remove these on purpose, pass allow_removals: true");
  // The refusal holds back the whole document, including the replicas change that removes nothing.
  EXPECT_EQ(apps->get(org, "web").spec.replicas, 1u);
  json applied = call("app_apply", {{"definition", spec}, {"allow_removals", true}});
  EXPECT_EQ(applied["app"]["replicas"], 2);
  EXPECT_FALSE(applied["app"].contains("port"));
  // Unlike the removals, this lists every changed field, in an order that is not the one they were
  // edited in above.
  EXPECT_EQ(applied["changes"], json::array({"env", "domains", "replicas", "port"}));

  // A new app is created with its webhook secret; a fixed field cannot
  // change.
  json created = call("app_apply", {{"definition", "name: api\nproject: shop\nsource:\n  image: nginx\n"}});
  EXPECT_EQ(created["action"], "create");
  EXPECT_EQ(created["webhook_secret"].get<std::string>().size(), 64u);
  // The secret handed back at creation is the one stored for the app under its organisation.
  EXPECT_EQ(apps->inner()->secrets->get(org.str(), "app.api.webhook").value, created["webhook_secret"]);
  apps->environment_create(org, "shop", "staging");
  EXPECT_NE(refusal("app_apply", {{"definition", "name: api\nproject: shop\nenvironment: staging\nsource:\n  image: "
                                                 "nginx\n"}})
                .find("line 3"),
            std::string::npos);
}

TEST_F(ManifestTools, TheAuditKeepsTheAppNotTheDocument) {
  const std::string doc = "name: web\nproject: shop\nenvironment: production\nsource:\n  image: nginx\nenv: |\n  PASS=hunter2\n";
  // The fields are read out of the document's text, since the arguments themselves carry no name,
  // project or environment.
  json kept_doc = kept("app_apply", {{"definition", doc}, {"dry_run", true}, {"org", "default"}});
  EXPECT_EQ(kept_doc["name"], "web");
  EXPECT_EQ(kept_doc["project"], "shop");
  EXPECT_EQ(kept_doc["environment"], "production");
  EXPECT_EQ(kept_doc.dump().find("hunter2"), std::string::npos) << kept_doc;
  // The audit row's details are made from it.
  const auto caller = kyv_daemon::testing::local();
  kyv_server::audit::Origin origin;
  const json args = {{"definition", doc}};
  mcp::Audited audited{caller, "app_apply", args, origin, reg.find("app_apply")};
  const json row = kube::details(audited);
  // No app was created in this test, so these values can only come from the document.
  EXPECT_EQ(row["name"], "web");
  EXPECT_EQ(row["environment"], "production");
  EXPECT_EQ(row.dump().find("hunter2"), std::string::npos) << row;
  // An object, a document that does not parse and other tools add nothing.
  for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
           {"app_apply", {{"definition", {{"name", "web"}}}}},
           {"app_apply", {{"definition", "name: [\n"}}},
           {"app_get", {{"definition", doc}}}}) {
    // The app_get case passes a complete document with the password in it, so the text must be
    // kept out for a tool that has no use for a definition as well.
    json k = kept(tool, args);
    EXPECT_FALSE(k.contains("project")) << tool << " " << k;
    EXPECT_EQ(k.dump().find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace kyv_daemon::daemon::apps::manifest
