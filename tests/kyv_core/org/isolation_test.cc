// Two orgs made by ensure on the simulated incusd, with running guests: each
// reaches its own instances, the public internet and its own names, and
// nothing of the other org or the private ranges but what an exception
// opens.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "incusd_sim/exec_client.h"
#include "kyv_core/client.h"
#include "kyv_core/discovery.h"
#include "kyv_core/org/ensure.h"
#include "kyv_core/org/info.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace kyv_core::org {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using kyv_test::probe;

// Servers on the space-separated ports, waited for.
std::string serve(const std::string& ports) {
  std::string s;
  // Cuts the list at each blank. For "8080 9090" the first round takes 0 to 4 and the second 5 to
  // 9; start is then 10 and the loop ends.
  for (std::size_t start = 0; start < ports.size();) {
    std::size_t end = ports.find(' ', start);
    if (end == std::string::npos) end = ports.size();
    const std::string port = ports.substr(start, end - start);
    // setsid and the redirections detach the server from the exec session, so the command can
    // finish while the server runs on.
    s += fmt::format("setsid python3 -m http.server {} </dev/null >/dev/null 2>&1 & ", port);
    start = end + 1;
  }
  // The port after the last blank, or the whole text when there is none; the wait loop polls this
  // one.
  const std::string last = ports.substr(ports.rfind(' ') == std::string::npos ? 0 : ports.rfind(' ') + 1);
  // Tries to connect up to 100 times with short pauses. It exits 0 on the first success and 1 if
  // none came, which the callers assert on.
  return s + fmt::format(
                 "for i in $(seq 100); do python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", {}))' "
                 "2>/dev/null && exit 0; sleep 0.05; done; exit 1",
                 last);
}

// Gives each test a simulator with real guests, a client on its socket and a service name
// directory. Setup is in SetUp rather than a constructor because GTEST_SKIP returns from the
// function it is used in, and a skip there also keeps the test body from running.
class OrgIsolationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's guests";
    c_.socket = sim_.socket();
    dns_ = sim_.dir() / "dns";
    fs::create_directories(dns_);
    fs::permissions(dns_, fs::perms(0755));
    env_.set("KYV_DNS_DIR", dns_.string());
  }

  void TearDown() override {
    // The server was detached with setsid, so it would outlive the test. TearDown also runs after
    // a skip, when the pid is still 0, and "kill 0" would signal the caller's own process group.
    if (host_server_ > 0) kyv_test::run_command(fmt::format("kill {}", host_server_));
  }

  OrgInfo make(const std::string& name, const OrgOptions& o = {}) {
    return ensure::ensure(c_, OrgId::parse(name), o, [](const std::string&) {});
  }

  // Creates and starts a guest and returns once the operation is done. incusd answers 202 with an
  // operation, and the real outcome is the operation's status code, where 200 means success.
  void start(const std::string& org, const std::string& name) {
    auto r = sim_.request("POST", fmt::format("/1.0/instances?project=kyv-{}", org),
                          json{{"name", name}, {"source", {{"type", "image"}, {"alias", "debian/12"}}}, {"start", true}}
                              .dump());
    ASSERT_EQ(r.status, 202) << r.body;
    json op = sim_.wait(r.json().at("operation").get<std::string>());
    ASSERT_EQ(op.value("status_code", 0), 200) << op.dump();
  }

  // Takes the first address of eth0; at() throws if the guest has none yet.
  std::string address(const std::string& org, const std::string& name) {
    return sim_.get(fmt::format("/1.0/instances/{}/state?project=kyv-{}", name, org))
        .at("network")
        .at("eth0")
        .at("addresses")
        .at(0)
        .value("address", "");
  }

  // The result holds the output, the error output and the exit code, in that order.
  std::tuple<std::string, std::string, int> exec(const std::string& org, const std::string& name,
                                                 const std::string& script) {
    return kyv_test::run_exec(sim_, name, {"sh", "-c", script}, "kyv-" + org);
  }

  std::string out(const std::string& org, const std::string& name, const std::string& script) {
    return std::get<0>(exec(org, name, script));
  }

  kyv_test::Sim sim_;
  client::Client c_;
  fs::path dns_;
  kyv_test::ScopedEnv env_;
  long host_server_ = 0;
};

