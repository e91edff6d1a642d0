// A service's published TCP port through the controller: the balancer
// follows the replicas in rotation and keeps answering through rollouts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "kyv_core/fd.h"
#include "fixture.h"
#include "support/local_server.h"
#include "support/poll.h"

namespace kyv_core::stack::controller {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::SimController;
using testing::stack_of;

// What one connection to the port gave: the answer, or "" when it was
// refused or closed without a byte.
std::string ask(std::uint16_t port) {
  fd::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "";
  // A stalled answer is told apart from a refused one.
  timeval limit{10, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EAGAIN) return "stalled";
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A replica's server: one line with its version and host name per connection.
std::string server(const std::string& version) {
  return "import socket, socketserver\n"
         "class H(socketserver.BaseRequestHandler):\n"
         "  def handle(self):\n"
         "    self.request.sendall(b'" + version + " ' + socket.gethostname().encode() + b'\\n')\n"
         "class S(socketserver.ThreadingTCPServer):\n"
         "  allow_reuse_address = True\n"
         "  request_queue_size = 512\n"
         "  daemon_threads = True\n"
         "S(('0.0.0.0', 8080), H).serve_forever()\n";
}

class ControllerPublished : public SimController {
 protected:
  // The controller, its balancer and this test's clients live beside the
  // simulator's bridges, in its network namespace: threads started from
  // here inherit it.
  void SetUp() override {
    home_.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(home_);
    fd::UniqueFd ns(::open(sim.get("/sim/netns").value("path", "").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(ns);
    ASSERT_EQ(::setns(ns.get(), CLONE_NEWNET), 0);
    SimController::SetUp();
    // Replicas get an address on a bridge of their own.
    auto r = sim.request("POST", "/1.0/networks",
                         json{{"name", "pubnet"}, {"config", {{"ipv4.address", "10.47.0.1/24"}}}}.dump());
    ASSERT_LT(r.status, 400) << r.body;
    port = static_cast<std::uint16_t>(kyv_test::free_port());
  }
  void TearDown() override {
    SimController::TearDown();
    if (home_) ::setns(home_.get(), CLONE_NEWNET);
  }
  StackDef def(const std::string& version, int replicas) {
    return stack_of({{"app",
                      {{"image", "base"},
                       {"command", json::array({"/usr/bin/python3", "-c", server(version)})},
                       {"healthcheck",
                        {{"test", json::array({"CMD-SHELL", "socat -u OPEN:/dev/null TCP:127.0.0.1:8080"})},
                         {"interval", "1s"},
                         {"start_interval", "200ms"},
                         {"start_period", "30s"},
                         {"retries", 2}}},
                       {"ports", json::array({"127.0.0.1:" + std::to_string(port) + ":8080"})},
                       {"raw_devices", {{"eth0", {{"type", "nic"}, {"network", "pubnet"}, {"name", "eth0"}}}}},
                       {"deploy",
                        {{"replicas", replicas},
                         {"update_config", {{"monitor", "1s"}, {"order", "start-first"}}}}}}}});
  }
  std::uint16_t port = 0;
  fd::UniqueFd home_;
};

TEST_F(ControllerPublished, ThePortAnswersAcrossReplicasAndThroughAStartFirstRollout) {
  c->deploy(def("v1", 3));
  auto st = wait_until("web", "app", [](const ServiceStatus& s) {
    return s.state == "converged" && s.healthy == 3 && !s.ports.empty() && s.ports[0].backends.size() == 3;
  });
  ASSERT_EQ(st.ports.size(), 1u);
  EXPECT_EQ(st.ports[0].listen, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(st.ports[0].target, 8080);
  for (const auto& b : st.ports[0].backends) EXPECT_EQ(b.rfind("10.47.0.", 0), 0u) << b;
  ASSERT_NE(ask(port), "");

  // Connections are spread over every replica.
  std::set<std::string> answered;
  for (int i = 0; i < 12; ++i) answered.insert(ask(port));
  EXPECT_EQ(answered.size(), 3u);

  // A client loop through a start-first rollout sees no refused connection.
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0}, refused{0}, stalled{0}, fresh{0};
  std::thread client([&] {
    while (!stop.load()) {
      auto a = ask(port);
      ++asked;
      if (a.empty()) ++refused;
      if (a == "stalled") ++stalled;
      if (a.rfind("v2 ", 0) == 0) ++fresh;
    }
  });
  c->deploy(def("v2", 3));
  auto rev = c->definition("web").revision("app");
  wait_until("web", "app", [&](const ServiceStatus& s) {
    return s.state == "converged" && s.rev == rev && s.healthy == 3 && s.instances.size() == 3;
  });
  EXPECT_TRUE(kyv_test::eventually([&] { return fresh.load() > 0; }));
  stop.store(true);
  client.join();
  EXPECT_EQ(refused.load(), 0) << "of " << asked.load();
  EXPECT_EQ(stalled.load(), 0) << "of " << asked.load();
  EXPECT_GT(asked.load(), 10);

  // The route counted every connection; the status shows the count it last saw.
  auto routes = c->balancer().routes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_GE(routes[0].accepted, static_cast<std::uint64_t>(asked.load()));
  EXPECT_EQ(routes[0].failures, 0u);
  st = c->service_statuses("web").at(0);
  EXPECT_GT(st.ports.at(0).accepted, 0u);

  // Removing the stack takes the route down.
  c->remove("web", false, 120s);
  EXPECT_TRUE(kyv_test::eventually([&] { return c->balancer().routes().empty(); }));
}

TEST_F(ControllerPublished, ATakenPortFailsTheServiceUntilItIsFree) {
  auto taken = std::make_unique<kyv_test::LocalServer>([](int) {});
  port = taken->port();
  c->deploy(def("v1", 1));
  auto st = wait_until("web", "app", [](const ServiceStatus& s) {
    return s.state == "failing" && s.healthy == 1 && !s.ports.empty() && s.ports[0].error;
  });
  ASSERT_EQ(st.ports.size(), 1u);
  const std::string refusal = *st.ports[0].error;
  EXPECT_NE(refusal.find("cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use"),
            std::string::npos)
      << refusal;
  // The replica runs; the service says why nobody reaches it.
  EXPECT_EQ(st.message, refusal);
  EXPECT_EQ(st.running, 1u);
  // Later passes meet the same refusal and say nothing new.
  wait_until("web", "app", [&](const ServiceStatus& s) { return s.checked_at > st.checked_at + 1; });
  std::size_t reported = 0;
  for (const auto& e : all_events()) reported += e.message.rfind("cannot publish web/app/127.0.0.1:", 0) == 0;
  EXPECT_EQ(reported, 1u);

  // Once the port is free a pass listens and the service converges.
  taken.reset();
  st = wait_until("web", "app", [](const ServiceStatus& s) {
    return s.state == "converged" && !s.ports.empty() && !s.ports[0].error;
  });
  EXPECT_FALSE(st.message);
  EXPECT_NE(ask(port), "");
}

TEST_F(ControllerPublished, APortLeavingTheDefinitionTakesItsRouteDown) {
  c->deploy(def("v1", 1));
  ASSERT_TRUE(kyv_test::eventually([&] { return c->balancer().routes().size() == 1; }, 120s));
  EXPECT_EQ(c->balancer().routes()[0].route, "web/app/127.0.0.1:" + std::to_string(port));
  auto without = def("v1", 1);
  without.file.services.at("app").ports.clear();
  c->deploy(without);
  EXPECT_TRUE(kyv_test::eventually([&] { return c->balancer().routes().empty(); }, 120s));
  auto st = wait_until("web", "app", [](const ServiceStatus& s) { return s.ports.empty(); });
  EXPECT_TRUE(st.ports.empty());
}

}  // namespace
}  // namespace kyv_core::stack::controller
