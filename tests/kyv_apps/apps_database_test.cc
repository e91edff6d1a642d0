// Managed databases through the pipeline on the simulator, with Debian's
// real servers behind images that imitate the official ones' first start
// (user, password and database from the environment, data as uid 1000),
// and another guest of the org signing in with the URL secret by DNS name.
// Also the URL secrets themselves: written once, unchanged on the next
// deployment, trimmed, and refused when the password is no text.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "apps_fixture.h"
#include "incusd_sim/exec_client.h"
#include "kyv_apps/app/database.h"
#include "kyv_core/org/ensure.h"
#include "support/database_images.h"
#include "support/errors.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace kyv_apps::apps {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::store_app;

using kyv_test::database_images::kPostgresEntry;
using kyv_test::database_images::mariadb_entry;

class Databases : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's guests";
    dns = sim.dir() / "dns";
    fs::create_directories(dns);
    fs::permissions(dns, fs::perms(0755));
    env.set("KYV_DNS_DIR", dns.string());
    client.socket = sim.socket();
    kyv_core::org::ensure::ensure(client, org, {}, [](const std::string&) {});
    add_image("library/postgres:17", "/usr/local/bin/docker-entrypoint.sh", kPostgresEntry);
    add_image("library/mariadb:11.4", "/usr/local/bin/docker-entrypoint.sh", mariadb_entry("MARIADB_"));
    add_image("library/mysql:8.4", "/usr/local/bin/docker-entrypoint.sh", mariadb_entry("MYSQL_"));
    add_image("library/redis:7.4", "/usr/local/bin/docker-entrypoint.sh", "#!/bin/sh\nexec redis-server\n");
    root = dir.path() / "state";
    secrets = testing::make_secrets(dir.path() / "secrets");
    controller.emplace(kyv_core::stack::controller::Controller::start_with(
        client, kyv_core::stack::Store::open(dir.path() / "stacks"), 200ms, secrets, nullptr));
    apps.emplace(Apps::bare(root, client, *controller, secrets));
    apps->inner()->poll = 100ms;
    apps->inner()->probe = [](std::string_view, std::chrono::nanoseconds) {
      return kyv_core::image_check::ImageProbe::unchecked("offline");
    };
  }
  void TearDown() override {
    if (apps) apps->shutdown(30s);
    if (controller) controller->shutdown();
  }
  void add_image(const std::string& alias, const std::string& path, const std::string& script) {
    auto r = sim.request("POST", "/sim/remote-images",
                         json{{"server", "https://docker.io"},
                              {"protocol", "oci"},
                              {"aliases", {alias}},
                              {"type", "container"},
                              {"files", {{{"path", path}, {"type", "file"}, {"content", script}, {"mode", "0755"}}}},
                              {"oci", {{"entrypoint", path}, {"cwd", "/"}, {"uid", "0"}, {"gid", "0"}}}}
                             .dump());
    ASSERT_LT(r.status, 400) << r.body;
  }
  app::App create(const std::string& name, const std::string& engine) {
    auto a = store_app(root, org, {{"name", name}, {"project", "shop"}, {"source", {{"database", {{"engine", engine}}}}}});
    apps->database_credentials(org, a.spec, *a.spec.source.database());
    return a;
  }
  Deployment deploy(const std::string& a) {
    auto d = apps->enqueue(org, a, Trigger::Manual, "ann", std::nullopt, std::nullopt);
    return apps->wait(org, a, d.id, 300s);
  }
  std::string secret(const std::string& name) { return secrets->get(org.str(), name).value; }
  // A guest of the org beside the databases.
  void start_client() {
    auto r = sim.request("POST", "/1.0/instances?project=kyv-acme",
                         json{{"name", "client"}, {"source", {{"type", "image"}, {"alias", "debian/12"}}}, {"start", true}}
                             .dump());
    ASSERT_EQ(r.status, 202) << r.body;
    json op = sim.wait(r.json().at("operation").get<std::string>());
    ASSERT_EQ(op.value("status_code", 0), 200) << op.dump();
  }
  // Runs the script in the client until it succeeds (names take a moment
  // to reach dnsmasq); gives the last output.
  std::pair<int, std::string> in_client(const std::string& script) {
    std::string out;
    int code = -1;
    for (int i = 0; i < 100; ++i) {
      auto [o, e, c] = kyv_test::run_exec(sim, "client", {"sh", "-c", script}, "kyv-acme");
      out = o + e;
      code = c;
      if (code == 0) break;
      std::this_thread::sleep_for(200ms);
    }
    return {code, out};
  }

  kyv_test::Sim sim;
  kyv_test::TempDir dir;
  kyv_test::ScopedEnv env;
  fs::path dns;
  fs::path root;
  kyv_core::client::Client client;
  std::shared_ptr<kyv_core::secrets::Secrets> secrets;
  std::optional<kyv_core::stack::controller::Controller> controller;
  std::optional<Apps> apps;
  OrgId org = OrgId::parse("acme");
};

// user, password, host, database of a mysql:// URL.
std::tuple<std::string, std::string, std::string, std::string> mysql_parts(const std::string& url) {
  auto rest = url.substr(std::string("mysql://").size());
  auto colon = rest.find(':');
  auto at = rest.rfind('@');
  auto hostport = rest.substr(at + 1);
  auto slash = hostport.find('/');
  return {rest.substr(0, colon), rest.substr(colon + 1, at - colon - 1), hostport.substr(0, hostport.find(':')),
          hostport.substr(slash + 1)};
}