TEST_F(OrgIsolationTest, OrgsReachTheirOwnAndThePublicNetOnly) {
  // Beta comes first, because acme's exception needs the address of beta's running guest.
  make("beta");
  start("beta", "api");
  // Both ports are served, so that a failure to reach 9090 later is the work of the ACL and not of
  // a missing server.
  auto [o0, e0, c0] = exec("beta", "api", serve("8080 9090"));
  ASSERT_EQ(c0, 0) << e0;
  const std::string api = address("beta", "api");

  OrgOptions acme_opts;
  acme_opts.egress = std::vector<Egress>{Egress::parse(api + ":8080/tcp")};
  make("acme", acme_opts);
  start("acme", "web");
  start("acme", "db");
  auto [o1, e1, c1] = exec("acme", "db", serve("8080"));
  ASSERT_EQ(c1, 0) << e1;
  const std::string db = address("acme", "db");

  // A server beside the bridges answers on a TEST-NET address, standing
  // for the internet, and on addresses of the denied ranges.
  const std::string ns = sim_.get("/sim/netns").value("path", "");
  // One server bound to all addresses answers for the public and the denied ones alike, so only
  // the ACL can tell them apart. The last command prints its pid, and a failed address ends the
  // script with 1.
  auto setup = kyv_test::run_command(fmt::format(
      "for a in 192.0.2.10 10.254.3.4 169.254.169.254 100.64.1.1; do nsenter --net={0} ip addr add $a/32 dev lo || "
      "exit 1; done && "
      "(nsenter --net={0} setsid python3 -m http.server --bind 0.0.0.0 8081 </dev/null >/dev/null 2>&1 & echo $!)",
      ns));
  ASSERT_EQ(setup.status, 0) << setup.out;
  // Stored only after the status check, since stol would throw on output that is not a number.
  host_server_ = std::stol(setup.out);

  struct Case {
    std::string what, host;
    int port;
    bool open;
  } cases[] = {
      {"own instance", db, 8080, true},
      {"the internet", "192.0.2.10", 8081, true},
      {"the other org's excepted port", api, 8080, true},
      {"the other org's other port", api, 9090, false},
      {"other private space", "10.254.3.4", 8081, false},
      {"the metadata address", "169.254.169.254", 8081, false},
      {"shared address space", "100.64.1.1", 8081, false},
  };
  // The order matters: the internet row waits until the outside server answers, so the closed rows
  // after it probe a server that is known to be up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got;
    // The internet server may still be binding its port.
    for (int i = 0; i < 50; ++i) {
      got = out("acme", "web", probe(c.host, c.port));
      // A closed target is probed once; an open one gets up to 50 tries, 100 ms apart.
      if (!c.open || got == "open\n") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(got == "open\n", c.open) << got;
  }
  // Beta has no exception towards acme.
  EXPECT_NE(out("beta", "api", probe(db, 8080)), "open\n");

  // Service names answer from each org's own bridge.
  auto dir = discovery::prepare_org(OrgId::parse("acme"));
  ASSERT_TRUE(dir);
  discovery::publish(*dir, OrgId::parse("acme"), "shop", "db", {db}, std::nullopt);
  std::string hosts;
  // The published name may take a moment to be served, so the lookup is repeated for up to 100
  // rounds with 50 ms between them.
  for (int i = 0; i < 100; ++i) {
    hosts = out("acme", "web", "getent hosts db.shop.acme.kyv");
    if (!hosts.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // getent prints the address first. The blank in the comparison keeps an address from matching a
  // longer one that starts with it.
  EXPECT_TRUE(hosts.starts_with(db + " ")) << hosts;
  // Asked after acme got its answer, so an empty result does not just mean that the name was not
  // served yet.
  EXPECT_EQ(out("beta", "api", "getent hosts db.shop.acme.kyv"), "");
}

}  // namespace
}  // namespace kyv_core::org
