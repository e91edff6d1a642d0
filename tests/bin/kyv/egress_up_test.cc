// `kyv up` of a service with an egress policy, through the real binary on
// the simulated incusd: the guest resolves only the allowed names, reaches
// only the proxy ports on its bridge, sees a placeholder and trusts its own
// CA; `kyv down` leaves nothing of it.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_core/egress/ca.h"
#include "kyv_core/egress/plumb.h"
#include "kyv_core/egress/policy.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using kyv_test::probe;

// Listeners on the bridge address: TLS on 443 with the leaf, plain TCP on
// the others; "ready" in the file once all are bound.
constexpr const char* kListeners = R"(import socket, ssl, sys, threading
addr, cert, key, ready = sys.argv[1:5]
ports = [int(p) for p in sys.argv[5:]]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
def serve(s, port):
    while True:
        c, _ = s.accept()
        try:
            if port == 443:
                c = ctx.wrap_socket(c, server_side=True)
                c.recv(4096)
            c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\nhello-%d" % (port % 10))
        except Exception:
            pass
        c.close()
socks = []
for p in ports:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, p))
    s.listen(16)
    socks.append((s, p))
for s, p in socks:
    threading.Thread(target=serve, args=(s, p), daemon=True).start()
open(ready, "w").write("ready")
threading.Event().wait()
)";

class EgressUp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's bridges and guests";
    fs::create_directories(sim.dir() / "run");
    std::ofstream(sim.dir() / "kyv.yaml") << R"(
name: shop
services:
  web:
    image: images:debian/12
    command: ["sleep", "infinity"]
    restart: always
    egress:
      allow: [api.example.test, "*.example.org:8443"]
      secrets: [TOKEN@api.example.test]
)";
  }
  void TearDown() override {
    if (listener_pid_ > 0) kyv_test::run_command(fmt::format("kill {}", listener_pid_));
  }

  kyv_test::KyvRun kyv(const std::string& args, const std::string& env = "") const {
    const fs::path err = sim.dir() / "stderr";
    const std::string line = fmt::format(
        "cd {} && env -u KYV_ORG -u INCUS_PROJECT -u KYV_SERVE_SOCKET -u KYV_SERVE_STATE_DIR INCUS_SOCKET={} "
        "XDG_RUNTIME_DIR={} XDG_STATE_HOME={} {} {} {} 2>{}",
        sim.dir().string(), sim.socket().string(), (sim.dir() / "run").string(), (sim.dir() / "state").string(), env,
        kyv_test::kyv_binary().string(), args, err.string());
    const auto r = kyv_test::run_command(line);
    std::ifstream in(err);
    std::stringstream s;
    s << in.rdbuf();
    return {r.status, r.out, s.str()};
  }

  // stdout of a shell line in a guest, through the simulator's exec.
  std::string in_guest(const std::string& instance, const std::string& script, const std::string& project = "") {
    const auto r = kyv_test::run_command(fmt::format(
        "env -u KYV_ORG -u INCUS_PROJECT -u KYV_SERVE_SOCKET INCUS_SOCKET={} {} {} exec -T {} -- sh -c {} 2>&1", sim.socket().string(),
        project.empty() ? "" : "INCUS_PROJECT=" + project, kyv_test::kyv_binary().string(), instance,
        shell_quote(script)));
    return r.out;
  }
  static std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  fs::path ca_dir(const std::string& network) const { return sim.dir() / "state" / "kyv" / "egress" / network; }

  void start_listeners(const std::string& addr, const kyv_core::egress::ca::Ca& ca) {
    const auto leaf = ca.issue("api.example.test");
    const fs::path d = sim.dir();
    std::ofstream(d / "leaf.der", std::ios::binary) << leaf.cert_der;
    std::ofstream(d / "leaf.key.der", std::ios::binary) << leaf.key_der;
    std::ofstream(d / "listen.py") << kListeners;
    ASSERT_EQ(kyv_test::run_command(fmt::format("openssl x509 -inform DER -in {0}/leaf.der -out {0}/leaf.pem && "
                                                "openssl pkey -inform DER -in {0}/leaf.key.der -out {0}/leaf.key",
                                                d.string()))
                  .status,
              0);
    const std::string netns = sim.get("/sim/netns").at("path");
    const auto r = kyv_test::run_command(fmt::format(
        "nsenter --net={} python3 {}/listen.py {} {}/leaf.pem {}/leaf.key {}/ready 443 8443 8080 "
        "</dev/null >{}/listen.log 2>&1 & echo $!",
        netns, d.string(), addr, d.string(), d.string(), d.string(), d.string()));
    listener_pid_ = std::stol(r.out);
    // Readiness: the file the listener writes once bound, or its early end.
    for (;;) {
      if (fs::exists(d / "ready")) break;
      ASSERT_EQ(::kill(static_cast<pid_t>(listener_pid_), 0), 0) << kyv_test::run_command("cat " + (d / "listen.log").string()).out;
      ::usleep(20'000);
    }
  }

  kyv_test::Sim sim;
  long listener_pid_ = 0;
};

