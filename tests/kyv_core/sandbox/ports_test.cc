/*
 * Tests the search for a free host port when a proxy device is added to an instance.
 * add_port_searching starts at the port in the device's listen address and tries the following
 * ones, up to a given number of extra ports. A port held on this host is passed over without a
 * request. Otherwise the device is written to the instance, and a refusal by incusd moves the
 * search on by one. A stale write repeats the same port, and other errors end the search.
 */
#include "kyv_core/sandbox/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/fd.h"
#include "support/errors.h"
#include "support/sim.h"

namespace kyv_core::sandbox {
namespace {

using nlohmann::json;

// A TCP port held open on 127.0.0.1 for the test's length.
struct HeldPort {
  // The zeroed address asks for port 0, so the kernel picks a free one, and getsockname then tells
  // which. That avoids a fixed number which something else might hold.
  HeldPort() {
    fd = fd::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd.get(), 1), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  // Owning the socket here keeps the port taken until the struct is destroyed, so it must outlive
  // the search under test.
  fd::UniqueFd fd;
  std::uint16_t port = 0;
};

class PortSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    client.socket = sim.socket();
    sim.add_instance("web", "default", "Running");
  }
  // The connect side speaks the listen side's protocol, as incusd requires.
  std::map<std::string, std::string> proxy(const std::string& listen) {
    const std::string proto = listen.substr(0, listen.find(':'));
    return {{"bind", "host"}, {"connect", proto + ":127.0.0.1:80"}, {"listen", listen}, {"type", "proxy"}};
  }
  // Reads the device back from the simulated server, so it shows what was stored and not just what
  // the search returned.
  json device(const std::string& name) { return sim.get("/1.0/instances/web")["devices"][name]; }
  // Counts attempts to store the device, refused ones included, which tells how many candidates
  // got as far as incusd.
  std::size_t writes() { return sim.requests("PUT", "/1.0/instances/web").size(); }

  kyv_test::Sim sim;
  client::Client client;
};

TEST_F(PortSearch, SkipsAPortHeldOnThisHost) {
  HeldPort held;
  std::string listen = fmt::format("tcp:127.0.0.1:{}", held.port);
  // The last argument counts ports beyond the first: 3 allows held.port to held.port + 3, four
  // candidates.
  std::string got = add_port_searching(client, "web", "port-host-x", proxy(listen), 3);
  // The next port this host does not hold: another test may hold port + 1.
  const std::string prefix = "tcp:127.0.0.1:";
  ASSERT_TRUE(got.starts_with(prefix)) << got;
  const int port = std::stoi(got.substr(prefix.size()));
  EXPECT_GT(port, held.port) << got;
  EXPECT_LE(port, held.port + 3) << got;
  EXPECT_EQ(device("port-host-x")["listen"], got);
  EXPECT_EQ(device("port-host-x")["connect"], "tcp:127.0.0.1:80");
  EXPECT_EQ(writes(), 1u);  // the held port cost no write
}

TEST_F(PortSearch, MovesPastAnIncusdRefusal) {
  // A single refusal: 40000 costs the first write and 40001 is stored by the second.
  sim.add_fault(json{{"kind", "error"}, {"method", "PUT"}, {"path", "/1.0/instances/web"}, {"status", 400},
                     {"message", "Port already in use"}, {"times", 1}});
  std::string got = add_port_searching(client, "web", "p", proxy("udp:127.0.0.1:40000"), 5);
  EXPECT_EQ(got, "udp:127.0.0.1:40001");
  EXPECT_EQ(writes(), 2u);
}

TEST_F(PortSearch, MovesPastAPortIncusdCannotBind) {
  // This fault is tied to port 45000 rather than to a number of requests, so success proves that
  // the second write really carried another port.
  sim.add_fault(json{{"kind", "proxy_refuse"}, {"path", "/1.0/instances/web"}, {"port", 45000}});
  EXPECT_EQ(add_port_searching(client, "web", "p", proxy("udp:127.0.0.1:45000"), 2), "udp:127.0.0.1:45001");
  EXPECT_EQ(writes(), 2u);
  EXPECT_EQ(device("p")["listen"], "udp:127.0.0.1:45001");
}

