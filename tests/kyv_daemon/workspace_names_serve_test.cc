// A workspace tool called without `name`: the org's only workspace, a
// refusal naming the org when it has none, and one listing the names when
// it has several; never a workspace that happens to be called "workspace".
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_daemon/workspace.h"
#include "serve_support.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Serve;
using kyv_core::org::OrgId;
using nlohmann::json;

kyv_daemon::workspace::Workspace record(std::string name) {
  kyv_daemon::workspace::Workspace w;
  w.name = std::move(name);
  w.id = "0123456789abcdef";
  w.image = "dev-base";
  w.user = "dev";
  w.home_size = "20GiB";
  w.created_by = "local";
  return w;
}

TEST(WorkspaceNamesServe, WithoutANameTheToolsNeedExactlyOneWorkspace) {
  kyv_test::Sim sim;
  Serve serve(sim);
  fs::create_directories(serve.state() / "dns");
  ASSERT_TRUE(serve.start({}, false)) << serve.err();
  const kyv_daemon::workspace::Store store(serve.state());
  struct Call {
    std::string tool;
    json args;
  };
  const std::vector<Call> calls = {
      {"workspace_terminals", json::object()},
      {"workspace_terminal_update", {{"session", "main"}, {"end", true}}},
      {"workspace_port_list", json::object()},
      {"workspace_port_add", {{"port", 3000}}},
      {"workspace_port_remove", {{"port", 3000}}},
      {"workspace_stop", {{"confirm", true}}},
      {"workspace_token_rotate", json::object()},
  };
  struct Case {
    std::vector<std::string> workspaces;
    int status;
    std::string message;
  } cases[] = {
      {{}, 404, "org default has no workspace"},
      // "workspace" among them is no fallback either.
      {{"a", "b", "workspace"}, 400, "org default has several workspaces: give name (a, b, workspace)"},
  };
  for (const auto& c : cases) {
    for (const auto& w : store.list(OrgId::default_org())) store.remove(OrgId::default_org(), w.name);
    for (const auto& name : c.workspaces) store.put(OrgId::default_org(), record(name));
    for (const auto& call : calls) {
      auto r = serve.curl_unix("POST", "/api/v1/tools/" + call.tool, call.args.dump());
      EXPECT_EQ(r.status, c.status) << call.tool << ": " << r.body;
      EXPECT_EQ(json::parse(r.body).value("message", ""), c.message) << call.tool << ": " << r.body;
    }
  }
  // workspace_get offers a creation when there is none, and names its
  // workspace when there is one.
  for (const auto& w : store.list(OrgId::default_org())) store.remove(OrgId::default_org(), w.name);
  auto none = serve.curl_unix("POST", "/api/v1/tools/workspace_get", "{}");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_TRUE(json::parse(none.body)["result"]["workspace"].is_null()) << none.body;
  EXPECT_TRUE(json::parse(none.body)["result"]["create"].is_object()) << none.body;
  store.put(OrgId::default_org(), record("solo"));
  auto one = serve.curl_unix("POST", "/api/v1/tools/workspace_get", "{}");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(json::parse(one.body)["result"]["workspace"]["name"], "solo") << one.body;
  store.put(OrgId::default_org(), record("second"));
  auto two = serve.curl_unix("POST", "/api/v1/tools/workspace_get", "{}");
  EXPECT_EQ(two.status, 400) << two.body;
  EXPECT_EQ(json::parse(two.body).value("message", ""), "org default has several workspaces: give name (second, solo)");
}

}  // namespace
