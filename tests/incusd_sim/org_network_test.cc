// An org as incusd holds one: a restricted project reaching its own bridge
// (in project default) through restricted.networks.access, an ACL on its
// NICs, a profile and limits. Its guests get addresses and names from the
// bridge's dnsmasq, the ACL filters their traffic in the simulator's host
// side, and their state shows what they really use.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "incusd_sim/exec_client.h"
#include "incusd_sim/namespaces.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

using nlohmann::json;

// exec(), state() and address() all look in this project, so a test must create it before it uses
// them.
constexpr const char* kOrg = "kyv-acme";

class OrgNetworkTest : public ::testing::Test {
 protected:
  // gtest calls this before each test body, when sim_ has already been built.
  void SetUp() override { KYV_NEED_GUEST_NAMESPACES(); }

  kyv_test::HttpResponse send(const std::string& method, const std::string& target, const json& body = nullptr) {
    return sim_.request(method, target, body.is_null() ? "" : body.dump());
  }

  // A creation that must succeed (201 for networks and ACLs, an operation
  // for instances).
  void create(const std::string& target, const json& body) {
    // An ASSERT that fails in here ends only this function, not the test that called it. The 202
    // branch waits, so on success a started instance is ready for exec() and state() when this
    // returns.
    auto r = send("POST", target, body);
    if (r.status == 202) {
      json op = sim_.wait(r.json().at("operation").get<std::string>());
      ASSERT_EQ(op.value("status_code", 0), 200) << op.dump();
      return;
    }
    ASSERT_EQ(r.status, 201) << r.body;
  }

  // Gives the output, the error output and the exit code, in that order. The script goes through
  // sh -c, so it may use pipes, loops and background jobs.
  std::tuple<std::string, std::string, int> exec(const std::string& name, const std::string& script) {
    return kyv_test::run_exec(sim_, name, {"sh", "-c", script}, kOrg);
  }

  json state(const std::string& name) { return sim_.get(fmt::format("/1.0/instances/{}/state?project={}", name, kOrg)); }

  // Takes the first address of eth0. at() throws if there is none, so the guest must be running
  // and have its address.
  std::string address(const std::string& name) {
    return state(name).at("network").at("eth0").at("addresses").at(0).value("address", "");
  }

  kyv_test::Sim sim_;
};

using kyv_test::probe;

