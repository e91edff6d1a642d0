// The apps service inside kyv serve on the simulator: compose stacks land
// in a project environment when deployed and are adopted into one at the
// next start; deploys onto an app stack or clashing with an app are
// refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <tuple>
#include <string>

#include <nlohmann/json.hpp>

#include "incusd_sim/exec_client.h"
#include "kyv_apps/app.h"
#include "kyv_apps/apps.h"
#include "kyv_core/rpc.h"
#include "serve_support.h"
#include "support/database_images.h"
#include "support/poll.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Curl;
using daemon_test::Serve;
using nlohmann::json;

const char* const kWeb = "services:\n  web:\n    image: base\n    command: [\"sleep\", \"infinity\"]\n";

class AppsServe : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.add_image({"base"});
    fs::create_directories(serve_.state() / "dns");
    ASSERT_TRUE(serve_.start()) << serve_.err();
  }
  Curl local(const std::string& tool, const json& args) const {
    return serve_.curl_unix("POST", "/api/v1/tools/" + tool, args.dump());
  }
  fs::path projects() const {
    return kyv_apps::apps::Apps::apps_dir(serve_.state(), kyv_core::org::OrgId::default_org()) / "projects";
  }

  kyv_test::Sim sim_;
  Serve serve_{sim_};
};

