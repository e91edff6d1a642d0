// The egress hooks as the engine runs them: planning, apply, readiness and
// removal of a sandbox with an egress field, on the simulated incusd.
#include "kyv_core/egress.h"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../sandbox/engine_fixture.h"
#include "kyv_core/egress/ca.h"
#include "kyv_core/record.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/sandbox/converge.h"
#include "kyv_core/sandbox/host_facts.h"
#include "kyv_core/spec.h"
#include "support/errors.h"

namespace kyv_core::egress {
namespace {

using nlohmann::json;
using policy::EgressSecretSpec;
using policy::EgressSpec;

const std::vector<std::string> kCaVars = {"SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "GIT_SSL_CAINFO",
                                          "NODE_EXTRA_CA_CERTS"};

// In EgressSpec the fields are hosts, secrets and the explicit "none" flag. Even with "none" the
// sandbox gets plumbing, meaning its own bridge and ACL, but with an empty policy.
TEST(Contribute, NoneGivesTheTwoKeysAndABridgeWithoutAddress) {
  const auto c = contribute(EgressSpec{{}, {}, true}, "default", "web");
  ASSERT_TRUE(c.plumbing);
  EXPECT_TRUE(c.plumbing->policy.entries.empty());
  // The whole map is compared, so a stray key, such as a CA variable added without any secret,
  // fails here.
  EXPECT_EQ(c.config, (plan::Props{{"user.kyv.egress", c.plumbing->policy_json()},
                                   {"user.kyv.egress-for", "default/web"}}));
  EXPECT_EQ(c.nic, c.plumbing->nic());
  // The address is "none" because the policy has no entries. With entries the same call gives
  // "auto".
  EXPECT_EQ(c.plumbing->network_config(std::nullopt, 0).at("ipv4.address"), "none");
}

TEST(Contribute, SecretsGetPlaceholdersAndTheCaVariables) {
  // The two secrets cover both spellings: TOKEN is stored under its own name, while NPM is the
  // variable and npm-token the stored secret.
  const EgressSpec spec{{"a.example"},
                        {EgressSecretSpec::parse("TOKEN@api.example"), EgressSecretSpec::parse("NPM=npm-token@npm.example")},
                        false};
  const auto c = contribute(spec, "team", "web");
  // The expected name is rebuilt from the owner, since the placeholders below are derived from the
  // network name and must be computed with the same one.
  const std::string network = "kyvbrx" + plumb::digest8("team", "web");
  EXPECT_EQ(c.plumbing->network, network);
  EXPECT_EQ(c.config.at("environment.TOKEN"), policy::placeholder(network, "TOKEN"));
  EXPECT_EQ(c.config.at("environment.NPM"), policy::placeholder(network, "NPM"));
  for (const auto& [var, path] : ca::guest_env()) EXPECT_EQ(c.config.at("environment." + var), path);
  // Two user.kyv keys, two placeholders (TOKEN and NPM) and five CA variables make nine, so
  // nothing else may slip into the config.
  EXPECT_EQ(c.config.size(), 2u + 2u + 5u);
  EXPECT_EQ(c.config.at("user.kyv.egress-for"), "team/web");

  // Hosts only: no environment at all.
  const auto hosts = contribute(EgressSpec{{"a.example"}, {}, false}, "team", "web");
  // The CA variables come with secrets, not with hosts, which leaves just the two user.kyv keys.
  EXPECT_EQ(hosts.config.size(), 2u);
  // Another project: another network and other placeholders.
  const auto other = contribute(spec, "default", "web");
  EXPECT_NE(other.plumbing->network, network);
  EXPECT_NE(other.config.at("environment.TOKEN"), c.config.at("environment.TOKEN"));
  // The policy's own refusals pass through.
  EXPECT_EQ(kyv_test::message_of([] { contribute(EgressSpec{{"1.2.3.4"}, {}, false}, "p", "i"); }),
            R"(egress host "1.2.3.4": egress is by hostname; an IP address cannot be allowed)");
}

// contribute() adds a nic named eth0. A sandbox that declares eth0 itself is refused while the
// plan is resolved, before anything is sent to incusd.
TEST(Contribute, DeclaredEth0CollidesInTheEngine) {
  auto s = record::from_yaml<spec::SandboxSpec>(
      "container_name: web\nimage: images:debian/12\negress: none\nraw_devices: {eth0: {type: nic}}\n");
  plan::HostFacts f;
  f.pools = {"default"};
  f.project = "default";
  EXPECT_EQ(kyv_test::message_of([&] { plan::resolve(s, {}, f, "/nonexistent", contribute); }),
            R"(web: device name "eth0" is used twice)");
}

// Runs the real hooks inside the engine. The hooks and the CA directory are process-wide settings,
// so SetUp installs them and TearDown takes the hooks out again.
class Hooks : public kyv_test::EngineTest {
 protected:
  void SetUp() override {
    // A skip returns from SetUp at once and the test body does not run, but gtest still calls
    // TearDown, which must therefore cope with hooks that were never registered.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's bridges and guests";
    // Static, so the directory outlives a single test and the path handed to set_state_dir stays
    // valid for the later ones.
    static kyv_test::TempDir state;
    ca::set_state_dir(state.path());
    register_hooks();
    sim.add_image({"base"});
    spec.container_name = "web";
    spec.image = "base";
    // One wildcard host on its own port and one secret, so the apply covers DNS lines, ACL ports,
    // a placeholder and the CA together.
    spec.egress = EgressSpec{{"*.example.org:8443"}, {EgressSecretSpec::parse("TOKEN@api.example.test")}, false};
    options.wait_ready = true;
  }
  // Undoes register_hooks(), so tests of other fixtures in the same process run the engine without
  // egress.
  void TearDown() override {
    plan::set_egress_contribute(nullptr);
    sandbox::set_egress_steps({});
  }
  // Host facts are read afresh on each call, so a second call plans against what the first apply
  // left behind.
  plan::Desired desired() { return plan::resolve(spec, {}, sandbox::host_facts(client), sim.dir()); }
  // The requests that were not reads, in order. An empty result means the engine looked but
  // changed nothing.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const auto& t : trail()) {
      if (!t.starts_with("GET ")) out.push_back(t);
    }
    return out;
  }