TEST_F(OrgNetworkTest, OrgGuestsResolveEachOtherTheAclFiltersAndUsageIsReal) {
  // With "auto" the subnet is chosen by the simulator, so the test reads it back and derives the
  // other addresses from it.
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
  // Both guests take their devices and limits from this profile. Together they use 2 of 4 CPUs and
  // 512MiB of 1GiB, so the third instance can only fail on the instance count.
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
  // The subnet is a /24, so sharing everything before the last dot means being in the same subnet.
  EXPECT_EQ(web.substr(0, web.rfind('.')), gateway.substr(0, gateway.rfind('.'))) << web;
  EXPECT_NE(web, db);
  // The MAC address kept in the config must be the one the running interface really has.
  json devs = sim_.get(fmt::format("/1.0/instances/web?project={}", kOrg)).at("config");
  EXPECT_EQ(devs.value("volatile.eth0.hwaddr", ""), state("web").at("network").at("eth0").value("hwaddr", ""));

  // Names through the bridge's dnsmasq: the guest's resolver points there.
  auto [resolv, e0, c0] = exec("web", "cat /etc/resolv.conf");
  EXPECT_EQ(resolv, fmt::format("nameserver {}\nsearch acme.kyv\n", gateway));
  auto [hosts, e1, c1] = exec("web", "getent hosts db");
  EXPECT_EQ(c1, 0) << e1;
  // The space after the address matters: without it, an address ending in .2 would also match one
  // ending in .25.
  EXPECT_TRUE(hosts.starts_with(db + " ")) << hosts;
  // The other direction, with the full name, so this lookup does not need the search domain.
  auto [back, e2, c2] = exec("db", "getent hosts web.acme.kyv");
  EXPECT_TRUE(back.starts_with(web + " ")) << back << e2;

  // The ACL: 8080 passes, 9090 does not, in either direction.
  auto [o3, e3, c3] = exec("db",
                           "setsid python3 -m http.server 8080 </dev/null >/dev/null 2>&1 & "
                           "setsid python3 -m http.server 9090 </dev/null >/dev/null 2>&1 & "
                           "for i in $(seq 200); do python3 -c 'import socket; "
                           "[socket.create_connection((\"127.0.0.1\", p)) for p in (8080, 9090)]' "
                           "2>/dev/null && exit 0; sleep 0.05; done; exit 1");
  ASSERT_EQ(c3, 0) << e3;
  // The probe uses a name, so it also needs DNS to pass, although the ACL's only egress rule is
  // for TCP port 8080.
  auto [p1, pe1, pc1] = exec("web", probe("db", 8080));
  EXPECT_EQ(p1, "open\n") << pe1;
  // The server is known to listen on 9090, so the timeout comes from dropped packets; a port that
  // was merely closed would be refused.
  auto [p2, pe2, pc2] = exec("web", probe("db", 9090));
  EXPECT_EQ(p2, "timeout\n") << pe2;

  // Real usage: a busy second, 64 MiB held.
  const std::int64_t cpu_before = state("web").at("cpu").value("usage", std::int64_t{0});
  auto [o4, e4, c4] = exec("web", "python3 -c 'import time\nt = time.time()\nwhile time.time() - t < 1: pass'");
  ASSERT_EQ(c4, 0) << e4;
  const std::int64_t cpu_after = state("web").at("cpu").value("usage", std::int64_t{0});
  // Usage is counted in nanoseconds, so this asks for half a second of CPU time from a loop that
  // runs for one second. The margin allows for a busy machine.
  EXPECT_GE(cpu_after - cpu_before, 500'000'000) << cpu_before << " -> " << cpu_after;

  // The marker file is written only after the 64 MiB have been allocated, and the loop waits for
  // it. The process then sleeps on, so the memory is still held when the state is read.
  auto [o5, e5, c5] = exec("web",
                           "setsid python3 -c 'import time\nb = bytearray(64 << 20)\nopen(\"/tmp/held\", \"w\").close()\n"
                           "time.sleep(3600)' </dev/null >/dev/null 2>&1 & "
                           "for i in $(seq 200); do [ -e /tmp/held ] && exit 0; sleep 0.05; done; exit 1");
  ASSERT_EQ(c5, 0) << e5;
  json s = state("web");
  EXPECT_GE(s.at("memory").value("usage", std::int64_t{0}), 64LL << 20) << s.at("memory").dump();
  // Both numbers come from the same snapshot; reading the state twice could compare a peak with a
  // later, higher usage.
  EXPECT_GE(s.at("memory").value("usage_peak", std::int64_t{0}), s.at("memory").value("usage", std::int64_t{0}));
  // At least the guest's first process and the Python process that holds the memory.
  EXPECT_GE(s.value("processes", 0), 2);
  // The pid is the one seen from outside the guest; inside, the first process would be 1.
  EXPECT_GT(s.value("pid", 0), 1);
}


// dig run beside the bridges, in the simulator's host side; the short answer.
std::string dig(const kyv_test::Sim& sim, const std::string& server, const std::string& name) {
  // The bridges live in a network namespace of the simulator, so dig has to enter it to reach
  // their addresses.
  const std::string ns = sim.get("/sim/netns").value("path", "");
  // One try of one second keeps a single question short, as dig_until() does the repeating. Error
  // output is merged in, so a command that failed to run is not taken for an empty answer.
  auto r = kyv_test::run_command(fmt::format("nsenter --net={} dig +time=1 +tries=1 +short @{} {} A 2>&1", ns, server, name));
  return r.out;
}

