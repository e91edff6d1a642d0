// The published-port balancer on loopback with real sockets on both sides.
#include "kyv_core/balance.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "support/local_server.h"
#include "support/poll.h"

namespace kyv_core::balance {
namespace {

using fd::UniqueFd;
using kyv_test::LocalServer;

SocketAddr loop(int port) { return *SocketAddr::from("127.0.0.1", static_cast<std::uint16_t>(port)); }

UniqueFd dial(std::uint16_t port) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return s;
}

// Everything until the peer ends (or resets) its side.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Reads exactly `n` bytes, or less when the peer ends first.
std::string read_n(int fd, std::size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// A backend that names itself on connect and holds the connection until
// the balancer closes it.
std::unique_ptr<LocalServer> naming(const std::string& name) {
  return std::make_unique<LocalServer>([name](int fd) {
    kyv_test::write_all(fd, name);
    kyv_test::wait_for_close(fd);
  });
}

const RouteStatus& route_of(const std::vector<RouteStatus>& all, const std::string& name) {
  for (const auto& r : all) {
    if (r.route == name) return r;
  }
  static const RouteStatus none;
  ADD_FAILURE() << "no route " << name;
  return none;
}

std::uint64_t open_to(const Balancer& b, const std::string& route, int port) { return b.active(route, loop(port)); }

Backend::State state_of(const Balancer& b, const std::string& route, int port) {
  auto inner = b.inner();
  std::lock_guard lock(inner->routes_mu);
  auto shared = inner->routes.at(route).shared;
  std::lock_guard bl(shared->backends_mu);
  for (const auto& be : shared->backends) {
    if (be->addr == loop(port)) {
      std::lock_guard sl(be->state_mu);
      return be->state;
    }
  }
  ADD_FAILURE() << "no backend " << port;
  return {};
}

class BalancerTest : public ::testing::Test {
 protected:
  void TearDown() override { b.clear(); }
  std::uint16_t route(const std::vector<SocketAddr>& backends, const std::string& name = "r") {
    return b.set_route(name, loop(0), backends).port;
  }
  Balancer b;
};

TEST_F(BalancerTest, CopiesBothWaysAndAHalfClosedClientStillGetsTheAnswer) {
  // The backend answers only once the client has finished sending.
  LocalServer upper([](int fd) {
    auto got = read_all(fd);
    for (auto& c : got) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    kyv_test::write_all(fd, got);
  });
  auto port = route({loop(upper.port())});
  std::string big(300 * 1024, 'x');
  big += "end";
  auto c = dial(port);
  ASSERT_TRUE(c);
  std::thread writer([&] {
    kyv_test::write_all(c.get(), big);
    ::shutdown(c.get(), SHUT_WR);
  });
  auto answer = read_all(c.get());
  writer.join();
  EXPECT_EQ(answer.size(), big.size());
  EXPECT_EQ(answer.substr(answer.size() - 3), "END");
  auto r = route_of(b.routes(), "r");
  EXPECT_EQ(r.accepted, 1u);
  EXPECT_EQ(r.failures, 0u);
  EXPECT_TRUE(kyv_test::eventually([&] { return open_to(b, "r", upper.port()) == 0; }));
}

TEST_F(BalancerTest, LeastActiveWinsAndEqualCountsAlternate) {
  auto a = naming("A"), bb = naming("B");
  auto port = route({loop(a->port()), loop(bb->port())});
  // Equal counts: the rotation start decides, so successive connections alternate.
  std::string seen;
  for (int i = 0; i < 4; ++i) {
    auto c = dial(port);
    seen += read_n(c.get(), 1);
    c.reset();
    ASSERT_TRUE(kyv_test::eventually(
        [&] { return open_to(b, "r", a->port()) + open_to(b, "r", bb->port()) == 0; }));
  }
  EXPECT_TRUE(seen == "ABAB" || seen == "BABA") << seen;

  // A holds two connections and B one: the next goes to B.
  std::vector<UniqueFd> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(dial(port));
    read_n(held.back().get(), 1);
  }
  ASSERT_TRUE(kyv_test::eventually(
      [&] { return open_to(b, "r", a->port()) + open_to(b, "r", bb->port()) == 3; }));
  auto fewer = open_to(b, "r", a->port()) < open_to(b, "r", bb->port()) ? "A" : "B";
  auto next = dial(port);
  EXPECT_EQ(read_n(next.get(), 1), fewer);
}

TEST_F(BalancerTest, RefusingBackendsAreSkippedThenMarkedDown) {
  auto live = naming("L");
  const int dead1 = kyv_test::free_port(), dead2 = kyv_test::free_port();
  struct Case {
    std::string name;
    std::vector<int> backends;
    std::string answer;
    std::uint64_t route_failures;
  } cases[] = {
      {"first-refuses", {dead1, live->port()}, "L", 0},
      {"all-refuse", {dead1, dead2}, "", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<SocketAddr> addrs;
    for (int p : tc.backends) addrs.push_back(loop(p));
    auto port = route(addrs, tc.name);
    // Each connection starts on the refusing one at least once.
    for (int i = 0; i < 2; ++i) {
      auto c = dial(port);
      EXPECT_EQ(read_n(c.get(), 1), tc.answer);
    }
    auto r = route_of(b.routes(), tc.name);
    EXPECT_EQ(r.failures, tc.route_failures * 2);
    for (const auto& be : r.backends) {
      if (be.addr == loop(live->port())) {
        EXPECT_EQ(be.failures, 0u);
        EXPECT_FALSE(be.down);
      } else {
        EXPECT_GE(be.failures, 1u);
        EXPECT_TRUE(be.down);
      }
    }
  }
}

TEST_F(BalancerTest, BackOffDoublesWhileDownAndOneLineEachWay) {
  const int port_b = kyv_test::free_port();
  auto port = route({loop(port_b)});
  ::testing::internal::CaptureStderr();
  std::vector<std::chrono::seconds> want = {std::chrono::seconds(2), std::chrono::seconds(4),
                                            std::chrono::seconds(8)};
  for (auto w : want) {
    // Down backends are still tried when every backend is down.
    auto c = dial(port);
    EXPECT_EQ(read_all(c.get()), "");
    EXPECT_EQ(state_of(b, "r", port_b).backoff, w);
  }
  // It comes back: the next connection reaches it and brings it up.
  UniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(l.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port_b));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l.get(), 8), 0);
  auto c = dial(port);
  UniqueFd accepted(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(kyv_test::eventually(
      [&] { return state_of(b, "r", port_b).backoff == std::chrono::seconds(0); }));
  EXPECT_FALSE(state_of(b, "r", port_b).down_until);
  auto err = ::testing::internal::GetCapturedStderr();
  auto count = [&](const std::string& s) {
    std::size_t n = 0;
    for (auto p = err.find(s); p != std::string::npos; p = err.find(s, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("backend 127.0.0.1:" + std::to_string(port_b) + " down: "), 1u) << err;
  EXPECT_EQ(count("(retry in 2s)"), 1u) << err;
  EXPECT_EQ(count("backend 127.0.0.1:" + std::to_string(port_b) + " up"), 1u) << err;
}

// Out of descriptors, the relay threads leave the listener for a while
// (saying so once) instead of spinning on it, and take the connection that
// waited once descriptors are to be had again.
TEST_F(BalancerTest, OutOfDescriptorsTheListenerWaitsThenServes) {
  auto a = naming("A");
  auto port = route({loop(a->port())});
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Everything this test needs is open before the limit falls: a connect
  // takes no descriptor, and the wait reads the size of standard error.
  UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  UniqueFd probe(::fcntl(0, F_DUPFD_CLOEXEC, 0));
  ASSERT_TRUE(c && probe);
  const auto next = static_cast<rlim_t>(probe.get());  // the lowest free number
  probe.reset();
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  ::testing::internal::CaptureStderr();
  const rlimit none{next, was.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  const bool connected = ::connect(c.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  const bool said = kyv_test::eventually([] {
    struct stat st {};
    return ::fstat(2, &st) == 0 && st.st_size > 0;
  });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  const auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(connected);
  EXPECT_TRUE(said);
  EXPECT_EQ(read_n(c.get(), 1), "A");
  EXPECT_EQ(err, "balance: route r: accept: Too many open files (os error 24) (retrying)\n");
  EXPECT_EQ(route_of(b.routes(), "r").accepted, 1u);
}

TEST_F(BalancerTest, ConnectionsOverTheCapAreClosedAndCounted) {
  Balancer small(2);
  auto a = naming("A");
  auto port = small.set_route("cap", loop(0), {loop(a->port())}).port;
  std::vector<UniqueFd> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(dial(port));
    EXPECT_EQ(read_n(held.back().get(), 1), "A");
  }
  auto over = dial(port);
  EXPECT_EQ(read_all(over.get()), "");
  auto r = route_of(small.routes(), "cap");
  EXPECT_EQ(r.accepted, 3u);
  EXPECT_EQ(r.rejected, 1u);
  held.clear();
  ASSERT_TRUE(kyv_test::eventually([&] { return small.active("cap", loop(a->port())) == 0; }));
  auto again = dial(port);
  EXPECT_EQ(read_n(again.get(), 1), "A");
  again.reset();
  ASSERT_TRUE(kyv_test::eventually([&] { return small.active("cap", loop(a->port())) == 0; }));
  small.clear();
}

TEST_F(BalancerTest, RemovedBackendsDrainAndComeBackWithTheirCounts) {
  auto a = naming("A"), bb = naming("B");
  auto port = route({loop(a->port())});
  auto held = dial(port);
  ASSERT_EQ(read_n(held.get(), 1), "A");
  route({loop(bb->port())});
  auto r = route_of(b.routes(), "r");
  ASSERT_EQ(r.draining.size(), 1u);
  EXPECT_EQ(r.draining[0].addr, loop(a->port()));
  EXPECT_EQ(r.draining[0].active, 1u);
  // New connections go to B only; the open one goes on.
  auto fresh = dial(port);
  EXPECT_EQ(read_n(fresh.get(), 1), "B");
  EXPECT_FALSE(b.wait_drained("r", loop(a->port()), std::chrono::milliseconds(100)));
  std::thread closer([&] { held.reset(); });
  EXPECT_TRUE(b.wait_drained("r", loop(a->port()), std::chrono::seconds(10)));
  closer.join();
  EXPECT_TRUE(route_of(b.routes(), "r").draining.empty());
  // Unknown routes and addresses have nothing open.
  EXPECT_TRUE(b.wait_drained("nope", loop(a->port()), std::chrono::seconds(0)));
  EXPECT_TRUE(b.wait_drained("r", loop(1), std::chrono::seconds(0)));

  // Removing the route keeps the open connection counted until it ends.
  b.remove_route("r");
  EXPECT_EQ(b.active("r", loop(bb->port())), 1u);
  EXPECT_TRUE(b.routes().empty());
  fresh.reset();
  EXPECT_TRUE(b.wait_drained("r", loop(bb->port()), std::chrono::seconds(10)));
}

TEST_F(BalancerTest, BackendLinesOnlyForRealChanges) {
  auto a = naming("A"), bb = naming("B");
  struct Case {
    std::string name;
    std::vector<int> list;
    bool line;
  } cases[] = {
      {"first", {a->port(), bb->port()}, true},
      {"same", {a->port(), bb->port()}, false},
      {"reordered", {bb->port(), a->port()}, true},
      {"duplicate", {bb->port(), a->port(), bb->port()}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<SocketAddr> addrs;
    for (int p : tc.list) addrs.push_back(loop(p));
    ::testing::internal::CaptureStderr();
    route(addrs);
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("balance: route r: backends [") != std::string::npos, tc.line) << err;
    EXPECT_EQ(route_of(b.routes(), "r").backends.size(), 2u);
  }
}

TEST_F(BalancerTest, AMoveOntoATakenPortFailsAndTheOldListenerServes) {
  auto a = naming("A");
  auto port = route({loop(a->port())});
  LocalServer taken([](int) {});
  try {
    b.set_route("r", loop(taken.port()), {loop(a->port())});
    FAIL() << "moved onto a taken port";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.message().rfind("balance: route r: cannot listen on 127.0.0.1:" + std::to_string(taken.port()) +
                                    ": ",
                                0),
              0u)
        << e.message();
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->kind, error::IoKind::AddrInUse);
  }
  auto c = dial(port);
  EXPECT_EQ(read_n(c.get(), 1), "A");
  EXPECT_EQ(route_of(b.routes(), "r").listen.port, port);

  // A move to a free port keeps the counters.
  const int elsewhere = kyv_test::free_port();
  auto moved = b.set_route("r", loop(elsewhere), {loop(a->port())});
  EXPECT_EQ(moved.port, elsewhere);
  auto c2 = dial(moved.port);
  EXPECT_EQ(read_n(c2.get(), 1), "A");
  EXPECT_EQ(route_of(b.routes(), "r").accepted, 2u);
  EXPECT_FALSE(dial(port));
}

TEST_F(BalancerTest, ARemovedRoutesAddressBindsAgainAtOnce) {
  // The backend ends first, so the balancer closes before the client and
  // its side of each connection waits in TIME_WAIT.
  LocalServer brief([](int fd) { kyv_test::write_all(fd, "bye"); });
  const auto port = static_cast<std::uint16_t>(kyv_test::free_port());
  b.set_route("r", loop(port), {loop(brief.port())});
  for (int i = 0; i < 3; ++i) {
    auto c = dial(port);
    EXPECT_EQ(read_all(c.get()), "bye");
  }
  b.remove_route("r");
  EXPECT_EQ(b.set_route("r", loop(port), {loop(brief.port())}).port, port);
  auto c = dial(port);
  EXPECT_EQ(read_all(c.get()), "bye");
}

TEST_F(BalancerTest, AClientResettingMidCopyLeavesTheBalancerServing) {
  // A backend that writes until its peer goes away.
  LocalServer flood([](int fd) {
    std::string chunk(64 * 1024, 'z');
    while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  auto port = route({loop(flood.port())});
  for (int i = 0; i < 3; ++i) {
    auto c = dial(port);
    ASSERT_EQ(read_n(c.get(), 1000).size(), 1000u);
    linger lg{1, 0};
    ::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    c.reset();  // a reset, not an orderly close
  }
  EXPECT_TRUE(kyv_test::eventually([&] { return b.active("r", loop(flood.port())) == 0; }));
  auto c = dial(port);
  EXPECT_EQ(read_n(c.get(), 10).size(), 10u);
}


// Connections at once, across the relay threads, short and long (the long
// ones spliced), each half-closed by its client: every client gets its own
// bytes back, and every count returns to zero.
TEST_F(BalancerTest, ManyConnectionsAtOnceEachGetTheirOwnAnswer) {
  LocalServer upper([](int fd) {
    auto got = read_all(fd);
    for (auto& c : got) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    kyv_test::write_all(fd, got);
  });
  auto port = route({loop(upper.port())});
  const std::size_t sizes[] = {1, 700, 40 * 1024, 2 * 1024 * 1024};
  constexpr int kClients = 24;
  std::vector<std::string> answers(kClients), sent(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    sent[i] = std::string(sizes[i % std::size(sizes)], static_cast<char>('a' + i % 26));
    clients.emplace_back([&, i] {
      auto c = dial(port);
      if (!c) return;
      std::thread writer([&] {
        kyv_test::write_all(c.get(), sent[i]);
        ::shutdown(c.get(), SHUT_WR);
      });
      answers[i] = read_all(c.get());
      writer.join();
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    std::string want = sent[i];
    for (auto& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(answers[i].size(), want.size());
    EXPECT_TRUE(answers[i] == want);
  }
  EXPECT_EQ(route_of(b.routes(), "r").accepted, static_cast<std::uint64_t>(kClients));
  EXPECT_TRUE(kyv_test::eventually([&] { return open_to(b, "r", upper.port()) == 0; }));
}

// The relay threads belong to the balancer: dropping it ends them and
// closes the connections they still relay.
TEST(BalancerLifetime, DroppingTheBalancerClosesWhatItRelays) {
  auto a = naming("A");
  UniqueFd held;
  {
    Balancer gone;
    auto port = gone.set_route("r", loop(0), {loop(a->port())}).port;
    held = dial(port);
    ASSERT_EQ(read_n(held.get(), 1), "A");
  }
  EXPECT_EQ(read_all(held.get()), "");
}

}  // namespace
}  // namespace kyv_core::balance