TEST_F(EgressUp, UpIsolatesResolvesTrustsAndDownCleansUp) {
  const auto up = kyv("up -d web");
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  const std::string network = "kyvbrx" + kyv_core::egress::plumb::digest8("default", "shop-web");
  const std::string acl = "kyvx-" + kyv_core::egress::plumb::digest8("default", "shop-web");
  const json net = sim.get("/1.0/networks/" + network);
  const auto addr_opt = kyv_core::egress::plumb::bridge_ip(net);
  ASSERT_TRUE(addr_opt) << net.dump();
  const std::string addr = *addr_opt;
  EXPECT_NE(up.err.find("creating egress network " + network), std::string::npos) << up.err;

  // The CA lands in the state root the daemon reads.
  const fs::path dir = ca_dir(network);
  std::ifstream crt(dir / "ca.crt"), key(dir / "ca.key");
  std::stringstream c, k;
  c << crt.rdbuf();
  k << key.rdbuf();
  const kyv_core::egress::ca::Ca ca{network, c.str(), k.str()};
  ASSERT_FALSE(ca.cert_pem.empty()) << dir;

  // DNS: the allowed names answer with the bridge address, nothing else.
  EXPECT_EQ(in_guest("shop-web", "getent hosts api.example.test | cut -d' ' -f1"), addr + "\n");
  EXPECT_EQ(in_guest("shop-web", "getent hosts x.example.org | cut -d' ' -f1"), addr + "\n");
  EXPECT_EQ(in_guest("shop-web", "getent hosts nosuch.example.net; echo rc=$?"), "rc=2\n");
  const std::string log = sim.get("/sim/dnsmasq/" + network).at("log");
  EXPECT_NE(log.find("nosuch.example.net is NXDOMAIN"), std::string::npos) << log;

  // The placeholder, never a value.
  EXPECT_EQ(in_guest("shop-web", "printf %s \"$TOKEN\""),
            kyv_core::egress::policy::placeholder(network, "TOKEN"));

  // Only the proxy ports on the bridge address are reachable.
  start_listeners(addr, ca);
  EXPECT_EQ(in_guest("shop-web", probe(addr, 443)), "open\n");
  EXPECT_EQ(in_guest("shop-web", probe(addr, 8443)), "open\n");
  EXPECT_EQ(in_guest("shop-web", probe(addr, 8080)), "timeout\n");
  EXPECT_EQ(in_guest("shop-web", probe("10.122.0.1", 80)), "timeout\n") << "the simulator's default bridge";
  auto r = sim.request("POST", "/1.0/instances",
                       json{{"name", "other"}, {"source", {{"type", "image"}, {"alias", "debian/12"}}}, {"start", true}}
                           .dump());
  ASSERT_EQ(r.status, 202) << r.body;
  sim.wait(r.json().at("operation").get<std::string>());
  const std::string other = sim.get("/1.0/instances/other/state")
                                .at("network")
                                .at("eth0")
                                .at("addresses")
                                .at(0)
                                .value("address", "");
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(in_guest("other", probe(other, 22)), "refused\n") << "reachable from its own side";
  EXPECT_EQ(in_guest("shop-web", probe(other, 22)), "timeout\n");

  // TLS to the allowed host: trusted through the bundle the variables name
  // and through the system store alike.
  // The bundle alone (no certificate directory), as the variables name it.
  EXPECT_EQ(in_guest("shop-web", "curl -sS --capath /tmp https://api.example.test/"), "hello-3");
  EXPECT_EQ(in_guest("shop-web", "env -u SSL_CERT_FILE -u CURL_CA_BUNDLE curl -sS https://api.example.test/"),
            "hello-3");
  // A root that did not issue the leaf is refused (curl's peer verification failure).
  const std::string foreign = in_guest("shop-web", "curl -sS --cacert /usr/share/ca-certificates/mozilla/ISRG_Root_X1.crt "
                                                   "--capath /tmp https://api.example.test/; echo rc=$?");
  EXPECT_NE(foreign.find("rc=60"), std::string::npos) << foreign;

  // Unchanged: another up writes nothing to the network.
  sim.clear_log();
  const auto again = kyv("up -d web");
  ASSERT_EQ(again.status, 0) << again.err;
  for (const auto& w : sim.requests("PUT", "/1.0/networks/")) ADD_FAILURE() << w.dump();
  EXPECT_TRUE(sim.requests("POST", "/1.0/networks").empty());
  // Nor to anything else: no change request at all, only the checks run
  // in the guest.
  for (const char* m : {"PUT", "PATCH", "POST", "DELETE"}) {
    for (const auto& w : sim.requests(m, "")) {
      const std::string path = w["path"];
      if (std::string_view(m) != "POST" || path.find("/exec") == std::string::npos) ADD_FAILURE() << m << " " << path;
    }
  }

  const auto down = kyv("down");
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(sim.request("GET", "/1.0/networks/" + network).status, 404);
  EXPECT_EQ(sim.request("GET", "/1.0/network-acls/" + acl).status, 404);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(EgressUp, RestrictedProjectGetsAndLosesItsEntry) {
  sim.create_project("team", {{"features.profiles", "false"},
                              {"restricted", "true"},
                              {"restricted.networks.access", "incusbr0"}});
  const auto up = kyv("up -d web", "INCUS_PROJECT=team");
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  const std::string network = "kyvbrx" + kyv_core::egress::plumb::digest8("team", "shop-web");
  EXPECT_EQ(sim.get("/1.0/projects/team").at("config").at("restricted.networks.access"), "incusbr0," + network);
  EXPECT_EQ(in_guest("shop-web", "getent hosts api.example.test >/dev/null; echo rc=$?", "team"), "rc=0\n");
  const auto down = kyv("down", "INCUS_PROJECT=team");
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(sim.get("/1.0/projects/team").at("config").at("restricted.networks.access"), "incusbr0");
  EXPECT_EQ(sim.request("GET", "/1.0/networks/" + network).status, 404);
  EXPECT_FALSE(fs::exists(ca_dir(network)));
}

TEST_F(EgressUp, CreateWithNoneReachesNothingAndRmCleansUp) {
  const auto made = kyv("create box --image images:debian/12 --egress none");
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const std::string network = "kyvbrx" + kyv_core::egress::plumb::digest8("default", "box");
  const json net = sim.get("/1.0/networks/" + network);
  EXPECT_EQ(net.at("config").at("ipv4.address"), "none");
  const json inst = sim.get("/1.0/instances/box");
  EXPECT_EQ(inst.at("devices").at("eth0").at("network"), network);
  EXPECT_FALSE(inst.at("config").contains("environment.SSL_CERT_FILE"));
  EXPECT_EQ(in_guest("box", "getent hosts api.example.test; echo rc=$?"), "rc=2\n");
  EXPECT_EQ(in_guest("box", probe("10.122.0.1", 80)), "timeout\n");
  EXPECT_FALSE(fs::exists(ca_dir(network))) << "no secrets, no CA";

  // A secret given inline as a value is refused: SECRET names an org secret.
  const auto inline_value = kyv("create box2 --image images:debian/12 --secret 'TOKEN=s3cr3t value@api.example.test'");
  EXPECT_NE(inline_value.status, 0);
  EXPECT_NE(inline_value.err.find(R"(secret name "s3cr3t value")"), std::string::npos) << inline_value.err;
  EXPECT_EQ(sim.request("GET", "/1.0/instances/box2").status, 404);

  const auto rm = kyv("rm -f box");
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(sim.request("GET", "/1.0/networks/" + network).status, 404);
}

}  // namespace