TEST_F(PortSearch, NoFreePortNamesTheRangeAndTheLastError) {
  sim.add_fault(json{{"kind", "error"}, {"method", "PUT"}, {"path", "/1.0/instances/web"}, {"status", 400},
                     {"message", "Port already in use"}});
  // Ten extra ports would reach 65540, so the range is cut at 65535. That leaves 65530 to 65535,
  // six candidates and six writes.
  auto e = kyv_test::error_of([&] { add_port_searching(client, "web", "p", proxy("udp:0.0.0.0:65530"), 10); });
  EXPECT_EQ(e.kind(), error::Kind::Invalid);
  EXPECT_TRUE(e.message().starts_with("web: no free port for p in udp:0.0.0.0:65530-65535 (last error: ")) << e.message();
  EXPECT_EQ(writes(), 6u);

  sim.clear_log();
  // Zero extra ports still means one attempt, and the message keeps the range form with both ends
  // equal.
  auto one = kyv_test::error_of([&] { add_port_searching(client, "web", "p", proxy("udp:0.0.0.0:7000"), 0); });
  EXPECT_TRUE(one.message().starts_with("web: no free port for p in udp:0.0.0.0:7000-7000 (last error: "));
  EXPECT_EQ(writes(), 1u);
}

TEST_F(PortSearch, EveryCandidateHeldLocallyWritesNothing) {
  HeldPort held;
  auto e = kyv_test::error_of(
      [&] { add_port_searching(client, "web", "p", proxy(fmt::format("tcp:127.0.0.1:{}", held.port)), 0); });
  // Nothing was sent to incusd, so there is no last error and the message ends after the range.
  EXPECT_EQ(e.message(), fmt::format("web: no free port for p in tcp:127.0.0.1:{0}-{0}", held.port));
  EXPECT_EQ(writes(), 0u);
}

TEST_F(PortSearch, OtherFailuresEndTheSearch) {
  // A dropped connection says nothing about the port, so the search stops after one write although
  // five more ports were allowed.
  sim.add_fault(json{{"kind", "drop"}, {"method", "PUT"}, {"path", "/1.0/instances/web"}});
  auto e = kyv_test::error_of([&] { add_port_searching(client, "web", "p", proxy("udp:127.0.0.1:7000"), 5); });
  EXPECT_NE(e.kind(), error::Kind::Invalid);
  EXPECT_EQ(writes(), 1u);

  // A missing instance is found by the read before any write, and trying further ports could not
  // help.
  auto absent = kyv_test::error_of([&] { add_port_searching(client, "gone", "p", proxy("udp:127.0.0.1:7000"), 5); });
  EXPECT_TRUE(absent.is_not_found()) << absent.message();
  EXPECT_EQ(sim.requests("GET", "/1.0/instances/gone").size(), 1u);

  EXPECT_EQ(kyv_test::error_of([&] { add_port_searching(client, "web", "p", {{"type", "proxy"}}, 1); }).message(),
            "port without listen");
  // A listen address that is itself a port range has no single number to count up from, so it is
  // rejected.
  EXPECT_EQ(kyv_test::error_of([&] { add_port_searching(client, "web", "p", proxy("tcp:127.0.0.1:1-2"), 1); }).message(),
            "cannot search from tcp:127.0.0.1:1-2");
}

TEST_F(PortSearch, ConcurrentWriterCostsAReread) {
  sim.add_fault(json{{"kind", "etag"}, {"method", "PUT"}, {"path", "/1.0/instances/web"}, {"times", 1}});
  // With zero extra ports, treating the 412 as a refused port would have ended the search. Success
  // on 7000 shows that a stale write does not use up a candidate.
  EXPECT_EQ(add_port_searching(client, "web", "p", proxy("udp:127.0.0.1:7000"), 0), "udp:127.0.0.1:7000");
  EXPECT_EQ(writes(), 2u);
  EXPECT_EQ(sim.requests("GET", "/1.0/instances/web").size(), 2u);  // a fresh read after the 412
}

}  // namespace
}  // namespace kyv_core::sandbox
