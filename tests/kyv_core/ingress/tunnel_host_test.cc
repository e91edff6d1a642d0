// The tunnel pass against the real stack controller and secret store, with
// the simulator as incusd.
#include "kyv_core/ingress/tunnel_host.h"

#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "kyv_core/rpc.h"
#include "kyv_core/secrets.h"
#include "kyv_core/secrets/age.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/store.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace kyv_core::ingress::tunnels {
namespace {

namespace ctl = stack::controller;

class TunnelController : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset("KYV_AGE_KEY_FILE").unset("CREDENTIALS_DIRECTORY").set("KYV_AGE_KEY", key.str());
    store = std::make_shared<secrets::Secrets>(
        secrets::Secrets::open_or_create(dir.path() / "state", secrets::keys::KeySources::from_env(), {}));
    sim.create_project("kyv-default");
    client.socket = sim.socket();
    c = ctl::Controller::start_with(client, stack::Store::open(dir.path() / "stacks"), std::chrono::seconds(60),
                                    store, nullptr);
  }
  void TearDown() override {
    if (c) c->shutdown();
  }

  kyv_test::ScopedEnv env;
  secrets::age::Identity key = secrets::age::Identity::generate();
  kyv_test::Sim sim;
  kyv_test::TempDir dir;
  kyv_core::client::Client client;
  std::shared_ptr<secrets::Secrets> store;
  std::optional<ctl::Controller> c;
};

TEST_F(TunnelController, ConnectorIsDeployedAndRemovedWhenTheOrgLeaves) {
  ControllerHost host(*c, store);
  std::string token = rpc::b64_encode(R"({"a":"acct","t":"tun1","s":"x"})");
  store->put("default", "cloudflare-tunnel-token", token + "\n");

  std::map<std::string, OrgTunnel> orgs{{"default", {true, std::nullopt, std::nullopt}}};
  std::map<std::string, std::string> failed;
  std::vector<caddy::Served> served;
  std::vector<caddy::TunnelListener> listeners{{"default", "10.20.30.0/24", {*net::parse_ip("10.20.30.1"), 8480}}};
  PassInput in{orgs, failed, served, listeners, "http://127.0.0.1:1", dir.path() / "ingress", {}};
  std::map<std::string, TunnelStatus> tunnels;

  pass(host, tunnels, in);
  const auto& t = tunnels.at("default");
  EXPECT_FALSE(t.error) << *t.error;
  EXPECT_TRUE(t.stack);
  EXPECT_FALSE(t.api_managed);
  auto def = c->get_def("kyv-tunnel");
  EXPECT_EQ(def->deployed_by, "kyv ingress");
  EXPECT_EQ(def->base_dir, dir.path() / "ingress");
  ASSERT_TRUE(def->secrets.contains("tunnel_token"));
  EXPECT_EQ(host.secret("default", "cloudflare-tunnel-token"), token);  // trimmed

  // A second pass finds the stack current: no new deploy.
  auto before = c->get_def("kyv-tunnel");
  pass(host, tunnels, in);
  EXPECT_EQ(c->get_def("kyv-tunnel"), before);

  // The org leaves the provider: the connector stack goes.
  orgs["default"].tunnel = false;
  pass(host, tunnels, in);
  EXPECT_TRUE(tunnels.empty());
  EXPECT_EQ(host.definition("kyv-tunnel"), nullptr);
  auto [seq, events] = c->events(0, 100);
  std::vector<std::string> messages;
  for (const auto& e : events) {
    if (e.stack == "kyv-tunnel" && e.service.empty()) messages.push_back(e.message);
  }
  EXPECT_NE(std::find(messages.begin(), messages.end(), "cloudflared deployed for the org's tunnel"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "org left the cloudflare-tunnel provider: removed"),
            messages.end());
}

}  // namespace
}  // namespace kyv_core::ingress::tunnels