TEST_F(AppsServe, ComposeStacksAreOwnedAndAdoptedAtStart) {
  auto r = local("stack_deploy", {{"name", "blog"}, {"compose", kWeb}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(fs::exists(projects() / "blog.json"));

  // Onto the environment's own app stack, or beside an app of that name.
  r = local("stack_deploy", {{"name", "blog-production"}, {"compose", kWeb}});
  EXPECT_NE(r.body.find("stack blog-production is run by a project's apps; change it through them (app_update, "
                       "app_deploy)"),
            std::string::npos)
      << r.body;

  // A service whose DNS name an app of the environment holds.
  ASSERT_EQ(local("project_create", {{"name", "shop"}}).status, 200);
  r = local("app_create", {{"name", "api"}, {"project", "shop"}, {"source", {{"image", "docker:nginx"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  r = local("stack_deploy", {{"name", "more"},
                             {"project", "shop"},
                             {"environment", "production"},
                             {"compose", "services:\n  Api:\n    image: base\n"}});
  EXPECT_NE(r.body.find("service Api of stack more: shop/production has an app named api, and both would be "
                        "api.shop-production; rename one"),
            std::string::npos)
      << r.body;

  // A stack that lost its project record is adopted at the next start.
  serve_.stop();
  fs::remove_all(projects());
  ASSERT_TRUE(serve_.start()) << serve_.err();
  EXPECT_NE(serve_.err().find("kyv serve: org default: stack blog belongs to blog/production (a new project)"),
            std::string::npos)
      << serve_.err();
  EXPECT_TRUE(fs::exists(projects() / "blog.json"));
}


// A database password set with the secret tools reaches the URL secret the
// apps use; an app record that cannot be read is a warning on the
// daemon's standard error, never a failure of the secret tool.
TEST_F(AppsServe, ADatabasePasswordSetWithTheSecretToolsReachesItsUrl) {
  ASSERT_EQ(local("project_create", {{"name", "shop"}}).status, 200);
  auto r = local("app_create",
                 {{"name", "shop"}, {"project", "shop"}, {"source", {{"database", {{"engine", "postgres"}}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto url = [&] {
    auto got = local("secret_get", {{"name", "db.shop.url"}});
    EXPECT_EQ(got.status, 200) << got.body;
    return json::parse(got.body)["result"];
  };
  const json before = url();
  r = local("secret_set", {{"name", "db.shop.password"}, {"value", kyv_core::rpc::b64_encode("new-pass")}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json after = url();
  EXPECT_GT(after["version"].get<std::uint64_t>(), before["version"].get<std::uint64_t>());
  EXPECT_NE(kyv_core::rpc::b64_decode(after["value"].get<std::string>()).find(":new-pass@"), std::string::npos);

  kyv_apps::app::write_atomic(
      kyv_apps::apps::Apps::app_dir(serve_.state(), kyv_core::org::OrgId::default_org(), "shop") / "app.json",
      "{ not json");
  r = local("secret_set", {{"name", "db.shop.password"}, {"value", kyv_core::rpc::b64_encode("third")}});
  EXPECT_EQ(r.status, 200) << r.body;
  bool warned = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !warned && std::chrono::steady_clock::now() < end;) {
    warned = serve_.err().find("kyv serve: WARNING: app shop: ") != std::string::npos;
    if (!warned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(warned) << serve_.err();
  EXPECT_EQ(url()["version"], after["version"]);
}

// The same through real guests: a postgres app and an app holding its URL
// secret, the password rotated with secret_set. The rotate script changes
// it in the running server, the URL follows, the client app is cycled
// onto it and signs in with the new password, and the old one is refused.
TEST_F(AppsServe, ARotatedDatabasePasswordReachesTheAppThatSignsInWithIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's bridges and guests";
  kyv_test::database_images::add_image(sim_, "library/postgres:17", kyv_test::database_images::kPostgresEntry);
  // An OCI image, as an app's usually is: its variables are the guest's own.
  kyv_test::database_images::add_image(sim_, "library/pgclient:1", "#!/bin/sh\nexec sleep infinity\n");
  ASSERT_EQ(local("project_create", {{"name", "shop"}}).status, 200);
  auto r = local("app_create",
                 {{"name", "shop"}, {"project", "shop"}, {"source", {{"database", {{"engine", "postgres"}}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  r = local("app_create", {{"name", "client"},
                           {"project", "shop"},
                           {"source", {{"image", "docker:pgclient:1"}}},
                           {"env", "DATABASE_URL=${{secret.db.shop.url}}\n"}});
  ASSERT_EQ(r.status, 200) << r.body;
  for (const char* app : {"shop", "client"}) {
    r = local("app_deploy", {{"name", app}, {"wait", true}, {"timeout", "300s"}});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(json::parse(r.body)["result"]["deployment"]["status"], "done") << r.body;
  }
  auto url = [&] {
    auto got = local("secret_get", {{"name", "db.shop.url"}});
    EXPECT_EQ(got.status, 200) << got.body;
    return kyv_core::rpc::b64_decode(json::parse(got.body)["result"]["value"].get<std::string>());
  };
  // The client's running guest whose environment holds `marker`, read
  // from its configuration (an OCI guest's variables live there), so no
  // exec meets a guest that a cycle is replacing; "" while there is none.
  auto client = [&](const std::string& marker) {
    auto status = json::parse(local("stack_status", {{"name", "shop-production"}}).body)["result"];
    for (const auto& s : status["services"]) {
      if (s.value("service", "") != "client") continue;
      for (const auto& i : s["instances"]) {
        if (!i["name"].is_string()) continue;
        const std::string name = i["name"];
        auto got = sim_.request("GET", "/1.0/instances/" + name + "?project=kyv-default");
        if (got.status != 200) continue;
        const json m = got.json()["metadata"];
        if (m.value("status", "") == "Running" &&
            m.value("config", json::object()).value("environment.DATABASE_URL", "").find(marker) != std::string::npos) {
          return name;
        }
      }
    }
    return std::string();
  };
  // psql in the guest with the URL its environment holds, or the one
  // given: the exit code and output.
  auto sign_in = [&](const std::string& guest, const std::string& given) {
    const std::string with = given.empty() ? "\"$DATABASE_URL\"" : "'" + given + "'";
    auto [out, err, rc] = kyv_test::run_exec(sim_, guest, {"sh", "-c", "psql -X -q -w " + with + " -tAc 'SELECT 40+2'"},
                                             "kyv-default");
    return std::pair<int, std::string>{rc, out + err};
  };
  // The guest holding `marker` signs in with its URL, in time: names take
  // a moment to reach the org's dnsmasq, and a cycled guest to start.
  auto signs_in = [&](const std::string& marker) {
    std::string guest;
    EXPECT_TRUE(kyv_test::eventually([&] { return !(guest = client(marker)).empty(); }, std::chrono::seconds(120)))
        << marker << "\n" << serve_.err();
    std::pair<int, std::string> last;
    EXPECT_TRUE(kyv_test::eventually(
        [&] {
          last = sign_in(guest, "");
          return last.first == 0;
        },
        std::chrono::seconds(120)))
        << last.second;
    EXPECT_EQ(last.second, "42\n");
    return guest;
  };
  signs_in("@");
  const std::string old_url = url();

  r = local("secret_set", {{"name", "db.shop.password"}, {"value", kyv_core::rpc::b64_encode("rotated-pass")}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The rotate script ran in the database's running guest.
  const json applied = json::parse(r.body)["result"]["applied"];
  ASSERT_EQ(applied.size(), 1u) << r.body;
  EXPECT_EQ(applied[0]["service"], "shop");
  EXPECT_NE(url().find(":rotated-pass@"), std::string::npos);
  // The client is cycled onto the new URL and signs in with it.
  const std::string guest = signs_in(":rotated-pass@");
  const auto refused = sign_in(guest, old_url);
  EXPECT_NE(refused.first, 0) << refused.second;
  EXPECT_NE(refused.second.find("password authentication failed"), std::string::npos) << refused.second;
}

// An app's and a compose service's names as guests of the org ask them:
// through the org bridge's dnsmasq, which reads the names kyv serve
// writes, short and under the org's domain. A compose stack of the app's
// environment shares its names both ways; a compose service named like
// the app is refused there, and in a stack elsewhere answers under that
// stack while the app keeps the environment's name.
TEST_F(AppsServe, AppsAndComposeServicesOfAnEnvironmentResolveEachOther) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's bridges and guests";
  ASSERT_EQ(local("project_create", {{"name", "shop"}}).status, 200);
  auto r = local("app_create", {{"name", "web"},
                                {"project", "shop"},
                                {"source", {{"image", "base"}}},
                                {"command", {"sleep", "infinity"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  r = local("app_deploy", {{"name", "web"}, {"wait", true}, {"timeout", "120s"}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(json::parse(r.body)["result"]["deployment"]["status"], "done") << r.body;
  r = local("stack_deploy",
            {{"name", "tools"},
             {"project", "shop"},
             {"environment", "production"},
             {"compose", "services:\n  cache:\n    image: base\n    command: [\"sleep\", \"infinity\"]\n"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // (name, ip) of a service's first guest.
  auto guest = [&](const std::string& stack, const std::string& service) {
    std::pair<std::string, std::string> out;
    EXPECT_TRUE(kyv_test::eventually(
        [&] {
          auto status = json::parse(local("stack_status", {{"name", stack}}).body)["result"];
          for (const auto& s : status["services"]) {
            if (s.value("service", "") != service || s["instances"].empty()) continue;
            // The address is null until the guest has one.
            const json& i = s["instances"][0];
            if (i["name"].is_string() && i["ip"].is_string()) out = {i["name"], i["ip"]};
          }
          return !out.first.empty() && !out.second.empty();
        },
        std::chrono::seconds(120)))
        << stack << "/" << service;
    return out;
  };
  const auto [app, app_ip] = guest("shop-production", "web");
  const auto [cache, cache_ip] = guest("tools", "cache");
  // Whether `host` resolves to `ip` from the guest, in time.
  auto resolves = [&](const std::string& from, const std::string& host, const std::string& ip) {
    std::string out, err;
    const bool ok = kyv_test::eventually(
        [&] {
          int rc = 0;
          std::tie(out, err, rc) = kyv_test::run_exec(sim_, from, {"getent", "hosts", host}, "kyv-default");
          return rc == 0 && out.starts_with(ip + " ");
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(ok) << from << " asking " << host << ": " << out << err;
  };
  for (const std::string host : {"web.shop-production", "web.shop-production.default.kyv"}) {
    resolves(app, host, app_ip);
    resolves(cache, host, app_ip);
  }
  for (const std::string host : {"cache.shop-production", "cache.shop-production.default.kyv", "cache.tools"})
    resolves(app, host, cache_ip);

  r = local("stack_deploy",
            {{"name", "tools"},
             {"project", "shop"},
             {"environment", "production"},
             {"compose", "services:\n  cache:\n    image: base\n    command: [\"sleep\", \"infinity\"]\n"
                         "  web:\n    image: base\n    command: [\"sleep\", \"infinity\"]\n"}});
  EXPECT_NE(r.body.find("has an app named web, and both would be web.shop-production; rename one"), std::string::npos)
      << r.body;
  r = local("stack_deploy", {{"name", "other"},
                             {"compose", "services:\n  web:\n    image: base\n    command: [\"sleep\", \"infinity\"]\n"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto [other, other_ip] = guest("other", "web");
  resolves(app, "web.other", other_ip);
  resolves(other, "web.shop-production", app_ip);

  int rc = 0;
  std::string out, err;
  std::tie(out, err, rc) = kyv_test::run_exec(sim_, app, {"getent", "hosts", "api.shop-production"}, "kyv-default");
  EXPECT_NE(rc, 0) << out;
}

}  // namespace
