// Guest networking through the simulator's API: addresses on the
// simulator's bridge, and proxy devices forwarding real TCP and UDP from
// the host into guests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "guest/proxy.h"
#include "incusd_sim/exec_client.h"
#include "incusd_sim/namespaces.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "support/local_server.h"
#include "support/sim.h"

namespace {

using kyv_core::fd::UniqueFd;
using nlohmann::json;

using kyv_test::free_port;

// Both the port and the address have to be in network byte order. The result serves TCP and UDP
// alike, as the socket type is chosen by the caller.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A listening socket holding the port, as another program would.
UniqueFd hold_port(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  // SO_REUSEADDR is not set, and the port stays taken for as long as the caller keeps the returned
  // descriptor.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening is enough for clients to connect: the kernel completes connections into the backlog
  // before anyone accepts them.
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

// One HTTP/1.0 GET over TCP to 127.0.0.1:port, retried while the guest's
// server comes up; the whole answer, or empty.
std::string http_get(int port, const std::string& path, int attempts = 100) {
  // The pauses alone give a server about five seconds to come up, 100 times 50 ms. Each try takes
  // a new socket, as one whose connect failed or whose peer hung up is of no further use.
  for (int i = 0; i < attempts; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      // HTTP/1.0 without keep-alive has the server close after its answer, which lets the loop
      // below take the end of the stream as the end of the page.
      std::string req = "GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n";
      (void)!::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL);
      std::string out;
      char buf[4096];
      pollfd pf{fd.get(), POLLIN, 0};
      // The five seconds apply to each wait for data, not to the whole answer. A silent peer ends
      // the loop with what has arrived so far.
      while (::poll(&pf, 1, 5000) > 0) {
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
      }
      // A connection alone proves little: a proxy on the host can accept while the server in the
      // guest is not up yet. An empty answer therefore counts as a failed try.
      if (!out.empty()) return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

// Only ECONNREFUSED counts; any other failure to connect gives false. There is a single try, so
// the listener has to be gone by the time the operation before it has finished.
bool tcp_refused(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
}

// A datagram to 127.0.0.1:port and its answer, retried while the guest's
// server comes up.
std::string udp_exchange(int port, const std::string& msg) {
  // One socket serves all the tries, so a late answer to an earlier datagram is still received.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  for (int i = 0; i < 100; ++i) {
    (void)!::sendto(fd.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd pf{fd.get(), POLLIN, 0};
    // Waits 100 ms after each datagram, about ten seconds in all before giving up. Without an
    // answer the datagram is sent again, as UDP does not tell of a loss.
    if (::poll(&pf, 1, 100) > 0) {
      char buf[2048];
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      // Zero is a valid length here: an empty datagram is returned at once and looks the same to
      // the caller as no answer.
      if (n >= 0) return std::string(buf, static_cast<std::size_t>(n));
    }
  }
  return {};
}

// Bound to the guest's loopback, so the host reaches it only through a proxy device. It serves its
// working directory, which add_server sets to /srv.
const char* kHttpServer = "python3 -m http.server 8000 --bind 127.0.0.1";
// The script stands in single quotes for the shell, so the Python inside may use double quotes
// only. The "echo:" prefix tells an answer from a datagram that merely came back.
const char* kUdpEcho =
    "python3 -c 'import socket\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "s.bind((\"127.0.0.1\", 9000))\n"
    "while True:\n"
    "    d, a = s.recvfrom(2048)\n"
    "    s.sendto(b\"echo:\" + d, a)'";

// Without a bind key the listen end is on the host and the connect end is reached from inside the
// guest.
json proxy(const std::string& listen, const std::string& connect) {
  return {{"type", "proxy"}, {"listen", listen}, {"connect", connect}};
}

// GoogleTest builds a new fixture for each test, so every test has a simulator of its own and
// instance names such as "a" and "web" can be used again.
class NetTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests here need no check of their
  // own.
  void SetUp() override { KYV_NEED_GUEST_NAMESPACES(); }

  // The request itself has to be accepted with 202 in each case; status_code is what the finished
  // operation should report, such as 400 for a start that fails. The ASSERTs leave only this
  // helper, so the calling test goes on after a failure, and err is then left as it was.
  void action(const std::string& name, const std::string& what, int status_code = 200, std::string* err = nullptr) {
    auto r = sim_.request("PUT", "/1.0/instances/" + name + "/state", json{{"action", what}}.dump());
    ASSERT_EQ(r.status, 202) << r.body;
    json op = sim_.wait(r.json().at("operation").get<std::string>());
    ASSERT_EQ(op.value("status_code", 0), status_code) << op.dump();
    if (err) *err = op.value("err", "");
  }

  // An instance serving HTTP on its own loopback, port 8000, from /srv.
  void add_server(const std::string& name, const json& devices = json::object()) {
    sim_.add_instance(name, "default", "Stopped", "container",
                      {{"config", {{"oci.entrypoint", kHttpServer}, {"oci.cwd", "/srv"}}}, {"devices", devices}});
    // Written after add_instance, which provides the rootfs, and before the caller starts the
    // guest. The name in the text shows which guest answered.
    std::ofstream(sim_.rootfs(name) / "srv/index.html") << "hello from " << name << "\n";
  }

  // For running instances only: a stopped one has a null network, on which value() throws. A
  // running guest without the interface gives null.
  json eth0(const std::string& name) {
    return sim_.get("/1.0/instances/" + name + "/state").at("network").value("eth0", json());
  }

  // Skips when this machine cannot wire guests to a bridge.
  bool bridged(const std::string& name) { return eth0(name).value("state", "") == "up"; }

  kyv_test::Sim sim_;
};

TEST_F(NetTest, GuestsGetAddressesOnTheBridgeAndReachEachOther) {
  add_server("a");
  add_server("b");
  action("a", "start");
  action("b", "start");
  if (!bridged("a")) GTEST_SKIP() << "no bridge here (iproute2 or CAP_NET_ADMIN missing)";

  json a = eth0("a"), b = eth0("b");
  const std::string addr_a = a.at("addresses").at(0).value("address", "");
  const std::string addr_b = b.at("addresses").at(0).value("address", "");
  // Only the prefix is fixed; the last number is the simulator's choice, so the test compares
  // addresses with each other.
  EXPECT_TRUE(addr_a.starts_with("10.122.0.")) << a.dump();
  EXPECT_NE(addr_a, addr_b);
  EXPECT_EQ(a.at("addresses").at(0).value("netmask", ""), "24");
  EXPECT_EQ(a.at("addresses").at(0).value("family", ""), "inet");
  EXPECT_FALSE(a.value("hwaddr", "").empty());

  // The guest sees that address on eth0 and a usable default route.
  auto [addrs, e1, c1] = kyv_test::run_exec(sim_, "a", {"cat", "/proc/net/fib_trie"});
  // The kernel lists a network namespace's own addresses in fib_trie, so finding it there shows
  // that the guest really holds the address the API reports.
  EXPECT_NE(addrs.find(addr_a), std::string::npos);
  auto [routes, e2, c2] = kyv_test::run_exec(sim_, "a", {"cat", "/proc/net/route"});
  // The second column of the route table is the destination in hex, and all zeros there means the
  // default route.
  EXPECT_NE(routes.find("eth0\t00000000\t"), std::string::npos) << routes;

  // b's entrypoint listens on its loopback only; a second server on all of
  // b's addresses shows that a reaches b over the bridge.
  const std::string fetch = fmt::format(
      "import time, urllib.request\n"
      "for _ in range(100):\n"
      "    try:\n"
      "        print(urllib.request.urlopen('http://{}:8001/index.html', timeout=2).read().decode(), end='')\n"
      "        break\n"
      "    except OSError:\n"
      "        time.sleep(0.05)\n",
      addr_b);
  // The setsid and the redirected streams cut the server loose from the exec, which could
  // otherwise be held open by it. The exit code speaks only for the shell that put it in the
  // background, so the fetch retries until the server answers.
  auto [o, e, code] = kyv_test::run_exec(
      sim_, "b", {"sh", "-c", "cd /srv && setsid python3 -m http.server 8001 </dev/null >/dev/null 2>&1 &"});
  EXPECT_EQ(code, 0) << e;
  // The script prints the body without a newline of its own, so the output has to be the file's
  // text exactly. If no try succeeds, it prints nothing.
  auto [out, err, c3] = kyv_test::run_exec(sim_, "a", {"python3", "-c", fetch});
  EXPECT_EQ(out, "hello from b\n") << err;

  // Stopped, it has no network; started again it gets its address back.
  action("a", "stop");
  EXPECT_TRUE(sim_.get("/1.0/instances/a/state").at("network").is_null());
  action("a", "start");
  EXPECT_EQ(eth0("a").at("addresses").at(0).value("address", ""), addr_a);
}

// A bridge left to pick its own MAC takes its lowest port's, which changes
// as guests come and go; guests that cached the gateway's MAC then lose it
// for seconds. The bridge keeps one MAC, the network's bridge.hwaddr when set.
TEST_F(NetTest, ABridgeKeepsItsMacWhilePortsComeAndGo) {
  auto r = sim_.request("POST", "/1.0/networks",
                        json{{"name", "fixed"}, {"config", {{"ipv4.address", "10.48.0.1/24"},
                                                            {"bridge.hwaddr", "00:16:3e:00:00:42"}}}}.dump());
  ASSERT_LT(r.status, 400) << r.body;
  // The bridges live in the simulator's network namespace, not the host's, so ip has to be run
  // inside it.
  const std::string ns = sim_.get("/sim/netns").value("path", "");
  // The brief listing has name, state and MAC in its columns, so the third is taken. The trailing
  // newline is kept, which is why the expected values end in one.
  auto mac = [&](const std::string& bridge) {
    return kyv_test::run_command(fmt::format("nsenter --net={} ip -br link show dev {} | awk '{{print $3}}'", ns, bridge)).out;
  };
  const std::string before = mac("incusbr0");
  // Without this, two failed lookups would compare as equal empty strings and the checks below
  // would pass.
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(mac("fixed"), "00:16:3e:00:00:42\n");
  add_server("a");
  // The extra NIC gives the second bridge a port too, so its set MAC is tested with a guest
  // attached.
  add_server("b", {{"eth1", {{"type", "nic"}, {"network", "fixed"}, {"name", "eth1"}}}});
  action("a", "start");
  if (!bridged("a")) GTEST_SKIP() << "no bridge here (iproute2 or CAP_NET_ADMIN missing)";
  action("b", "start");
  EXPECT_EQ(mac("incusbr0"), before);
  // Stopping a takes a port away, the other half of the case: the MAC has to hold when ports leave
  // as well as when they join.
  action("a", "stop");
  EXPECT_EQ(mac("incusbr0"), before);
  EXPECT_EQ(mac("fixed"), "00:16:3e:00:00:42\n");
}

TEST_F(NetTest, ProxiesForwardTcpAndUdpIntoTheGuest) {
  const int tcp = free_port();
  // TCP and UDP have separate port spaces, so a port for the UDP listener has to be asked for as a
  // datagram port.
  const int udp = free_port(SOCK_DGRAM);
  const int mixed = free_port();
  add_server("web", {{"http", proxy(fmt::format("tcp:127.0.0.1:{}", tcp), "tcp:127.0.0.1:8000")},
                     {"echo", proxy(fmt::format("udp:127.0.0.1:{}", udp), "udp:127.0.0.1:9000")},
                     {"mixed", proxy(fmt::format("tcp:127.0.0.1:{}", mixed), "udp:127.0.0.1:9000")}});
  action("web", "start");
  // The echo server runs beside the entrypoint, detached from the exec, and does not come back
  // with a restart.
  auto [o, e, code] = kyv_test::run_exec(sim_, "web", {"sh", "-c", std::string("setsid ") + kUdpEcho +
                                                                        " </dev/null >/dev/null 2>&1 &"});
  ASSERT_EQ(code, 0) << e;

  std::string page = http_get(tcp, "/index.html");
  EXPECT_TRUE(page.starts_with("HTTP/1.0 200")) << page;
  // The blank line that ends the headers is part of the match, so the body has to be exactly the
  // index file.
  EXPECT_TRUE(page.ends_with("\r\n\r\nhello from web\n")) << page;
  // The retries in here also wait for the echo server to come up. The mixed proxy below sends its
  // bytes once and relies on that.
  EXPECT_EQ(udp_exchange(udp, "ping"), "echo:ping");
  {
    // TCP in, UDP out: what the stream carries goes as a datagram.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(mixed);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(fd.get(), "via-tcp", 7, MSG_NOSIGNAL), 7);
    char buf[64];
    pollfd pf{fd.get(), POLLIN, 0};
    ASSERT_GT(::poll(&pf, 1, 5000), 0);
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    // A failed recv gives -1, which would turn into a huge length once cast; the max makes it an
    // empty string and a plain mismatch.
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "echo:via-tcp");
  }

  // Restart: a fresh guest, the proxies listen again (the daemon is gone).
  action("web", "restart");
  // Only HTTP is asked for again, as its server is the entrypoint and starts with the guest.
  EXPECT_TRUE(http_get(tcp, "/index.html").starts_with("HTTP/1.0 200"));

  // Stopped: nothing listens.
  action("web", "stop");
  EXPECT_TRUE(tcp_refused(tcp));
}

// A fixed address given to a running NIC goes into dnsmasq's host entry at
// once, as incusd writes it, so the guest's next lease is that address.
TEST_F(NetTest, AFixedAddressOnARunningNicReachesDnsmasqAtOnce) {
  add_server("a");
  action("a", "start");
  if (!bridged("a")) GTEST_SKIP() << "no bridge here (iproute2 or CAP_NET_ADMIN missing)";
  // The entry's file name is made of project, instance and NIC: default, a and eth0 give
  // default_a.eth0.
  const std::filesystem::path entry =
      std::filesystem::path(sim_.get("/sim/dnsmasq/incusbr0").value("dir", "")) / "dnsmasq.hosts" / "default_a.eth0";
  // A file that is not there reads as an empty string.
  auto text = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(text(entry).find("10.122.0.77"), std::string::npos) << text(entry);
  auto r = sim_.request("PATCH", "/1.0/instances/a",
                        json{{"devices",
                              {{"eth0", {{"type", "nic"}, {"name", "eth0"}, {"network", "incusbr0"},
                                         {"ipv4.address", "10.122.0.77"}}}}}}
                            .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(text(entry).find(",10.122.0.77,a"), std::string::npos) << text(entry);
  action("a", "stop");
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(NetTest, ProxiesFollowDeviceChangesOnARunningInstance) {
  add_server("web");
  action("web", "start");
  const int port = free_port();
  // PATCH is done when it answers 200, whereas the PUTs below answer 202 and their operation has
  // to be waited for before the ports are looked at.
  auto r = sim_.request("PATCH", "/1.0/instances/web",
                        json{{"devices", {{"http", proxy(fmt::format("tcp:127.0.0.1:{}", port), "tcp:127.0.0.1:8000")}}}}
                            .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(http_get(port, "/").starts_with("HTTP/1.0 200"));

  // Moved to another port: the old one closes.
  const int moved = free_port();
  json inst = sim_.get("/1.0/instances/web");
  // PUT takes the whole definition, so the current one is fetched and edited. That is also how
  // erasing the device below removes it.
  inst["devices"]["http"]["listen"] = fmt::format("tcp:127.0.0.1:{}", moved);
  auto put = sim_.request("PUT", "/1.0/instances/web", inst.dump());
  ASSERT_EQ(put.status, 202) << put.body;
  EXPECT_EQ(sim_.wait(put.json().at("operation").get<std::string>()).value("status_code", 0), 200);
  EXPECT_TRUE(http_get(moved, "/").starts_with("HTTP/1.0 200"));
  // Looked at after the new port has answered: the change has to close the old listener as well as
  // open another.
  EXPECT_TRUE(tcp_refused(port));

  // Removed: nothing listens.
  inst = sim_.get("/1.0/instances/web");
  inst["devices"].erase("http");
  put = sim_.request("PUT", "/1.0/instances/web", inst.dump());
  EXPECT_EQ(sim_.wait(put.json().at("operation").get<std::string>()).value("status_code", 0), 200);
  EXPECT_TRUE(tcp_refused(moved));
}

TEST_F(NetTest, AProxyOnATakenPortIsRefused) {
  const int taken = free_port();
  // Keeps the port busy through the PATCH, the PUT and the first start, until it is let go near
  // the end.
  UniqueFd holder = hold_port(taken);
  const std::string listen = fmt::format("tcp:127.0.0.1:{}", taken);
  // The {0} puts the same port in twice. The text is compared whole in all three cases, so they
  // have to fail with the same words.
  const std::string message = fmt::format(
      "Failed to start device \"http\": Error occurred when starting proxy device: Error: Failed to listen on "
      "127.0.0.1:{0}: listen tcp 127.0.0.1:{0}: bind: address already in use",
      taken);
  add_server("web");
  action("web", "start");

  // PATCH: refused at once, the devices unchanged.
  auto r = sim_.request("PATCH", "/1.0/instances/web", json{{"devices", {{"http", proxy(listen, "tcp:127.0.0.1:8000")}}}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json().value("error", ""), message);
  EXPECT_FALSE(sim_.get("/1.0/instances/web").at("devices").contains("http"));

  // PUT: the operation fails, the devices unchanged.
  json inst = sim_.get("/1.0/instances/web");
  // This edited copy keeps the refused device and is sent again once the instance is stopped.
  inst["devices"]["http"] = proxy(listen, "tcp:127.0.0.1:8000");
  auto put = sim_.request("PUT", "/1.0/instances/web", inst.dump());
  ASSERT_EQ(put.status, 202) << put.body;
  json op = sim_.wait(put.json().at("operation").get<std::string>());
  EXPECT_EQ(op.value("status_code", 0), 400);
  EXPECT_EQ(op.value("err", ""), message);
  EXPECT_FALSE(sim_.get("/1.0/instances/web").at("devices").contains("http"));

  // A stopped instance takes the device; its start then fails and it stays stopped.
  action("web", "stop");
  // Nothing listens for a stopped instance, so the same definition that failed above is now
  // stored.
  put = sim_.request("PUT", "/1.0/instances/web", inst.dump());
  EXPECT_EQ(sim_.wait(put.json().at("operation").get<std::string>()).value("status_code", 0), 200);
  std::string err;
  action("web", "start", 400, &err);
  EXPECT_EQ(err, message);
  EXPECT_EQ(sim_.get("/1.0/instances/web").value("status", ""), "Stopped");

  // Once the port is free the start succeeds.
  holder.reset();
  // No new change is sent: the stored device is enough, and the start tries the port again.
  action("web", "start");
  EXPECT_TRUE(http_get(taken, "/").starts_with("HTTP/1.0 200"));
}

TEST_F(NetTest, TheRefusalFaultRefusesOnlyItsPort) {
  sim_.add_instance("web");
  const int refused = free_port();
  // A neighbouring port that stays in range: 40000 gives 40001, while 65535, the highest, gives
  // 65534.
  const int other = refused == 65535 ? refused - 1 : refused + 1;
  // With times at 1 the fault is spent by its first refusal, which the three patches below rely on
  // in their order: other port, refused port, refused port again.
  sim_.add_fault({{"kind", "proxy_refuse"}, {"path", "/1.0/instances/web"}, {"port", refused}, {"times", 1}});
  auto patch = [&](const std::string& device, int port) {
    return sim_.request(
        "PATCH", "/1.0/instances/web",
        json{{"devices", {{device, proxy(fmt::format("tcp:127.0.0.1:{}", port), "tcp:127.0.0.1:80")}}}}.dump());
  };
  // Another port does not use the fault up.
  EXPECT_EQ(patch("other", other).status, 200);
  auto r = patch("http", refused);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.json().value("error", "").find(fmt::format("127.0.0.1:{}: bind: address already in use", refused)),
            std::string::npos)
      << r.body;
  // Used up: the same change now passes.
  EXPECT_EQ(patch("http", refused).status, 200);
}

// A forwarder blocked writing to a client that reads nothing must not
// hold up the proxy's (and so the instance's) stop.
TEST(Proxy, StopEndsAForwarderStuckOnASlowReader) {
  using incusd_sim::guest::Endpoint;
  using incusd_sim::guest::Proxy;
  const int target = free_port();
  UniqueFd server = hold_port(target);
  // Plays a server that sends without end. The loop stops when send fails, which happens once the
  // proxy's side of the connection is closed; MSG_NOSIGNAL makes that an error return where
  // SIGPIPE would kill the test process.
  std::thread flood([&] {
    UniqueFd c(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string chunk(65536, 'x');
    while (::send(c.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  const int port = free_port();
  auto proxy = Proxy::start(Endpoint::parse(fmt::format("tcp:127.0.0.1:{}", port)), -1,
                            Endpoint::parse(fmt::format("tcp:127.0.0.1:{}", target)), -1);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The client never reads, so the data backs up until the forwarder blocks in its write, the
  // state the stop has to cope with.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the buffers fill up

  // The stop runs in a thread of its own so that a hang shows as a timeout after five seconds
  // instead of freezing the test.
  auto stopped = std::async(std::launch::async, [&] { proxy.reset(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // If the stop did hang, closing the client frees the blocked write, so that wait() can return.
  // The flood thread is joined last, since it ends only when the proxy has dropped its connection.
  client.reset();
  stopped.wait();
  flood.join();
}

TEST(Proxy, AddressForms) {
  using incusd_sim::guest::Endpoint;
  // udp and address are looked at only where ok is true; refused forms leave them at false and
  // empty.
  struct Case {
    std::string text;
    bool ok;
    bool udp;
    std::string address;
  };
  // The refused forms sit beside accepted ones: ports 0 and 65536 lie just outside the valid
  // range, a port range is no single port, a unix path has to be absolute, and localhost passes
  // where another host name does not. IPv6 keeps its brackets in the address, and a unix address
  // is the bare path.
  const std::vector<Case> cases = {
      {"tcp:127.0.0.1:80", true, false, "127.0.0.1:80"},
      {"udp:0.0.0.0:53", true, true, "0.0.0.0:53"},
      {"tcp:[::1]:8080", true, false, "[::1]:8080"},
      {"tcp:localhost:80", true, false, "localhost:80"},
      {"tcp:127.0.0.1:0", false, false, ""},
      {"tcp:127.0.0.1:65536", false, false, ""},
      {"tcp:127.0.0.1:80-90", false, false, ""},
      {"unix:/run/x.sock", true, false, "/run/x.sock"},
      {"unix:run/x.sock", false, false, ""},
      {"tcp:example.org:80", false, false, ""},
      {"tcp:127.0.0.1", false, false, ""},
  };
  for (const Case& c : cases) {
    if (!c.ok) {
      EXPECT_THROW(Endpoint::parse(c.text), kyv_core::error::Error) << c.text;
      continue;
    }
    Endpoint e = Endpoint::parse(c.text);
    EXPECT_EQ(e.udp, c.udp) << c.text;
    EXPECT_EQ(e.address(), c.address) << c.text;
  }
}

}  // namespace

namespace {

TEST_F(NetTest, AUnixConnectAddressResolvesInsideTheGuest) {
  const int port = free_port();
  add_server("reg", {{"sock", proxy(fmt::format("tcp:127.0.0.1:{}", port), "unix:/var/run/echo.sock")}});
  std::filesystem::create_directories(sim_.rootfs("reg") / "var");
  // The link's target is absolute, so the outcome depends on whose root it is followed from:
  // inside the guest it leads to the guest's /run, from the host's root to the host's. The proxy
  // connects through this link.
  std::filesystem::create_symlink("/run", sim_.rootfs("reg") / "var" / "run");
  action("reg", "start");
  // The shell returns only when the socket file exists, or with 1 after 600 waits of 0.05 s, some
  // thirty seconds. The single connect below has no retry and depends on this.
  auto [o, e, code] = kyv_test::run_exec(
      sim_, "reg",
      {"sh", "-c",
       "setsid python3 -c 'import socket, os\n"
       "s = socket.socket(socket.AF_UNIX)\n"
       "s.bind(\"/run/echo.sock\")\n"
       "s.listen()\n"
       "while True:\n"
       "    c, _ = s.accept()\n"
       "    c.sendall(b\"unix:\" + c.recv(100))\n"
       "    c.close()' </dev/null >/dev/null 2>&1 & "
       "for i in $(seq 600); do [ -S /run/echo.sock ] && exit 0; sleep 0.05; done; exit 1"});
  ASSERT_EQ(code, 0) << e;
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::send(fd.get(), "hi", 2, MSG_NOSIGNAL), 2);
  std::string got;
  char buf[64];
  pollfd pf{fd.get(), POLLIN, 0};
  // The server closes after its one answer, so a recv of 0 ends the loop. Five seconds of silence
  // end it too, and the comparison then fails.
  while (::poll(&pf, 1, 5000) > 0) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, "unix:hi");
  // Nothing of the kind on the host.
  EXPECT_FALSE(std::filesystem::exists("/run/echo.sock"));
}

}  // namespace

namespace {

TEST_F(NetTest, NatProxiesKeepTheClientsAddress) {
  const int port = free_port(SOCK_DGRAM);
  // The listen address is from a range set aside for documentation, so no guest or host owns it;
  // datagrams to it arrive only by way of the NAT rules.
  add_server("natted", {{"eth0", {{"type", "nic"}, {"network", "incusbr0"}, {"name", "eth0"}}},
                        {"dns", {{"type", "proxy"}, {"nat", "true"},
                                 {"listen", fmt::format("udp:203.0.113.7:{}", port)}, {"connect", "udp:0.0.0.0:9000"}}}});
  action("natted", "start");
  if (!bridged("natted")) GTEST_SKIP() << "no bridge here";
  // The server answers each datagram with the sender's address as it sees it. It binds to all
  // addresses because NAT delivers to the guest's own address, not to its loopback.
  auto [o, e, code] = kyv_test::run_exec(
      sim_, "natted",
      {"sh", "-c",
       "setsid python3 -c 'import socket\n"
       "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
       "s.bind((\"0.0.0.0\", 9000))\n"
       "while True:\n"
       "    d, a = s.recvfrom(2048)\n"
       "    s.sendto(a[0].encode(), a)' </dev/null >/dev/null 2>&1 &"});
  ASSERT_EQ(code, 0) << e;
  // A client beside the bridges, in the host side.
  const std::string ns = sim_.get("/sim/netns").value("path", "");
  auto r = kyv_test::run_command(fmt::format(
      "nsenter --net={} python3 -c 'import socket\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.settimeout(0.2)\n"
      "s.bind((\"10.122.0.1\", 0))\n"
      "for _ in range(100):\n"
      "    s.sendto(b\"who\", (\"203.0.113.7\", {}))\n"
      "    try:\n"
      "        print(s.recv(100).decode())\n"
      "        break\n"
      "    except OSError:\n"
      "        pass'",
      ns, port));
  // The ruleset is printed on failure, as the rules decide where the datagrams go.
  EXPECT_EQ(r.out, "10.122.0.1\n") << sim_.get("/sim/nft").value("ruleset", "");

  // NAT refuses unix ends and bind=instance.
  std::string err;
  // Each device breaks one rule: the first has a unix connect end, the second listens inside the
  // instance.
  for (const json& bad : {json{{"type", "proxy"}, {"nat", "true"}, {"listen", "tcp:203.0.113.7:1"}, {"connect", "unix:/x.sock"}},
                          json{{"type", "proxy"}, {"nat", "true"}, {"bind", "instance"}, {"listen", "tcp:0.0.0.0:1"},
                               {"connect", "tcp:127.0.0.1:2"}}}) {
    auto p = sim_.request("PATCH", "/1.0/instances/natted", json{{"devices", {{"bad", bad}}}}.dump());
    // Only the words both refusals share are looked for, so the rest of each message is free to
    // differ.
    EXPECT_EQ(p.status, 400) << p.body;
    EXPECT_NE(p.json().value("error", "").find("NAT mode"), std::string::npos) << p.body;
  }
}

}  // namespace
