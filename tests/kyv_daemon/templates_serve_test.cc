// kyv serve builds its template catalogs at start without reading any: a
// catalog on a loopback server is not contacted, and a catalogs.json that
// is not JSON does not stop the daemon.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "kyv_server/auth/store.h"
#include "serve_support.h"
#include "support/paths.h"

namespace {

using daemon_test::Serve;
using nlohmann::json;

// A platform admin's API token in a fresh state directory.
std::string admin_token(const Serve& s) {
  auto store = kyv_server::auth::AuthStore::open_with(s.state() / "kyv.db", {});
  auto admin = store->create_user("platform@example.com", "platform", std::nullopt, true);
  return store->create_api_token_scoped(admin.id, std::nullopt, "t", std::nullopt, {}).secret;
}

// The reference MCP client's script `script` against `s` with `token`;
// its last JSON line.
json sdk(const Serve& s, const std::string& token, const std::string& script, const std::string& arg) {
  auto run = kyv_test::run_command(fmt::format("cd {} && node {} http://127.0.0.1:{}/mcp {} {} 2>&1",
                                               daemon_test::sdk_dir().string(), script, s.port(), token,
                                               daemon_test::shell_quote(arg)));
  EXPECT_EQ(run.status, 0) << run.out;
  auto at = run.out.rfind("\n{");
  return json::parse(run.out.substr(at == std::string::npos ? 0 : at + 1));
}

TEST(TemplatesServe, StartsWithoutReadingItsCatalogs) {
  kyv_test::Sim sim;
  kyv_test::LocalServer catalog([](int) {});
  for (std::string config :
       {fmt::format(R"([{{"name":"far","format":"coolify","location":"https://127.0.0.1:{}/c"}}])", catalog.port()),
        std::string("{ this is not json")}) {
    Serve s(sim);
    daemon_test::fs::create_directories(s.state() / "templates");
    std::ofstream(s.state() / "templates/catalogs.json") << config;
    ASSERT_TRUE(s.start()) << s.err();
    auto r = s.curl_tcp("GET", "/healthz");
    EXPECT_EQ(r.status, 200) << config;
    EXPECT_EQ(catalog.accepted(), 0) << config;
  }
}

// The tools are registered and the logo route answers on TCP: its form
// before admission, a refused caller, and a documentation address the
// guard refuses without any traffic.
TEST(TemplatesServe, ToolsAndTheLogoRoute) {
  kyv_test::Sim sim;
  Serve s(sim);
  auto cat = s.state() / "catalog";
  daemon_test::fs::create_directories(cat);
  std::ofstream(cat / "logo.yaml") << "id: logo\nname: Logo\nlogo: https://192.0.2.1/x.png\napps:\n"
                                      "  - {name: web, image: 'docker:nginx'}\n";
  ASSERT_TRUE(s.start()) << s.err();
  auto added = s.curl_unix("POST", "/api/v1/tools/template_catalog_add",
                           nlohmann::json{{"name", "extra"}, {"format", "native"}, {"location", cat.string()}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;
  auto listed = s.curl_unix("POST", "/api/v1/tools/template_list", R"({"catalog":"extra"})");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find("extra/logo"), std::string::npos) << listed.body;
  auto cats = s.curl_unix("POST", "/api/v1/tools/template_catalog_list", "{}");
  EXPECT_NE(cats.body.find("\"builtin\":\"builtin\""), std::string::npos) << cats.body;

  EXPECT_EQ(s.curl_tcp("POST", "/api/v1/templates/extra/logo/logo").status, 405);
  auto refused = s.curl_tcp("GET", "/api/v1/templates/extra/logo/logo");
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_NE(refused.body.find("\"error\":\"forbidden\""), std::string::npos) << refused.body;
  auto bad = s.curl_tcp("GET", "/api/v1/templates/extra/logo/logo", {"Authorization: Bearer nope"});
  EXPECT_EQ(bad.status, 401) << bad.body;
  EXPECT_NE(bad.body.find("invalid credentials"), std::string::npos) << bad.body;
  // Paths of another form are left to the other routes.
  for (std::string path : {"/api/v1/templates//logo/logo", "/api/v1/templates/extra//logo", "/api/v1/templates/a/b/c/logo"}) {
    EXPECT_NE(s.curl_tcp("POST", path).status, 405) << path;
  }
  s.stop();
  // With unauthenticated reads allowed, the documentation address is
  // refused by the guard: 404 and the marker, no image.
  Serve open(sim);
  daemon_test::fs::create_directories(open.state() / "templates");
  std::filesystem::copy(s.state() / "templates" / "catalogs.json", open.state() / "templates" / "catalogs.json");
  ASSERT_TRUE(open.start({"--allow-unauthenticated"})) << open.err();
  auto miss = open.curl_tcp("GET", "/api/v1/templates/extra/logo/logo");
  EXPECT_EQ(miss.status, 404) << miss.body;
  EXPECT_EQ(miss.body, "no logo\n");
  auto logos = open.state() / "templates" / "logos";
  std::size_t markers = 0;
  for (const auto& e : daemon_test::fs::directory_iterator(logos)) markers += e.path().extension() == ".failed";
  EXPECT_EQ(markers, 1u);
}

// The eight tools as an MCP client lists them: order, titles, annotations,
// schemas and descriptions.
TEST(TemplatesServe, TheEightToolsAsListed) {
  kyv_test::Sim sim;
  Serve s(sim);
  const auto token = admin_token(s);
  ASSERT_TRUE(s.start()) << s.err();
  auto listed = sdk(s, token, "tools.mjs", "template_")["tools"];
  const auto golden = kyv_test::source_dir() / "tests/kyv_daemon/template_tools.golden.json";
  if (std::getenv("KYV_WRITE_GOLDEN")) {
    std::ofstream(golden) << listed.dump(2) << "\n";
    return;
  }
  std::ifstream in(golden);
  EXPECT_EQ(listed, json::parse(in)) << listed.dump(2);
}

// An MCP client lists a local catalog's template, reads it, dry-runs it,
// deploys it into a new project and waits; the apps run in the simulator
// in their order, and removing the instance takes its apps, secrets and
// record with it.
TEST(TemplatesServe, AnMcpClientDeploysATemplateAndRemovesIt) {
  kyv_test::Sim sim;
  Serve s(sim);
  const auto token = admin_token(s);
  auto cat = s.state() / "catalog";
  daemon_test::fs::create_directories(cat);
  std::ofstream(cat / "pair.yaml") << "id: pair\nname: Pair\ndescription: two apps\nversion: '1'\n"
                                      "variables:\n  - {name: pw, type: password}\n"
                                      "apps:\n"
                                      "  - {name: db, image: 'docker:nginx', env: {PW: '${pw}'}}\n"
                                      "  - {name: web, image: 'docker:nginx', depends_on: [db]}\n"
                                      "main: web\n";
  ASSERT_TRUE(s.start()) << s.err();
  auto added = s.curl_unix("POST", "/api/v1/tools/template_catalog_add",
                           json{{"name", "extra"}, {"format", "native"}, {"location", cat.string()}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;

  const json calls = json::array({
      {{"tool", "template_list"}, {"args", {{"catalog", "extra"}}}},
      {{"tool", "template_get"}, {"args", {{"template", "extra/pair"}}}},
      {{"tool", "template_deploy"}, {"args", {{"template", "extra/pair"}, {"project", "pair"}, {"dry_run", true}}}},
      {{"tool", "template_deploy"}, {"args", {{"template", "extra/pair"}, {"project", "pair"}, {"wait", true}}}},
      {{"tool", "template_instance_list"}, {"args", json::object()}},
  });
  const auto file = s.state() / "calls.json";
  std::ofstream(file) << calls.dump();
  auto results = sdk(s, token, "calls.mjs", file.string())["results"];
  ASSERT_EQ(results.size(), calls.size()) << results.dump();
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_FALSE(results[i]["isError"].get<bool>()) << calls[i].dump() << ": " << results[i].dump();
  }
  auto text = [&](std::size_t i) { return json::parse(results[i]["text"].get<std::string>()); };
  EXPECT_NE(results[0]["text"].get<std::string>().find("extra/pair"), std::string::npos) << results[0];
  EXPECT_NE(results[1]["text"].get<std::string>().find("\"pw\""), std::string::npos) << results[1];
  EXPECT_TRUE(text(2).value("dry_run", false)) << results[2];
  // The apps come up in their order, db before the main app, which is the
  // instance's own name; the stored record's `stopped` is null after them.
  const auto deployed = text(3)["deployments"];
  ASSERT_EQ(deployed.size(), 2u) << results[3];
  EXPECT_EQ(deployed[0]["app"], "pair-db");
  EXPECT_EQ(deployed[1]["app"], "pair");
  for (const auto& d : deployed) EXPECT_EQ(d["deployment"]["status"], "done") << d.dump();
  const auto instances = text(4).dump();
  EXPECT_NE(instances.find("\"pair\""), std::string::npos) << instances;
  std::ifstream record(s.state() / "templates/instances/pair.json");
  const auto stored = json::parse(record);
  EXPECT_TRUE(stored.at("stopped").is_null()) << stored.dump();

  auto apps = s.curl_unix("POST", "/api/v1/tools/app_list", "{}");
  ASSERT_EQ(apps.status, 200) << apps.body;
  EXPECT_NE(apps.body.find("pair-db"), std::string::npos) << apps.body;
  EXPECT_NE(apps.body.find("\"pair\""), std::string::npos) << apps.body;
  auto secrets = s.curl_unix("POST", "/api/v1/tools/secret_list", "{}");
  EXPECT_NE(secrets.body.find("tpl.pair."), std::string::npos) << secrets.body;

  auto removed = s.curl_unix("POST", "/api/v1/tools/template_instance_delete", R"({"name":"pair"})");
  ASSERT_EQ(removed.status, 200) << removed.body;
  apps = s.curl_unix("POST", "/api/v1/tools/app_list", "{}");
  EXPECT_EQ(apps.body.find("pair"), std::string::npos) << apps.body;
  secrets = s.curl_unix("POST", "/api/v1/tools/secret_list", "{}");
  EXPECT_EQ(secrets.body.find("tpl.pair."), std::string::npos) << secrets.body;
  EXPECT_FALSE(daemon_test::fs::exists(s.state() / "templates/instances/pair.json"));
  auto listed = s.curl_unix("POST", "/api/v1/tools/template_instance_list", "{}");
  EXPECT_EQ(listed.body.find("\"pair\""), std::string::npos) << listed.body;
}

// kill -9 during a background deploy: the record written before the answer
// says where the run stood, and after a restart a deploy of the same name
// resumes from the first app that was not done, with the same password.
TEST(TemplatesServe, ADeployKilledDuringItsRunResumesAfterARestart) {
  kyv_test::Sim sim;
  Serve s(sim);
  auto cat = s.state() / "catalog";
  daemon_test::fs::create_directories(cat);
  // The second app's image is one the simulator lacks: the run can never
  // finish before the kill.
  std::ofstream(cat / "pair.yaml") << "id: pair\nname: Pair\nversion: '1'\n"
                                      "variables:\n  - {name: pw, type: password}\n"
                                      "apps:\n"
                                      "  - {name: db, image: 'docker:nginx', env: {PW: '${pw}'}}\n"
                                      "  - {name: web, image: 'docker:kyv-test/absent:1', depends_on: [db]}\n"
                                      "main: web\n";
  ASSERT_TRUE(s.start()) << s.err();
  auto call = [&](const std::string& tool, const json& args) {
    auto r = s.curl_unix("POST", "/api/v1/tools/" + tool, args.dump());
    EXPECT_EQ(r.status, 200) << tool << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  };
  call("template_catalog_add", {{"name", "extra"}, {"format", "native"}, {"location", cat.string()}});
  const json deploy = {{"template", "extra/pair"}, {"project", "pair"}};
  auto started = call("template_deploy", deploy);
  ASSERT_TRUE(started.contains("result")) << started.dump();
  EXPECT_TRUE(started["result"].contains("first_deployment")) << started.dump();
  const auto pw = call("secret_get", {{"name", "tpl.pair.pw"}});
  ASSERT_TRUE(pw.contains("result")) << pw.dump();
  s.stop(SIGKILL);

  std::ifstream in(s.state() / "templates/instances/pair.json");
  const auto record = json::parse(in, nullptr, false);
  ASSERT_TRUE(record.is_object());
  ASSERT_TRUE(record["stopped"].is_object()) << record.dump();
  const std::string stopped_at = record["stopped"]["app"];
  EXPECT_TRUE(stopped_at == "pair-db" || stopped_at == "pair") << record.dump();

  ASSERT_TRUE(s.start()) << s.err();
  call("app_update", {{"name", "pair"}, {"source", {{"image", "docker:nginx"}}}});
  json waited = deploy;
  waited["wait"] = true;
  auto resumed = call("template_deploy", waited);
  const json& result = resumed["result"];
  ASSERT_TRUE(result["resumed"].is_array()) << resumed.dump();
  ASSERT_FALSE(result["resumed"].empty());
  EXPECT_EQ(result["resumed"].front(), stopped_at) << resumed.dump();
  EXPECT_EQ(result["resumed"].back(), "pair") << resumed.dump();
  for (const auto& d : result["deployments"]) EXPECT_EQ(d["deployment"]["status"], "done") << d.dump();
  EXPECT_EQ(call("secret_get", {{"name", "tpl.pair.pw"}})["result"], pw["result"]);
  std::ifstream again(s.state() / "templates/instances/pair.json");
  EXPECT_TRUE(json::parse(again, nullptr, false)["stopped"].is_null());
}

}  // namespace
