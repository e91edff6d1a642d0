// The preview tools in process, over the real apps service with a
// controller that reaches no incusd: their arguments, views, log polling,
// the redeploy's trigger and wait, the background delete and who may call
// which.
#include "kyv_daemon/preview_tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "callers.h"
#include "kyv_apps/app/preview.h"
#include "kyv_apps/apps_fixture.h"
#include "kyv_apps/build.h"
#include "kyv_core/error.h"
#include "kyv_daemon/authorize.h"

namespace kyv_daemon::daemon::previews {
namespace {

namespace fs = std::filesystem;
namespace mcp = kyv_server::server::mcp;
using kyv_apps::apps::Status;
using kyv_apps::apps::testing::store_app;
using kyv_core::error::Error;
using kyv_server::server::mcp::Caller;
using nlohmann::json;

class PreviewToolsTest : public kyv_apps::apps::testing::OfflineApps {
 protected:
  void SetUp() override {
    OfflineApps::SetUp();
    apps->inner()->registry = [] { return std::shared_ptr<kyv_core::registry::Registry>(); };
    // Every run fails at its build, at once.
    apps->inner()->preview_fetch = [](const kyv_apps::app::git::GitSource&, const kyv_apps::app::git::Credentials&,
                                      const fs::path& dir, const kyv_apps::app::git::Progress&, const fs::path&, bool) {
      fs::create_directories(dir / "repo");
      return kyv_apps::app::git::Fetched{"aaaa", "subject", dir / "repo"};
    };
    apps->inner()->build = [](const kyv_core::client::Client&, const kyv_apps::build::BuildRequest&,
                              const kyv_apps::apps::LineFn&) -> kyv_apps::build::BuiltImage {
      throw Error::invalid("no builder here");
    };
    register_tools(reg, *apps);
  }
  void web() {
    store_app(root, org,
              {{"name", "web"},
               {"project", "shop"},
               {"port", 8080},
               {"source", {{"git", {{"url", "https://forge.test/o/web.git"}, {"ref", "main"}}}}},
               {"build", {{"builder", {{"type", "railpack"}}}}},
               {"previews", {{"enabled", true}}}});
  }
  void stored(std::uint64_t n) {
    kyv_apps::app::preview::Preview p;
    p.app = "web";
    p.number = n;
    p.stack = fmt::format("shop-production-pr-{}", n);
    p.provider = "github";
    p.title = "Add it";
    p.created_at = 1;
    p.updated_at = 1;
    apps->preview_save(org, p);
  }
  json call(const std::string& tool, const json& args, const Caller& caller = kyv_daemon::testing::local()) {
    const auto* t = reg.find(tool);
    if (!t) throw std::runtime_error("no tool " + tool);
    return (*t->handler)(args, caller);
  }
  std::string refusal(const std::string& tool, const json& args) {
    try {
      call(tool, args);
    } catch (const Error& e) {
      return e.message();
    }
    return "";
  }
  // The first deployment run to its end (failed at the build).
  kyv_apps::apps::Deployment run_one(std::uint64_t n) {
    auto d = apps->preview_enqueue(org, "web", n, kyv_apps::apps::Trigger::Api, "me", std::nullopt);
    return apps->preview_wait(org, "web", n, d.id, std::chrono::seconds(60));
  }

