// The manager against the simulated incusd: networks as the plumbing makes
// them, on 127.x bridge addresses so that the proxies can bind here.
#include "kyv_egress/manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "kyv_core/egress/ca.h"
#include "kyv_core/egress/plumb.h"
#include "support/local_server.h"
#include "support/sim.h"

namespace {

using kyv_core::egress::policy::Entry;
using kyv_core::egress::policy::Policy;
using nlohmann::json;
namespace plumb = kyv_core::egress::plumb;
namespace ca = kyv_core::egress::ca;

// True when something accepts a TCP connection there. A closed port on a loopback address refuses
// at once, so a false answer does not wait for a timeout; the socket closes on return.
bool port_open(const std::string& ip, std::uint16_t port) {
  kyv_core::fd::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return ::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// Puts a manager in front of a simulated incusd on a Unix socket. Tests change the networks
// through sim and then run reconcile() or sweep() themselves, or start the background thread, and
// look at the result through the manager's status, the log and real connections to the ports.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Called for its effect: the CA store takes only the first state root it is given, so the
    // test's root has to be in place before anything asks for a CA.
    egress_test::state_root();
    client.socket = sim.socket();
    env = std::make_shared<kyv_egress::Env>();
    env->settings = std::make_shared<kyv_egress::upstream::Settings>();
    // The capture copies the shared pointer, so the callback keeps the log alive and does not
    // depend on the fixture.
    env->log = [log = log](const std::string& line) { log->add(line); };
    // A plain pointer into the fixture. The clock is declared before env and manager and is
    // therefore destroyed after them; keep that order.
    env->clock = &clock;
    manager = std::make_shared<kyv_egress::Manager>(client, env);
  }

  // One entry per port for the same host and no secrets, so these policies need no CA.
  std::string policy_text(const std::vector<std::uint16_t>& ports) {
    Policy p;
    for (auto port : ports) p.entries.push_back(Entry{false, "api.example.test", port});
    return p.to_json().dump();
  }

  // A network as the plumbing names and marks it.
  std::string add_network(const std::string& instance, const std::string& address, const std::string& policy,
                          long long created) {
    // Only the name is taken from the plumbing, hence the empty policy. The real policy is stored
    // in the network's config below, from where the manager reads it.
    std::string name = plumb::Plumbing::make("default", instance, Policy{}).network;
    json body = {{"name", name},
                 {"type", "bridge"},
                 {"config",
                  {{"ipv4.address", address},
                   {"ipv4.nat", "false"},
                   {"user.kyv.egress", policy},
                   {"user.kyv.egress-for", "default/" + instance},
                   {"user.kyv.egress-created", std::to_string(created)}}}};
    auto r = sim.request("POST", "/1.0/networks", body.dump());
    EXPECT_LT(r.status, 300) << r.body;
    return name;
  }

  // Changes just the keys given; the tests rely on the others, such as the address, staying as
  // they were.
  void patch(const std::string& name, const json& config) {
    auto r = sim.request("PATCH", "/1.0/networks/" + name, json{{"config", config}}.dump());
    EXPECT_LT(r.status, 300) << r.body;
  }

  // Comes back empty if the callback is not run for this name.
  std::vector<std::uint16_t> listening(const std::string& name) {
    std::vector<std::uint16_t> out;
    manager->with_proxy(name, [&](kyv_egress::proxy::Proxy& p) { out = p.listening(); });
    return out;
  }