TEST_F(Databases, EveryEngineDeploysAndSignsInByItsUrlFromAnotherGuest) {
  struct Case {
    std::string app, engine;
  };
  const std::vector<Case> cases = {{"pg", "postgres"}, {"maria", "mariadb"}, {"my", "mysql"}, {"cache", "redis"}};
  for (const auto& c : cases) create(c.app, c.engine);
  std::vector<std::uint64_t> ids;
  for (const auto& c : cases) ids.push_back(apps->enqueue(org, c.app, Trigger::Manual, "ann", std::nullopt, std::nullopt).id);
  start_client();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto d = apps->wait(org, c.app, ids[i], 300s);
    ASSERT_EQ(d.status, Status::Done) << c.app << ": " << d.error.value_or("") << "\n"
                                      << apps->log_and_record(org, c.app, d.id, 0).text;
    std::string log = apps->log_and_record(org, c.app, d.id, 0).text;
    EXPECT_NE(log.find(fmt::format("database {} ", c.engine)), std::string::npos) << log;
    // The URL was written when the app was made: this deployment changed
    // no secret.
    EXPECT_EQ(log.find("the connection URL"), std::string::npos) << log;
    std::string url = secret("db." + c.app + ".url");
    EXPECT_NE(url.find("@" + c.app + ".shop-production.acme.kyv:"), std::string::npos) << url;
    std::string script;
    if (c.engine == "postgres") {
      script = fmt::format("psql -X -q -w '{}' -tAc 'SELECT 40+2'", url);
    } else if (c.engine == "redis") {
      script = fmt::format("redis-cli --no-auth-warning -u '{}' ping", url);
    } else {
      auto [user, pw, host, db] = mysql_parts(url);
      script = fmt::format("mariadb -h {} -P 3306 -u {} -p{} {} -N -e 'SELECT 40+2'", host, user, pw, db);
    }
    auto [code, out] = in_client(script);
    EXPECT_EQ(code, 0) << c.app << ": " << out;
    EXPECT_NE(out.find(c.engine == "redis" ? "PONG" : "42"), std::string::npos) << c.app << ": " << out;
  }
}

TEST_F(Databases, UrlSecretsFollowThePassword) {
  auto a = create("shop", "postgres");
  auto spec = a.spec;
  auto src = *spec.source.database();
  std::string pw = secret("db.shop.password");
  EXPECT_EQ(pw.size(), 32u);
  EXPECT_THROW(secrets->version(org.str(), "db.shop.root-password"), kyv_core::error::Error);
  EXPECT_TRUE(apps->write_urls(org, spec, src).empty());
  // A trailing line feed is no part of the URL.
  secrets->set(org.str(), "db.shop.password", "tok\n");
  EXPECT_EQ(apps->database_password_changed(org, "db.shop.password"), std::vector<std::string>{"db.shop.url"});
  EXPECT_EQ(secret("db.shop.url"), "postgres://shop:tok@shop.shop-production.acme.kyv:5432/shop");
  for (const std::string other : {"db.shop.root-password", "github-token", "db.gone.password"}) {
    EXPECT_TRUE(apps->database_password_changed(org, other).empty()) << other;
  }
  // Extra URLs with their queries, in name order after the main one.
  src.urls = {{"SHOP_POOL", "sslmode=disable"}, {"SHOP_PLAIN", ""}};
  EXPECT_EQ(apps->write_urls(org, spec, src), (std::vector<std::string>{"SHOP_PLAIN", "SHOP_POOL"}));
  EXPECT_EQ(secret("SHOP_POOL"), secret("db.shop.url") + "?sslmode=disable");
  EXPECT_EQ(secret("SHOP_PLAIN"), secret("db.shop.url"));

  auto maria = create("m", "mariadb");
  EXPECT_EQ(secret("db.m.root-password").size(), 32u);
  // A stored password is kept when the app is made again.
  std::string before = secret("db.m.password");
  apps->database_credentials(org, maria.spec, *maria.spec.source.database());
  EXPECT_EQ(secret("db.m.password"), before);

  // MongoDB has no server here: its URL is checked on its own.
  auto mongo = create("mg", "mongodb");
  EXPECT_EQ(secret("db.mg.url"), "mongodb://mg:" + secret("db.mg.password") +
                                     "@mg.shop-production.acme.kyv:27017/mg?authSource=admin");
  EXPECT_THROW(secrets->version(org.str(), "db.mg.root-password"), kyv_core::error::Error);

  // A password that is no text fails every deployment.
  secrets->set(org.str(), "db.shop.password", std::string("\xff\xfe", 2));
  EXPECT_EQ(kyv_test::message_of([&] { apps->write_urls(org, spec, src); }), "the password is not text");
  auto d = deploy("shop");
  EXPECT_EQ(d.status, Status::Failed);
  EXPECT_EQ(d.error, "the password is not text");
}

TEST_F(Databases, AChangedUrlIsLoggedAndHandedToTheHook) {
  auto a = create("shop", "redis");
  std::vector<std::string> hooked;
  apps->set_secret_hook([&](const OrgId& o, const std::string& name) { hooked.push_back(o.str() + " " + name); });
  secrets->set(org.str(), "db.shop.password", "changed");
  auto d = deploy("shop");
  ASSERT_EQ(d.status, Status::Done) << d.error.value_or("") << apps->log_and_record(org, "shop", d.id, 0).text;
  EXPECT_NE(apps->log_and_record(org, "shop", d.id, 0).text.find("secret db.shop.url: the connection URL\n"),
            std::string::npos);
  EXPECT_EQ(hooked, std::vector<std::string>{"acme db.shop.url"});
  hooked.clear();
  auto again = deploy("shop");
  EXPECT_EQ(again.status, Status::Done);
  EXPECT_TRUE(hooked.empty());
}

}  // namespace
}  // namespace kyv_apps::apps
