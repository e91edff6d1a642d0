// An org as incusd holds one: a restricted project reaching its own bridge
// (in project default) through restricted.networks.access, an ACL on its
// NICs, a profile and limits. Its guests get addresses and names from the
// bridge's dnsmasq, the ACL filters their traffic in the simulator's host
// side, and their state shows what they really use.
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "incusd_sim/exec_client.h"
#include "incusd_sim/namespaces.h"
#include "support/sim.h"

namespace {

using nlohmann::json;

constexpr const char* kOrg = "kyv-acme";

class OrgNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override { KYV_NEED_GUEST_NAMESPACES(); }

  kyv_test::HttpResponse send(const std::string& method, const std::string& target, const json& body = nullptr) {
    return sim_.request(method, target, body.is_null() ? "" : body.dump());
  }

  // A creation that must succeed (201 for networks and ACLs, an operation
  // for instances).
  void create(const std::string& target, const json& body) {
    auto r = send("POST", target, body);
    if (r.status == 202) {
      json op = sim_.wait(r.json().at("operation").get<std::string>());
      ASSERT_EQ(op.value("status_code", 0), 200) << op.dump();
      return;
    }
    ASSERT_EQ(r.status, 201) << r.body;
  }

  std::tuple<std::string, std::string, int> exec(const std::string& name, const std::string& script) {
    return kyv_test::run_exec(sim_, name, {"sh", "-c", script}, kOrg);
  }

  json state(const std::string& name) { return sim_.get(fmt::format("/1.0/instances/{}/state?project={}", name, kOrg)); }

  std::string address(const std::string& name) {
    return state(name).at("network").at("eth0").at("addresses").at(0).value("address", "");
  }

  kyv_test::Sim sim_;
};

// A TCP connect from inside a guest: "open", "refused" or "timeout".
std::string probe(const std::string& host, int port) {
  return fmt::format(
      "python3 -c 'import socket\n"
      "s = socket.socket()\n"
      "s.settimeout(1.5)\n"
      "try:\n"
      "    s.connect((\"{}\", {}))\n"
      "    print(\"open\")\n"
      "except ConnectionRefusedError:\n"
      "    print(\"refused\")\n"
      "except OSError:\n"
      "    print(\"timeout\")'",
      host, port);
}