  mcp::Registry reg;
};

TEST_F(PreviewToolsTest, ArgumentsAndViews) {
  EXPECT_EQ(call("preview_list", json::object()), (json{{"previews", json::array()}}));
  web();
  stored(12);
  stored(3);
  struct Case {
    const char* tool;
    json args;
    std::string refused;  // text the refusal holds; "" for a call that succeeds
  };
  const Case cases[] = {
      {"preview_list", {{"name", "ghost"}}, "ghost"},
      {"preview_list", {{"org", 7}}, "bad arguments: "},
      {"preview_list", {{"org", "Not An Org"}}, "Not An Org"},
      {"preview_list", {{"name", "web"}}, ""},
      {"preview_get", {{"name", "web"}, {"number", 3}, {"offset", 0}}, "offset"},
      {"preview_get", {{"name", "web"}}, "number"},
      {"preview_get", {{"name", "web"}, {"number", -3}}, "number"},
      {"preview_get", {{"name", "web"}, {"number", 4}}, "preview of pull request 4 of app web"},
      {"preview_log", {{"name", "web"}, {"number", 3}}, "deployment"},
      {"preview_delete", {{"name", "web"}, {"number", 3}, {"wait", "yes"}}, "wait"},
      // The removal takes no time limit, so neither does the tool.
      {"preview_delete", {{"name", "web"}, {"number", 3}, {"timeout", "1m"}}, "unknown argument `timeout`"},
      // A missing app is named as the app, before its preview.
      {"preview_get", {{"name", "ghost"}, {"number", 3}}, "app ghost in org default not found"},
      {"preview_log", {{"name", "ghost"}, {"number", 3}, {"deployment", 1}}, "app ghost in org default not found"},
      {"preview_log", {{"name", "web"}, {"number", 4}, {"deployment", 1}}, "preview of pull request 4 of app web"},
      {"preview_delete", {{"name", "ghost"}, {"number", 3}}, "app ghost in org default not found"},
      {"preview_get", {{"name", ""}, {"number", 3}}, "name is required"},
  };
  for (const auto& c : cases) {
    std::string got = refusal(c.tool, c.args);
    if (c.refused.empty()) {
      EXPECT_EQ(got, "") << c.tool << " " << c.args.dump();
    } else {
      EXPECT_NE(got.find(c.refused), std::string::npos) << c.tool << " " << c.args.dump() << ": " << got;
    }
  }
  // Every app's previews, ascending by number.
  json listed = call("preview_list", json::object())["previews"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["number"], 3);
  EXPECT_EQ(listed[1]["number"], 12);
  EXPECT_EQ(listed[0], apps->preview_json(org, apps->preview_get(org, "web", 3)));

  auto first = run_one(3);
  auto second = run_one(3);
  json got = call("preview_get", {{"name", "web"}, {"number", 3}});
  ASSERT_EQ(got["deployments"].size(), 2u);
  EXPECT_EQ(got["deployments"][0]["id"], second.id);
  EXPECT_EQ(got["deployments"][1]["id"], first.id);
  EXPECT_FALSE(got["deployments"][0].contains("rendered"));
  EXPECT_EQ(got["number"], 3);
}

TEST_F(PreviewToolsTest, LogPollingFromTheReturnedOffset) {
  web();
  stored(5);
  auto d = run_one(5);
  ASSERT_EQ(d.status, Status::Failed);
  json first = call("preview_log", {{"name", "web"}, {"number", 5}, {"deployment", d.id}});
  const std::string text = first["log"];
  EXPECT_NE(text.find("deployment " + std::to_string(d.id) + " failed: no builder here"), std::string::npos) << text;
  EXPECT_EQ(first["offset"], text.size());
  EXPECT_EQ(first["finished"], true);
  EXPECT_EQ(first["status"], "failed");
  // Only what was written since the offset comes back.
  {
    std::ofstream out(apps->plog_path(org, "web", 5, d.id), std::ios::app | std::ios::binary);
    out << "later line\n";
  }
  json next = call("preview_log", {{"name", "web"}, {"number", 5}, {"deployment", d.id}, {"offset", first["offset"]}});
  EXPECT_EQ(next["log"], "later line\n");
  EXPECT_EQ(next["offset"], text.size() + 11);
  json end = call("preview_log", {{"name", "web"}, {"number", 5}, {"deployment", d.id}, {"offset", next["offset"]}});
  EXPECT_EQ(end["log"], "");
  EXPECT_EQ(end["finished"], true);
}

TEST_F(PreviewToolsTest, RedeployTriggersWaitsAndDeletes) {
  web();
  stored(7);
  // The local user's call is "manual"; waiting returns the finished record.
  json local = call("preview_redeploy", {{"name", "web"}, {"number", 7}, {"wait", true}, {"timeout", "2m"}});
  EXPECT_EQ(local["deployment"]["trigger"], "manual");
  EXPECT_EQ(local["deployment"]["status"], "failed");
  EXPECT_EQ(local["deployment"]["error"], "no builder here");
  // Another caller's is "api"; a timeout that is no duration fails after
  // the queueing, which stands.
  const Caller member = kyv_daemon::testing::session({{"default", kyv_server::auth::Role::Member}});
  try {
    call("preview_redeploy", {{"name", "web"}, {"number", 7}, {"wait", true}, {"timeout", "nope"}}, member);
    ADD_FAILURE() << "a bad timeout was accepted";
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("nope"), std::string::npos) << e.message();
  }
  auto deps = apps->preview_deployments(org, "web", 7);
  ASSERT_EQ(deps.size(), 2u);
  EXPECT_EQ(deps[0].trigger, kyv_apps::apps::Trigger::Api);
  apps->preview_wait(org, "web", 7, deps[0].id, std::chrono::seconds(60));

  // A delete without wait answers at once and the removal goes on.
  EXPECT_EQ(call("preview_delete", {{"name", "web"}, {"number", 7}}), (json{{"ok", true}, {"removed", false}}));
  for (int i = 0; i < 12000 && fs::exists(apps->preview_dir(org, "web", 7)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(fs::exists(apps->preview_dir(org, "web", 7)));
  stored(8);
  EXPECT_EQ(call("preview_delete", {{"name", "web"}, {"number", 8}, {"wait", true}}),
            (json{{"ok", true}, {"removed", true}}));
  EXPECT_FALSE(fs::exists(apps->preview_dir(org, "web", 8)));
}

TEST_F(PreviewToolsTest, AViewerReadsButNeitherRedeploysNorDeletes) {
  const Caller viewer = kyv_daemon::testing::session({{"default", kyv_server::auth::Role::Viewer}});
  const json args = {{"name", "web"}, {"number", 1}, {"deployment", 1}};
  for (const char* tool : {"preview_list", "preview_get", "preview_log"}) {
    EXPECT_NO_THROW(authorize_call(viewer, *reg.find(tool), args, std::nullopt, false)) << tool;
  }
  for (const char* tool : {"preview_redeploy", "preview_delete"}) {
    EXPECT_THROW(authorize_call(viewer, *reg.find(tool), args, std::nullopt, false), Error) << tool;
  }
}

}  // namespace
}  // namespace kyv_daemon::daemon::previews