  kyv_test::Sim sim;
  kyv_core::client::Client client;
  // Stands still until a test advances it, so the ages of networks are exact to the second.
  kyv_core::clock::FakeClock clock{1'800'000'000};
  std::shared_ptr<egress_test::Log> log = std::make_shared<egress_test::Log>();
  std::shared_ptr<kyv_egress::Env> env;
  std::shared_ptr<kyv_egress::Manager> manager;
  std::uint16_t p1 = static_cast<std::uint16_t>(kyv_test::free_port());
  std::uint16_t p2 = static_cast<std::uint16_t>(kyv_test::free_port());
};

TEST_F(ManagerTest, PortsAndAddressesFollowTheNetwork) {
  std::string name = add_network("box", "127.0.9.1/24", policy_text({p1}), clock.unix_seconds());
  manager->reconcile();
  EXPECT_EQ(listening(name), (std::vector{p1}));
  EXPECT_TRUE(port_open("127.0.9.1", p1));
  patch(name, {{"user.kyv.egress", policy_text({p1, p2})}});
  manager->reconcile();
  // The two free ports can come in either order, while listening() reports them ascending.
  auto both = std::vector{std::min(p1, p2), std::max(p1, p2)};
  EXPECT_EQ(listening(name), both);
  patch(name, {{"user.kyv.egress", policy_text({p2})}});
  manager->reconcile();
  EXPECT_EQ(listening(name), (std::vector{p2}));
  // A port that leaves the policy is closed for real and not just missing from the list, and the
  // port that stays keeps accepting.
  EXPECT_FALSE(port_open("127.0.9.1", p1));
  EXPECT_TRUE(port_open("127.0.9.1", p2));
  patch(name, {{"ipv4.address", "127.0.10.1/24"}});
  manager->reconcile();
  // The prefix length is cut off. The proxy has moved to the new address and, as the last check
  // shows, has left the old one.
  EXPECT_EQ(manager->status().at(name).address, "127.0.10.1");
  EXPECT_TRUE(port_open("127.0.10.1", p2));
  EXPECT_FALSE(port_open("127.0.9.1", p2));
  // A stored policy that does not read: logged, the proxy keeps the old one.
  patch(name, {{"user.kyv.egress", "{not json"}});
  manager->reconcile();
  EXPECT_EQ(log->count(fmt::format("egress {}: bad stored policy: ", name)), 1);
  // The port is still served, so an unreadable policy does not cost a running sandbox its proxy.
  EXPECT_EQ(listening(name), (std::vector{p2}));
}

TEST_F(ManagerTest, NoAddressNoProxyAndNoLine) {
  std::string name = add_network("quiet", "none", policy_text({p1}), clock.unix_seconds());
  manager->reconcile();
  // Without a bridge address there is nothing to bind to. That is a normal state, so the pass
  // stays silent about it.
  EXPECT_TRUE(manager->status().empty());
  EXPECT_TRUE(log->lines().empty());
  (void)name;
}

TEST_F(ManagerTest, SecretsWithoutACaStillStartTheProxy) {
  Policy p;
  Entry e{false, "api.example.test", p1};
  p.entries.push_back(e);
  // The same entry is admitted and bound to a secret, which makes it a host whose connections need
  // interception and so a CA.
  p.secrets.push_back({"K", "k", {e}, "kyv_placeholder_x"});
  std::string name = add_network("nocabox", "127.0.11.1/24", p.to_json().dump(), clock.unix_seconds());
  manager->reconcile();
  EXPECT_EQ(manager->status().size(), 1u);
  EXPECT_EQ(log->count("egress default/nocabox: no CA on this host: connections to secret hosts are refused"), 1);
  // A CA that appears is handed to the running proxy in place.
  kyv_egress::proxy::Proxy* before = nullptr;
  manager->with_proxy(name, [&](kyv_egress::proxy::Proxy& px) {
    // Kept only to be compared with the proxy's address after the next pass.
    before = &px;
    EXPECT_FALSE(px.shared()->ca());
  });
  auto made = ca::Ca::ensure(name);
  manager->reconcile();
  manager->with_proxy(name, [&](kyv_egress::proxy::Proxy& px) {
    // The same object, so the CA was swapped in without a restart that would have cut open
    // connections.
    EXPECT_EQ(&px, before);
    // Inside a lambda an ASSERT leaves just the lambda, which is enough to keep the next line from
    // using a null CA.
    ASSERT_TRUE(px.shared()->ca());
    EXPECT_EQ(px.shared()->ca()->fingerprint(), made.fingerprint());
    EXPECT_EQ(px.listening(), (std::vector{p1}));
  });
  // The state root is shared by the whole test process, so the CA made here is removed again.
  ca::forget(name);
}

TEST_F(ManagerTest, SweepKeepsYoungNetworksAndThoseOfLiveSandboxes) {
  long long now = clock.unix_seconds();
  // The limit is 600 seconds and includes its edge: a network aged 599 stays and one aged 600
  // goes. The third is far older, but its instance exists.
  std::string young = add_network("young", "127.0.12.1/24", policy_text({p1}), now - 599);
  std::string old = add_network("old", "127.0.13.1/24", policy_text({p1}), now - 600);
  std::string alive = add_network("alive", "127.0.14.1/24", policy_text({p1}), now - 10'000);
  sim.add_instance("alive");
  manager->sweep();
  EXPECT_EQ(log->count("egress: removing the network of vanished sandbox default/old"), 1);
  // The shorter text would match a removal line for any other network too, so one match means that
  // only "old" was removed.
  EXPECT_EQ(log->count("vanished"), 1);
  EXPECT_EQ(sim.request("GET", "/1.0/networks/" + old).status, 404);
  EXPECT_EQ(sim.request("GET", "/1.0/networks/" + young).status, 200);
  EXPECT_EQ(sim.request("GET", "/1.0/networks/" + alive).status, 200);
  // incusd answering 500 for the instance: nothing is removed.
  sim.add_fault({{"kind", "error"}, {"path", "/1.0/instances/young"}, {"status", 500}, {"message", "boom"}});
  // Now "young" is 609 seconds old and its age no longer protects it. Only the failed lookup does:
  // a 500 does not prove that the instance is gone, whereas a 404 would.
  clock.advance(std::chrono::seconds(10));
  manager->sweep();
  EXPECT_EQ(sim.request("GET", "/1.0/networks/" + young).status, 200);
}

TEST_F(ManagerTest, IncusDownKeepsEverything) {
  // Created at second 0, so the network is old enough to be swept and has no instance either. Only
  // the unreachable incusd stands between it and removal.
  std::string name = add_network("box", "127.0.15.1/24", policy_text({p1}), 0);
  manager->reconcile();
  kyv_core::client::Client dead;
  dead.socket = sim.dir() / "nothing.sock";
  kyv_egress::Manager other(dead, env);
  other.sweep();  // silent
  // The two differ on purpose of use: sweep() swallows the failure, while reconcile() hands it to
  // its caller.
  EXPECT_THROW(other.reconcile(), kyv_core::error::Error);
  EXPECT_EQ(sim.request("GET", "/1.0/networks/" + name).status, 200);
}

TEST_F(ManagerTest, KicksAndTheStopFlag) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto thread = kyv_egress::Manager::spawn(manager, stop);
  // The first pass runs at once; wait for it to have seen no network.
  while (sim.requests("GET", "/1.0/networks").empty()) std::this_thread::yield();
  std::string name = add_network("kicked", "127.0.16.1/24", policy_text({p1}), clock.unix_seconds());
  // Real time, because the fake clock does not move here. It is taken before the kick so that the
  // whole reaction counts.
  auto t0 = std::chrono::steady_clock::now();
  manager->kick();
  while (manager->status().empty()) std::this_thread::yield();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  // A touched kick file reconciles at the next wake-up.
  std::string second = add_network("touched", "127.0.17.1/24", policy_text({p2}), clock.unix_seconds());
  t0 = std::chrono::steady_clock::now();
  // Goes through the kick file and not through the manager object, so the running loop has to
  // notice it by itself.
  ca::kick();
  while (manager->status().size() < 2) std::this_thread::yield();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_TRUE(port_open("127.0.17.1", p2));
  stop->store(true);
  // The join has a limit, so a loop that ignores the flag fails the test instead of hanging it.
  EXPECT_TRUE(thread->join_for(std::chrono::seconds(30)));
  // Stopping the loop also takes the proxies down: none is listed and both ports refuse
  // connections.
  EXPECT_TRUE(manager->status().empty());
  EXPECT_FALSE(port_open("127.0.16.1", p1));
  EXPECT_FALSE(port_open("127.0.17.1", p2));
  (void)name;
  (void)second;
}

// A create waits on this: a proxy that listens, a network without hosts
// (no proxy needed), one whose address is not this host's (the proxy's own
// reason), and a network no pass ever sees (the limit).
TEST_F(ManagerTest, WaitListeningGivesTheProxysReason) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto thread = kyv_egress::Manager::spawn(manager, stop);
  const std::string up = add_network("up", "127.0.18.1/24", policy_text({p1}), clock.unix_seconds());
  // No value means that there is nothing to complain about. The test neither reconciles nor kicks,
  // so the proxy has to come from the background loop.
  EXPECT_EQ(manager->wait_listening(up, std::chrono::seconds(20)), std::nullopt);
  EXPECT_TRUE(port_open("127.0.18.1", p1));
  const std::string none = add_network("none", "none", policy_text({p1}), clock.unix_seconds());
  // The policy has a host, but without an address no proxy will ever start. The wait must see that
  // and not run into its limit.
  EXPECT_EQ(manager->wait_listening(none, std::chrono::seconds(20)), std::nullopt);
  // 192.0.2.0/24 is documentation space: no interface here has it.
  const std::string far = add_network("far", "192.0.2.1/24", policy_text({p2}), clock.unix_seconds());
  EXPECT_EQ(manager->wait_listening(far, std::chrono::seconds(20)),
            fmt::format("egress default/far: cannot listen on 192.0.2.1:{}: Cannot assign requested address", p2));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(manager->wait_listening("kyvbrxmissing", std::chrono::milliseconds(600)),
            "egress network kyvbrxmissing: its proxy did not start within 600ms");
  // The call has to use its whole limit, since the network could still have turned up until then.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(600));
  stop->store(true);
  EXPECT_TRUE(thread->join_for(std::chrono::seconds(30)));
}

}  // namespace