  spec::SandboxSpec spec;
  sandbox::EnsureOptions options;
  std::vector<std::string> lines;
  // Captures this and appends to lines, so the sink must not be called after the fixture is gone.
  sandbox::Progress sink = [this](std::string_view l) { lines.emplace_back(l); };
};

TEST_F(Hooks, ApplyReadyReplanAndRemove) {
  const plan::Desired d = desired();
  ASSERT_TRUE(d.egress);
  const std::string network = d.egress->network;
  sandbox::ensure(client, d, options, sink);
  // at(0) pins the order: the network is announced before any other step, since the instance's
  // eth0 refers to it.
  EXPECT_EQ(lines.at(0), "web: creating egress network " + network);

  const json inst = instance("web");
  EXPECT_EQ(inst["config"]["environment.TOKEN"], policy::placeholder(network, "TOKEN"));
  EXPECT_EQ(inst["config"]["environment.SSL_CERT_FILE"], "/etc/kyv/egress-ca-bundle.pem");
  EXPECT_EQ(inst["devices"]["eth0"]["network"], network);
  EXPECT_EQ(inst["devices"]["eth0"]["security.acls"], d.egress->acl);
  // The CA is kept on the host under the network's name, and the instance records its fingerprint,
  // so the two sides can be compared.
  const auto stored = ca::Ca::load(network);
  ASSERT_TRUE(stored);
  EXPECT_EQ(inst["config"]["user.kyv.egress-ca"], stored->fingerprint());
  const json net = sim.get("/1.0/networks/" + network);
  // Only the start of the DNS line is searched for, because the address after it is picked when
  // the bridge is created.
  EXPECT_NE(net["config"]["raw.dnsmasq"].get<std::string>().find("address=/api.example.test/"), std::string::npos);

  // Unchanged: the re-plan is empty and nothing is written, the ACL
  // included, since incusd already holds it.
  const plan::Desired again = desired();
  EXPECT_TRUE(sandbox::plan_desired(client, again, false).actions.empty());
  lines.clear();
  // Drops the requests of the first apply and of the planning above, so changes() reports the
  // second ensure alone.
  sim.clear_log();
  const auto report = sandbox::ensure(client, again, options, sink);
  EXPECT_TRUE(report.applied.empty());
  EXPECT_TRUE(changes().empty()) << testing::PrintToString(changes());
  EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);

  // Removal takes the network, the ACL and the CA with it.
  sandbox::Sandbox::remove(client, "web", true);
  // request() hands back the status, so a 404 can be asserted as the expected outcome.
  EXPECT_EQ(sim.request("GET", "/1.0/networks/" + network).status, 404);
  EXPECT_EQ(sim.request("GET", "/1.0/network-acls/" + d.egress->acl).status, 404);
  EXPECT_FALSE(ca::Ca::load(network));
}

// The CA is made before the instance is applied, but its installation in the guest belongs to the
// ready step. Without waiting, the instance therefore carries no fingerprint.
TEST_F(Hooks, CreatedWithoutWaitingThenTheCaGoesMissing) {
  options.wait_ready = false;
  const plan::Desired d = desired();
  sandbox::ensure(client, d, options, sink);
  EXPECT_TRUE(ca::Ca::load(d.egress->network)) << "made before apply";
  EXPECT_FALSE(instance("web")["config"].contains("user.kyv.egress-ca")) << "not installed without waiting";
  // Drops the host's copy while the sandbox still exists, which is the state after_ready() has to
  // detect.
  ca::forget(d.egress->network);
  // The hook is called directly, as the engine would once the guest is up. It refuses instead of
  // making a new CA.
  EXPECT_EQ(kyv_test::message_of([&] { after_ready(client, *d.egress); }),
            "web: the egress CA is missing from this host's state directory; recreate the sandbox");
  // Removal has to succeed although the CA is already gone; an exception here would fail the test.
  sandbox::Sandbox::remove(client, "web", true);
}

}  // namespace
}  // namespace kyv_core::egress
