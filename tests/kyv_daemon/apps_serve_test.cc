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
  // The client's guest as the controller runs it now.
  auto client = [&] {
    auto status = json::parse(local("stack_status", {{"name", "shop-production"}}).body)["result"];
    for (const auto& s : status["services"]) {
      if (s.value("service", "") == "client" && !s["instances"].empty()) return s["instances"][0].value("name", "");
    }
    return std::string();
  };
  // psql in the client's guest with the URL its environment holds, or the
  // one given; the last exit code and output.
  auto sign_in = [&](const std::string& given) {
    const std::string with = given.empty() ? "\"$DATABASE_URL\"" : "'" + given + "'";
    auto [out, err, rc] = kyv_test::run_exec(sim_, client(), {"sh", "-c", "psql -X -q -w " + with + " -tAc 'SELECT 40+2'"},
                                             "kyv-default");
    return std::pair<int, std::string>{rc, out + err};
  };
  std::pair<int, std::string> signed_in;
  // Names take a moment to reach the org's dnsmasq.
  EXPECT_TRUE(kyv_test::eventually(
      [&] {
        signed_in = sign_in("");
        return signed_in.first == 0;
      },
      std::chrono::seconds(120)))
      << signed_in.second;
  EXPECT_EQ(signed_in.second, "42\n");
  const std::string old_url = url();

  r = local("secret_set", {{"name", "db.shop.password"}, {"value", kyv_core::rpc::b64_encode("rotated-pass")}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The rotate script ran in the database's running guest.
  const json applied = json::parse(r.body)["result"]["applied"];
  ASSERT_EQ(applied.size(), 1u) << r.body;
  EXPECT_EQ(applied[0]["service"], "shop");
  EXPECT_NE(url().find(":rotated-pass@"), std::string::npos);
  // The client is cycled onto the new URL.
  std::string env;
  EXPECT_TRUE(kyv_test::eventually(
      [&] {
        auto [out, err, rc] = kyv_test::run_exec(sim_, client(), {"sh", "-c", "printf %s \"$DATABASE_URL\""}, "kyv-default");
        env = out;
        return rc == 0 && out.find(":rotated-pass@") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << env << "\n" << serve_.err();
  EXPECT_TRUE(kyv_test::eventually(
      [&] {
        signed_in = sign_in("");
        return signed_in.first == 0;
      },
      std::chrono::seconds(120)))
      << signed_in.second;
  EXPECT_EQ(signed_in.second, "42\n");
  const auto refused = sign_in(old_url);
  EXPECT_NE(refused.first, 0) << refused.second;
  EXPECT_NE(refused.second.find("password authentication failed"), std::string::npos) << refused.second;
}

// An app's service name as a guest of the org asks it: through the org
// bridge's dnsmasq, which reads the names kyv serve writes, short and
// under the org's domain.
TEST_F(AppsServe, AnAppsNameResolvesFromAGuestOfTheOrg) {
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
  auto status = json::parse(local("stack_status", {{"name", "shop-production"}}).body)["result"];
  const json replica = status["services"][0]["instances"][0];
  const std::string name = replica.value("name", ""), ip = replica.value("ip", "");
  ASSERT_FALSE(name.empty() || ip.empty()) << status.dump();
  for (const std::string host : {"web.shop-production", "web.shop-production.default.kyv"}) {
    std::string out, err;
    EXPECT_TRUE(kyv_test::eventually(
        [&] {
          int rc = 0;
          std::tie(out, err, rc) = kyv_test::run_exec(sim_, name, {"getent", "hosts", host}, "kyv-default");
          return rc == 0 && out.starts_with(ip + " ");
        },
        std::chrono::seconds(60)))
        << host << ": " << out << err;
  }
  int rc = 0;
  std::string out, err;
  std::tie(out, err, rc) = kyv_test::run_exec(sim_, name, {"getent", "hosts", "api.shop-production"}, "kyv-default");
  EXPECT_NE(rc, 0) << out;
}

}  // namespace