// Asks until the answer is `want` (DNS changes apply through inotify), at
// most a few seconds; gives the last answer.
std::string dig_until(const kyv_test::Sim& sim, const std::string& server, const std::string& name,
                      const std::string& want) {
  std::string got;
  // The steady clock keeps the limit of ten seconds right even if the system time is changed
  // meanwhile.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    got = dig(sim, server, name);
    // dig ends each address with a newline, so `want` needs one too. An empty `want` waits for a
    // name to disappear.
    if (got == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return got;
}

TEST_F(OrgNetworkTest, HostsDirectoryChangesApplyWithoutARestart) {
  namespace fs = std::filesystem;
  const fs::path hosts = sim_.dir() / "dns-hosts";
  const fs::path locked = sim_.dir() / "dns-locked";
  fs::create_directories(hosts);
  fs::create_directories(locked);
  // Set explicitly because the mode of a new directory depends on the umask, and dnsmasq must be
  // able to read this one without being root.
  fs::permissions(hosts, fs::perms(0755));
  fs::permissions(locked, fs::perms(0700));  // root only; dnsmasq runs as nobody
  create("/1.0/networks",
         {{"name", "dns-br"},
          {"config",
           {{"ipv4.address", "10.49.0.1/24"},
            {"dns.domain", "acme.kyv"},
            {"raw.dnsmasq", fmt::format("hostsdir={}\nhostsdir={}", hosts.string(), locked.string())}}}});
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // first question is asked.
  std::ofstream(hosts / "svc") << "10.49.0.50 svc.acme.kyv\n";
  EXPECT_EQ(dig_until(sim_, "10.49.0.1", "svc.acme.kyv", "10.49.0.50\n"), "10.49.0.50\n");
  // The whole answer must equal the new address. If the old one were still held beside it, dig
  // would print two lines and the wait would run out.
  std::ofstream(hosts / "svc") << "10.49.0.51 svc.acme.kyv\n";
  EXPECT_EQ(dig_until(sim_, "10.49.0.1", "svc.acme.kyv", "10.49.0.51\n"), "10.49.0.51\n");
  fs::remove(hosts / "svc");
  EXPECT_EQ(dig_until(sim_, "10.49.0.1", "svc.acme.kyv", ""), "");
  // Names the bridge's domain does not hold are not forwarded anywhere.
  auto ns = sim_.get("/sim/netns").value("path", "");
  // dig() cannot be used here: its +short output leaves out the status that this check reads.
  auto r = kyv_test::run_command(
      fmt::format("nsenter --net={} dig +time=1 +tries=1 @10.49.0.1 other.acme.kyv A 2>&1", ns));
  EXPECT_NE(r.out.find("status: NXDOMAIN"), std::string::npos) << r.out;
  // An unreadable directory gives no answer.
  std::ofstream(locked / "hidden") << "10.49.0.60 hidden.acme.kyv\n";
  std::ofstream(hosts / "marker") << "10.49.0.61 marker.acme.kyv\n";
  // The marker was written after the hidden file. Once it is answered, dnsmasq has had its chance
  // to see both, so the empty answer for the hidden name is not just a late one.
  EXPECT_EQ(dig_until(sim_, "10.49.0.1", "marker.acme.kyv", "10.49.0.61\n"), "10.49.0.61\n");
  EXPECT_EQ(dig(sim_, "10.49.0.1", "hidden.acme.kyv"), "");
  EXPECT_NE(sim_.get("/sim/dnsmasq/dns-br").value("log", "").find("query[A] svc.acme.kyv"), std::string::npos);
}

TEST_F(OrgNetworkTest, AclChangesReachRunningNicsAndTeardownLeavesNoRule) {
  create("/1.0/networks", {{"name", "acl-br"}, {"config", {{"ipv4.address", "10.50.0.1/24"}}}});
  create("/1.0/network-acls",
         {{"name", "only-8080"},
          {"ingress", json::array({{{"action", "allow"}, {"protocol", "tcp"}, {"destination_port", "8080"},
                                    {"state", "enabled"}}})}});
  sim_.create_project(kOrg);
  // The ACL has only ingress rules, so egress is opened by default here. Otherwise web's probes
  // could be stopped on their way out, and the checks would say nothing about db's ingress.
  json nic = {{"type", "nic"}, {"network", "acl-br"}, {"name", "eth0"}, {"security.acls", "only-8080"},
              {"security.acls.default.egress.action", "allow"}};
  for (const char* name : {"web", "db"}) {
    // The NIC is set on each instance and not in a profile, so db's can later be changed without
    // touching web's.
    create(fmt::format("/1.0/instances?project={}", kOrg),
           {{"name", name}, {"source", {{"type", "image"}, {"alias", "debian/12"}}}, {"start", true},
            {"devices", {{"eth0", nic}, {"root", {{"type", "disk"}, {"path", "/"}, {"pool", "default"}}}}}});
  }
  // The check for readiness uses the guest's loopback, which does not pass the NIC, so the ACL
  // cannot hold it up even for port 9090.
  auto [o1, e1, c1] = exec("db",
                           "setsid python3 -m http.server 8080 </dev/null >/dev/null 2>&1 & "
                           "setsid python3 -m http.server 9090 </dev/null >/dev/null 2>&1 & "
                           "for i in $(seq 200); do python3 -c 'import socket; "
                           "[socket.create_connection((\"127.0.0.1\", p)) for p in (8080, 9090)]' "
                           "2>/dev/null && exit 0; sleep 0.05; done; exit 1");
  ASSERT_EQ(c1, 0) << e1;
  // Probing by address keeps name resolution out of this test.
  const std::string db = address("db");
  EXPECT_EQ(std::get<0>(exec("web", probe(db, 8080))), "open\n");
  EXPECT_EQ(std::get<0>(exec("web", probe(db, 9090))), "timeout\n");
  std::string ruleset = sim_.get("/sim/nft").value("ruleset", "");
  EXPECT_NE(ruleset.find("tcp dport 8080 accept"), std::string::npos) << ruleset;

  // A new rule applies to the running NICs at once; so does a NIC's own default.
  auto r = send("PATCH", "/1.0/network-acls/only-8080",
                {{"ingress", json::array({{{"action", "allow"}, {"protocol", "tcp"}, {"destination_port", "8080,9090"},
                                           {"state", "enabled"}}})}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The same server on the same port timed out before the change. Nothing was restarted, so only
  // the new rule can have opened it.
  EXPECT_EQ(std::get<0>(exec("web", probe(db, 9090))), "open\n");
  // A copy of the whole NIC with one key added, so that its network and ACL stay as they were.
  json reject = nic;
  reject["security.acls.default.ingress.action"] = "reject";
  r = send("PATCH", fmt::format("/1.0/instances/db?project={}", kOrg), {{"devices", {{"eth0", reject}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // No rule names 7070, so the NIC's default decides. A rejected connection is answered at once,
  // where the earlier default left the unmatched port 9090 to time out.
  EXPECT_EQ(std::get<0>(exec("web", probe(db, 7070))), "refused\n");

  // Real usage: a 10 MiB file, traffic, and metrics that agree with df.
  const std::int64_t disk_before = state("web").at("disk").at("root").value("usage", std::int64_t{0});
  const std::int64_t rx_before = state("web").at("network").at("eth0").at("counters").value("bytes_received", std::int64_t{0});
  // 10485760 bytes are 10 MiB. Random data cannot be shrunk by compression, and sync writes it out
  // before the usage is read.
  auto [o2, e2, c2] = exec("web", "head -c 10485760 /dev/urandom > /root/blob && sync");
  ASSERT_EQ(c2, 0) << e2;
  // The download makes db send data to web. Its result is not looked at here; the counter of
  // received bytes shows that something arrived.
  exec("web", fmt::format("python3 -c 'import urllib.request; urllib.request.urlopen(\"http://{}:8080/\").read()'", db));
  json s = state("web");
  EXPECT_GE(s.at("disk").at("root").value("usage", std::int64_t{0}) - disk_before, 10LL << 20);
  EXPECT_GT(s.at("network").at("eth0").at("counters").value("bytes_received", std::int64_t{0}), rx_before);
  // Requested directly and read as text, since the metrics come as lines and not as JSON.
  auto metrics = sim_.request("GET", fmt::format("/1.0/metrics?project={}", kOrg));
  ASSERT_EQ(metrics.status, 200);
  // -B1 makes df count in bytes, the unit of the metric.
  auto [df, e3, c3] = exec("web", "df -B1 --output=size / | tail -1 | tr -d ' '");
  ASSERT_EQ(c3, 0) << e3;
  const std::string df_size = df.substr(0, df.find('\n'));
  std::string line;
  std::istringstream in(metrics.body);
  std::string fs_size;
  while (std::getline(in, line)) {
    // Both the metric and the name label must match, as db has a line of its own. The value is
    // what follows the last space.
    if (line.starts_with("incus_filesystem_size_bytes{") && line.find("name=\"web\"") != std::string::npos) {
      fs_size = line.substr(line.rfind(' ') + 1);
    }
  }
  // Compared as numbers, because the metric may be written in another notation than df's. A
  // missing line becomes "0", which fails the comparison instead of making stod throw.
  EXPECT_EQ(std::stod(fs_size.empty() ? "0" : fs_size), std::stod(df_size)) << metrics.body;
  EXPECT_NE(metrics.body.find("incus_cpu_seconds_total{cpu=\"0\",mode=\"user\",name=\"web\""), std::string::npos);
  EXPECT_NE(metrics.body.find("incus_network_receive_bytes_total{device=\"eth0\",name=\"web\""), std::string::npos);

  // Stopped, the instances leave no rule behind.
  for (const char* name : {"web", "db"}) {
    r = send("PUT", fmt::format("/1.0/instances/{}/state?project={}", name, kOrg), {{"action", "stop"}, {"force", true}});
    ASSERT_EQ(r.status, 202);
    // The rules are looked at only after both stops have finished; a 202 alone would be too early.
    sim_.wait(r.json().at("operation"));
  }
  ruleset = sim_.get("/sim/nft").value("ruleset", "");
  // Neither the jumps into the instances' chains nor the egress chains themselves may remain.
  EXPECT_EQ(ruleset.find("jump egress"), std::string::npos) << ruleset;
  EXPECT_EQ(ruleset.find("jump ingress"), std::string::npos) << ruleset;
  EXPECT_EQ(ruleset.find("chain egress"), std::string::npos) << ruleset;
}

TEST_F(OrgNetworkTest, RoutingOffStopsForwardingBetweenBridges) {
  // Two separate /24 subnets, so traffic from one guest to the other has to be forwarded between
  // the bridges.
  create("/1.0/networks", {{"name", "route-a"}, {"config", {{"ipv4.address", "10.51.0.1/24"}}}});
  create("/1.0/networks", {{"name", "route-b"}, {"config", {{"ipv4.address", "10.52.0.1/24"}}}});
  sim_.create_project(kOrg);
  // std::pair turns the literals into const char*, so both pairs have the same type and can share
  // one list.
  for (auto [name, net] : {std::pair{"a", "route-a"}, std::pair{"b", "route-b"}}) {
    create(fmt::format("/1.0/instances?project={}", kOrg),
           {{"name", name},
            {"source", {{"type", "image"}, {"alias", "debian/12"}}},
            {"start", true},
            {"devices", {{"eth0", {{"type", "nic"}, {"network", net}, {"name", "eth0"}}},
                         {"root", {{"type", "disk"}, {"path", "/"}, {"pool", "default"}}}}}});
  }
  auto [o1, e1, c1] = exec("b",
                           "setsid python3 -m http.server 8080 </dev/null >/dev/null 2>&1 & "
                           "for i in $(seq 100); do python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", 8080))' "
                           "2>/dev/null && exit 0; sleep 0.05; done");
  ASSERT_EQ(c1, 0) << e1;
  const std::string b = address("b");
  // This is the baseline: no ACL is set here, and forwarding works before the key is touched, so
  // the later timeout is due to ipv4.routing.
  EXPECT_EQ(std::get<0>(exec("a", probe(b, 8080))), "open\n");
  auto r = send("PATCH", "/1.0/networks/route-b", {{"config", {{"ipv4.routing", "false"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Only route-b is changed, and that is enough to cut the path from a guest on route-a.
  EXPECT_EQ(std::get<0>(exec("a", probe(b, 8080))), "timeout\n");
  // The bridge itself still serves its own guests' DNS and DHCP.
  auto [o2, e2, c2] = exec("b", "getent hosts b");
  EXPECT_EQ(c2, 0) << e2;
  r = send("PATCH", "/1.0/networks/route-b", {{"config", {{"ipv4.routing", "true"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The same guests and the same server are reachable again, so switching the key back needs no
  // restart.
  EXPECT_EQ(std::get<0>(exec("a", probe(b, 8080))), "open\n");
}

}  // namespace