TEST_F(OrgNetworkTest, OrgGuestsResolveEachOtherTheAclFiltersAndUsageIsReal) {
  create("/1.0/networks", {{"name", "acme-br"}, {"config", {{"ipv4.address", "auto"}, {"dns.domain", "acme.kyv"}}}});
  json net = sim_.get("/1.0/networks/acme-br");
  const std::string cidr = net.at("config").value("ipv4.address", "");
  ASSERT_TRUE(cidr.ends_with(".1/24")) << net.dump();
  const std::string gateway = cidr.substr(0, cidr.find('/'));

  // Egress: the guests may reach each other's port 8080 and nothing else;
  // ingress: port 8080 only. DNS and DHCP to the bridge pass regardless.
  create("/1.0/network-acls",
         {{"name", "acme-web"},
          {"config", {{"user.org", "acme"}}},
          {"egress", json::array({{{"action", "allow"}, {"protocol", "tcp"}, {"destination_port", "8080"},
                                   {"destination", "@internal"}, {"state", "enabled"}}})},
          {"ingress", json::array({{{"action", "allow"}, {"protocol", "tcp"}, {"destination_port", "8080"},
                                    {"state", "enabled"}}})}});

  sim_.create_project(kOrg, {{"restricted", "true"},
                             {"restricted.networks.access", "acme-br"},
                             {"user.kyv.org", "acme"},
                             {"limits.instances", "2"},
                             {"limits.cpu", "4"},
                             {"limits.memory", "1GiB"}});
  auto r = send("PUT", fmt::format("/1.0/profiles/default?project={}", kOrg),
                {{"config", {{"limits.cpu", "1"}, {"limits.memory", "256MiB"}}},
                 {"devices",
                  {{"root", {{"type", "disk"}, {"path", "/"}, {"pool", "default"}}},
                   {"eth0", {{"type", "nic"}, {"network", "acme-br"}, {"name", "eth0"}, {"security.acls", "acme-web"}}}}}});
  ASSERT_EQ(r.status, 200) << r.body;

  for (const char* name : {"web", "db"}) {
    create(fmt::format("/1.0/instances?project={}", kOrg),
           {{"name", name}, {"source", {{"type", "image"}, {"alias", "debian/12"}}}, {"start", true}});
  }
  // The org is at its instance limit.
  r = send("POST", fmt::format("/1.0/instances?project={}", kOrg),
           {{"name", "third"}, {"source", {{"type", "image"}, {"alias", "debian/12"}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json().value("error", ""), "Reached maximum number of instances in project \"kyv-acme\"");

  const std::string web = address("web"), db = address("db");
  EXPECT_EQ(web.substr(0, web.rfind('.')), gateway.substr(0, gateway.rfind('.'))) << web;
  EXPECT_NE(web, db);
  json devs = sim_.get(fmt::format("/1.0/instances/web?project={}", kOrg)).at("config");
  EXPECT_EQ(devs.value("volatile.eth0.hwaddr", ""), state("web").at("network").at("eth0").value("hwaddr", ""));

  // Names through the bridge's dnsmasq: the guest's resolver points there.
  auto [resolv, e0, c0] = exec("web", "cat /etc/resolv.conf");
  EXPECT_EQ(resolv, fmt::format("nameserver {}\nsearch acme.kyv\n", gateway));
  auto [hosts, e1, c1] = exec("web", "getent hosts db");
  EXPECT_EQ(c1, 0) << e1;
  EXPECT_TRUE(hosts.starts_with(db + " ")) << hosts;
  auto [back, e2, c2] = exec("db", "getent hosts web.acme.kyv");
  EXPECT_TRUE(back.starts_with(web + " ")) << back << e2;

  // The ACL: 8080 passes, 9090 does not, in either direction.
  auto [o3, e3, c3] = exec("db",
                           "setsid python3 -m http.server 8080 </dev/null >/dev/null 2>&1 & "
                           "setsid python3 -m http.server 9090 </dev/null >/dev/null 2>&1 & "
                           "for i in $(seq 100); do python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", 9090))' "
                           "2>/dev/null && exit 0; sleep 0.05; done");
  ASSERT_EQ(c3, 0) << e3;
  auto [p1, pe1, pc1] = exec("web", probe("db", 8080));
  EXPECT_EQ(p1, "open\n") << pe1;
  auto [p2, pe2, pc2] = exec("web", probe("db", 9090));
  EXPECT_EQ(p2, "timeout\n") << pe2;

  // Real usage: a busy second, 64 MiB held.
  const std::int64_t cpu_before = state("web").at("cpu").value("usage", std::int64_t{0});
  auto [o4, e4, c4] = exec("web", "python3 -c 'import time\nt = time.time()\nwhile time.time() - t < 1: pass'");
  ASSERT_EQ(c4, 0) << e4;
  const std::int64_t cpu_after = state("web").at("cpu").value("usage", std::int64_t{0});
  EXPECT_GE(cpu_after - cpu_before, 500'000'000) << cpu_before << " -> " << cpu_after;

  auto [o5, e5, c5] = exec("web",
                           "setsid python3 -c 'import time\nb = bytearray(64 << 20)\nopen(\"/tmp/held\", \"w\").close()\n"
                           "time.sleep(3600)' </dev/null >/dev/null 2>&1 & "
                           "for i in $(seq 200); do [ -e /tmp/held ] && exit 0; sleep 0.05; done; exit 1");
  ASSERT_EQ(c5, 0) << e5;
  json s = state("web");
  EXPECT_GE(s.at("memory").value("usage", std::int64_t{0}), 64LL << 20) << s.at("memory").dump();
  EXPECT_GE(s.at("memory").value("usage_peak", std::int64_t{0}), s.at("memory").value("usage", std::int64_t{0}));
  EXPECT_GE(s.value("processes", 0), 2);
  EXPECT_GT(s.value("pid", 0), 1);
}

}  // namespace
