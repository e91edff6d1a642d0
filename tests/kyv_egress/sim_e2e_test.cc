// The proxy in the simulator: `kyv up` makes a sandbox behind its egress
// network, the manager runs its proxy in the simulator's network namespace,
// and the guest's curl goes through it to the pinned upstream.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "kyv_core/egress/plumb.h"
#include "kyv_egress/manager.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

class SimEgress : public ::testing::Test {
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
    if (stop_) stop_->store(true);
    if (driver_.joinable()) driver_.join();
  }

  kyv_test::KyvRun kyv(const std::string& args) const {
    const fs::path err = sim.dir() / "stderr";
    const auto r = kyv_test::run_command(fmt::format(
        "cd {} && env -u KYV_ORG -u INCUS_PROJECT -u KYV_SERVE_SOCKET -u KYV_SERVE_STATE_DIR INCUS_SOCKET={} "
        "XDG_RUNTIME_DIR={} XDG_STATE_HOME={} {} {} 2>{}",
        sim.dir().string(), sim.socket().string(), (sim.dir() / "run").string(), (sim.dir() / "state").string(),
        kyv_test::kyv_binary().string(), args, err.string()));
    std::ifstream in(err);
    std::stringstream s;
    s << in.rdbuf();
    return {r.status, r.out, s.str()};
  }

  std::string in_guest(const std::string& script) const {
    return kyv_test::run_command(fmt::format("env -u KYV_ORG -u INCUS_PROJECT -u KYV_SERVE_SOCKET INCUS_SOCKET={} {} "
                                             "exec -T shop-web -- sh -c {} 2>&1",
                                             sim.socket().string(), kyv_test::kyv_binary().string(),
                                             shell_quote(script)))
        .out;
  }

  // The manager on a thread of its own inside the simulator's network
  // namespace: every proxy thread it starts is there too.
  void start_driver(std::shared_ptr<kyv_egress::Manager> manager) {
    stop_ = std::make_shared<std::atomic<bool>>(false);
    std::string netns = sim.get("/sim/netns").at("path");
    std::atomic<int> entered{0};
    driver_ = std::thread([&, manager, netns, stop = stop_] {
      int fd = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
      bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      entered = ok ? 1 : -1;
      entered.notify_all();
      if (ok) manager->run(*stop);
    });
    entered.wait(0);
    ASSERT_EQ(entered.load(), 1);
  }

  kyv_test::Sim sim;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread driver_;
};

TEST_F(SimEgress, TheGuestsRequestCarriesTheSecretAndTheAnswerDoesNot) {
  const auto up = kyv("up -d web");
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  const std::string network = "kyvbrx" + kyv_core::egress::plumb::digest8("default", "shop-web");
  const auto addr = kyv_core::egress::plumb::bridge_ip(sim.get("/1.0/networks/" + network));
  ASSERT_TRUE(addr);
  // The CA where this process's store reads it.
  fs::path ca_dir = egress_test::state_root() / "egress" / network;
  fs::create_directories(ca_dir);
  for (const char* f : {"ca.crt", "ca.key"}) {
    fs::copy_file(sim.dir() / "state" / "kyv" / "egress" / network / f, ca_dir / f,
                  fs::copy_options::overwrite_existing);
  }

  std::string netns = sim.get("/sim/netns").at("path");
  egress_test::PyUpstream upstream({"nsenter", "--net=" + netns}, "10.122.0.1");
  auto settings = std::make_shared<kyv_egress::upstream::Settings>();
  settings->pin(egress_test::kHost, kyv_core::net::SocketAddr{*kyv_core::net::parse_ip("10.122.0.1"), upstream.port()});
  settings->pin("x.example.org", kyv_core::net::SocketAddr{*kyv_core::net::parse_ip("10.122.0.1"), upstream.port()});
  ASSERT_EQ(settings->trust_file(upstream.cert()).value_or(0), 1u);
  auto secrets = std::make_shared<egress_test::FakeSecrets>();
  secrets->set("TOKEN", egress_test::kSecret);
  auto log = std::make_shared<egress_test::Log>();
  auto env = std::make_shared<kyv_egress::Env>();
  env->settings = settings;
  env->secrets = secrets;
  env->log = [log](const std::string& line) { log->add(line); };
  kyv_core::client::Client client;
  client.socket = sim.socket();
  auto manager = std::make_shared<kyv_egress::Manager>(client, env);
  start_driver(manager);
  while (manager->status().empty()) std::this_thread::yield();
  bool listening = false;
  while (!listening) {
    manager->with_proxy(network, [&](kyv_egress::proxy::Proxy& p) { listening = p.listening().size() == 2; });
  }

  std::string echo = in_guest("curl -sS -H \"X-Api-Key: $TOKEN\" \"https://api.example.test/echo?k=$TOKEN\"");
  const std::string placeholder = kyv_core::egress::policy::placeholder(network, "TOKEN");
  EXPECT_EQ(echo.find(egress_test::kSecret), std::string::npos) << echo;
  EXPECT_NE(echo.find("\"X-Api-Key\", \"" + placeholder + "\""), std::string::npos) << echo;
  json doc = json::parse(echo);
  json got = json::parse(unhex(doc.at("hex").get<std::string>()));
  bool carried = false;
  for (const auto& h : got.at("headers")) carried = carried || (h[0] == "X-Api-Key" && h[1] == egress_test::kSecret);
  EXPECT_TRUE(carried) << got.dump();
  EXPECT_EQ(secrets->last_project(), "default");

  // A host off the list: the connection is closed without an answer, and
  // the refusal is logged once however often it is tried.
  for (int i = 0; i < 2; ++i) {
    std::string refused = in_guest(fmt::format(
        "curl -sS --resolve other.example.net:443:{} https://other.example.net/ -o /dev/null; echo rc=$?", *addr));
    EXPECT_EQ(refused.find("HTTP"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("rc=0"), std::string::npos) << refused;
  }
  const std::string line = "egress default/shop-web: denied other.example.net:443: not on the egress list";
  EXPECT_TRUE(log->wait_for(line));
  EXPECT_EQ(log->count(line), 1);

  // A name under the wildcard, on its port, with no secret bound: spliced,
  // the upstream's own TLS end to end.
  std::string spliced = in_guest("curl -sS -k https://x.example.org:8443/echo");
  EXPECT_NE(spliced.find("\"target\": \"/echo\""), std::string::npos) << spliced;

  // The host side of the bridge is no sandbox.
  auto from_host = kyv_test::run_command(fmt::format(
      "nsenter --net={} curl -sS --max-time 20 --interface {} --resolve api.example.test:443:{} "
      "https://api.example.test/ 2>&1; echo rc=$?",
      netns, *addr, *addr));
  EXPECT_EQ(from_host.out.find("rc=0"), std::string::npos) << from_host.out;
  EXPECT_TRUE(log->wait_for(fmt::format("denied {}:443: not from the sandbox", *addr)));
}

}  // namespace
