// The ingress with the real stack controller on the simulator: the tunnel
// connector is deployed as a stack of the org and gets its token, also
// while another stack rolls out and waits in a drain.
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kyv_core/ingress/manager.h"
#include "kyv_core/rpc.h"
#include "kyv_core/secrets.h"
#include "kyv_core/secrets/keys.h"
#include "kyv_core/stack/def.h"
#include "manager_fixture.h"
#include "support/local_server.h"
#include "support/poll.h"
#include "support/scoped_env.h"
#include "kyv_core/stack/controller/fixture.h"

namespace kyv_core::ingress {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using stack::controller::testing::SimController;

const std::string kToken = rpc::b64_encode(R"({"a":"acct","t":"tun1","s":"x"})");

class IngressWithController : public SimController {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/caddy")) GTEST_SKIP() << "caddy is not installed (scripts/install-deps)";
    env.unset("KYV_AGE_KEY_FILE").unset("CREDENTIALS_DIRECTORY").set("KYV_AGE_KEY", key.str());
    store = std::make_shared<secrets::Secrets>(
        secrets::Secrets::open_or_create(store_dir.path(), secrets::keys::KeySources::from_env(), {}));
    store->put("default", "cloudflare-tunnel-token", kToken);
    OrgIngress def = testing::org_with({"example.com"});
    def.subnet = "127.0.0.1/8";
    orgs.set("default", def);

    IngressConfig cfg;
    cfg.http = net::SocketAddr{*net::parse_ip("127.0.0.1"), static_cast<std::uint16_t>(kyv_test::free_port())};
    cfg.tunnel_port = static_cast<std::uint16_t>(kyv_test::free_port());
    cfg.ca = Ca::internal();
    cfg.caddy_bin = "/usr/bin/caddy";
    ManagerOptions o;
    o.read_org = orgs.reader();
    o.print = lines.sink();
    o.org_cache_ttl = 0ms;
    m = Manager::create(cfg, {}, store, ingress_root.path(), o);
    SimController::SetUp();
    m->start(*c);
  }
  void TearDown() override {
    if (!m) return;
    SimController::TearDown();
    m->shutdown();
  }
  std::shared_ptr<stack::controller::Observer> observer() override { return m->observer(); }
  std::shared_ptr<secrets::Secrets> secrets() override { return store; }

  void tunnel(bool on) {
    OrgIngress def = testing::org_with({"example.com"});
    def.subnet = "127.0.0.1/8";
    def.tunnel = on;
    orgs.set("default", def);
  }
  void settle() {
    auto g = m->snapshot().generation;
    ASSERT_TRUE(m->wait_applied(g, 120s));
  }
  std::string token_of(const std::string& instance) {
    std::ifstream in(sim.rootfs(instance, "kyv-default") / "var/lib/cloudflared/tunnel-token");
    std::ostringstream b;
    b << in.rdbuf();
    return b.str();
  }
  stack::StackDef web() {
    return stack::controller::testing::stack_of(
        {{"app",
          {{"image", "base"},
           {"domains", json::array({{{"host", "shop.example.com"}, {"port", 8080}, {"https", false}}})},
           {"deploy", {{"update_config", {{"monitor", "0s"}, {"order", "start-first"}}}}}}}});
  }

  kyv_test::TempDir store_dir;
  kyv_test::TempDir ingress_root;
  kyv_test::ScopedEnv env;
  secrets::age::Identity key = secrets::age::Identity::generate();
  std::shared_ptr<secrets::Secrets> store;
  testing::Orgs orgs;
  testing::Lines lines;
  std::shared_ptr<Manager> m;
};

TEST_F(IngressWithController, TheConnectorRunsWithTheOrgsToken) {
  tunnel(true);
  c->deploy(web());
  wait_state("web", "app", "converged", 1);
  auto connector = wait_state("kyv-tunnel", "cloudflared", "converged", 1);
  ASSERT_EQ(connector.instances.size(), 1u);
  EXPECT_TRUE(kyv_test::eventually([&] { return token_of(connector.instances[0].name) == kToken; }, 60s))
      << token_of(connector.instances[0].name);
  EXPECT_EQ(c->definition("kyv-tunnel").deployed_by, "kyv ingress");
  settle();
  auto t = m->status(std::nullopt)["tunnels"][0];
  EXPECT_EQ(t["stack"], true) << t;
  EXPECT_EQ(t["api_managed"], false);
  EXPECT_FALSE(t.contains("error")) << t;

  // Leaving the provider removes it.
  tunnel(false);
  m->kick();
  settle();
  EXPECT_TRUE(kyv_test::eventually(
      [&] {
        for (const auto& d : c->definitions()) {
          if (d->qualified() == "kyv-tunnel") return false;
        }
        return true;
      },
      60s));
  EXPECT_EQ(m->status(std::nullopt)["tunnels"].size(), 0u);
}

TEST_F(IngressWithController, AConnectorDeployDuringARolloutDoesNotDeadlock) {
  c->deploy(web());
  auto first = wait_state("web", "app", "converged", 1);
  settle();
  ASSERT_EQ(m->snapshot().served.size(), 1u);

  // Hold the next pass at its org read; the rollout's drain then waits on
  // it while the pass goes on to deploy the connector.
  orgs.hold(true);
  tunnel(true);
  c->redeploy("web", "app");
  ASSERT_TRUE(orgs.wait_held_read());
  orgs.hold(false);
  auto next = wait_until("web", "app", [&](const stack::controller::ServiceStatus& s) {
    return s.state == "converged" && s.running == 1 && !s.instances.empty() &&
           s.instances[0].name != first.instances[0].name;
  });
  wait_state("kyv-tunnel", "cloudflared", "converged", 1);
  settle();
  EXPECT_TRUE(m->status(std::nullopt)["tunnels"][0]["stack"].get<bool>());
}

}  // namespace
}  // namespace kyv_core::ingress
