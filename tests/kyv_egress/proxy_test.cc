// Admission, splicing and refusals of one proxy on the loopback, with a
// plain upstream behind pins.
#include "kyv_egress/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "harness.h"
#include "kyv_egress/sniff.h"
#include "kyv_core/clock.h"
#include "kyv_core/ingress/caddy.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/poll.h"
#include "support/running_caddy.h"

namespace {

using kyv_core::egress::policy::Entry;
using kyv_core::egress::policy::Policy;
using kyv_core::fd::UniqueFd;
namespace net = kyv_core::net;
namespace proxy = kyv_egress::proxy;

sockaddr_storage v4(const char* text) {
  sockaddr_storage ss{};
  auto& sa = reinterpret_cast<sockaddr_in&>(ss);
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, text, &sa.sin_addr);
  return ss;
}

std::shared_ptr<kyv_egress::Env> plain_env(std::shared_ptr<kyv_egress::upstream::Settings> settings,
                                           std::shared_ptr<egress_test::Log> log,
                                           kyv_core::clock::Clock* clock = &kyv_core::clock::system()) {
  auto env = std::make_shared<kyv_egress::Env>();
  env->settings = std::move(settings);
  env->log = [log](const std::string& line) { log->add(line); };
  env->clock = clock;
  return env;
}

TEST(ProxyPeers, OnlyTheBridgeSubnetButNotTheBridge) {
  auto log = std::make_shared<egress_test::Log>();
  kyv_egress::Shared shared(plain_env(std::make_shared<kyv_egress::upstream::Settings>(), log), "p", "i", Policy{},
                            0x0a010201, 24);
  struct Row {
    sockaddr_storage peer;
    bool want;
    const char* what;
  };
  sockaddr_storage six{};
  auto& s6 = reinterpret_cast<sockaddr_in6&>(six);
  s6.sin6_family = AF_INET6;
  s6.sin6_addr = in6addr_loopback;
  std::vector<Row> rows = {
      {v4("10.1.2.5"), true, "a guest on the bridge"},
      {v4("10.1.2.254"), true, "another guest"},
      {v4("10.1.2.1"), false, "the bridge address"},
      {v4("10.1.3.5"), false, "another bridge"},
      {v4("127.0.0.1"), false, "loopback"},
      {v4("192.168.1.9"), false, "elsewhere"},
      {six, false, "IPv6 loopback"},
  };
  for (const auto& r : rows) EXPECT_EQ(proxy::peer_allowed(shared, r.peer), r.want) << r.what;
}

TEST(ProxyDeny, OncePerThirtySecondsAndTheMapIsBounded) {
  kyv_core::clock::FakeClock clock;
  auto log = std::make_shared<egress_test::Log>();
  kyv_egress::Shared shared(plain_env(std::make_shared<kyv_egress::upstream::Settings>(), log, &clock), "acme",
                            "box", Policy{}, 0x0a010201, 24);
  const std::string line = "egress acme/box: denied a.test:443: not on the egress list";
  shared.deny("a.test", 443, "not on the egress list");
  shared.deny("a.test", 443, "not on the egress list");
  EXPECT_EQ(log->count(line), 1);
  shared.deny("a.test", 443, "too many connections");
  EXPECT_EQ(log->count("denied a.test:443: too many connections"), 1);
  clock.advance(std::chrono::seconds(29));
  shared.deny("a.test", 443, "not on the egress list");
  EXPECT_EQ(log->count(line), 1);
  clock.advance(std::chrono::seconds(1));
  shared.deny("a.test", 443, "not on the egress list");
  EXPECT_EQ(log->count(line), 2);
  // 513 keys in the map: the next report empties it first.
  for (int i = 0; shared.denied.size() < kyv_egress::kDeniedMax; ++i) shared.deny(fmt::format("h{}.test", i), 1, "x");
  shared.deny("new.test", 1, "x");
  shared.deny("a.test", 443, "not on the egress list");
  EXPECT_EQ(log->count(line), 3);
}

TEST(ProxyDeny, GuestTextCannotForgeLogLines) {
  struct Row {
    std::string host;
    std::string want;
  };
  std::vector<Row> rows = {
      {"api.example.com", "api.example.com"},
      {"[2001:db8::1]", "[2001:db8::1]"},
      {"-", "-"},
      {"a.test\nkyv serve: egress x/y: fake", "\"a.test\\nkyv serve: egress x/y: fake\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"", "\"\""},
  };
  for (const auto& r : rows) EXPECT_EQ(kyv_egress::log_host(r.host), r.want) << r.host;
}

// An upstream that answers every connection with one line and what it read
// first, then closes.
struct PlainUpstream {
  kyv_test::LocalServer server{[](int fd) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    std::string got = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
    kyv_test::write_all(fd, "upstream saw: " + got.substr(0, got.find('\n')));
  }};
};

UniqueFd dial(std::uint16_t port, const char* from = nullptr) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (from) {
    sockaddr_storage src = v4(from);
    ::bind(s.get(), reinterpret_cast<sockaddr*>(&src), sizeof(sockaddr_in));
  }
  sockaddr_storage to = v4("127.0.0.1");
  reinterpret_cast<sockaddr_in&>(to).sin_port = htons(port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in)) != 0) return UniqueFd();
  kyv_egress::set_timeout(s.get(), std::chrono::seconds(20));
  return s;
}

std::string talk(std::uint16_t port, const std::string& bytes, const char* from = nullptr) {
  UniqueFd s = dial(port, from);
  if (!s) return "<no connection>";
  kyv_test::write_all(s.get(), bytes);
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

class Admission : public ::testing::Test {
 protected:
  void SetUp() override {
    p80 = static_cast<std::uint16_t>(kyv_test::free_port());
    p8443 = static_cast<std::uint16_t>(kyv_test::free_port());
    praw = static_cast<std::uint16_t>(kyv_test::free_port());
    auto settings = std::make_shared<kyv_egress::upstream::Settings>();
    auto up = net::SocketAddr{*net::parse_ip("127.0.0.1"), up_.server.port()};
    for (const char* name : {"plain.test", "a.wild.test", "b.a.wild.test", "raw.test", "other.test"}) settings->pin(name, up);
    Policy policy;
    policy.entries = {Entry{false, "plain.test", p80}, Entry{true, "wild.test", p80}, Entry{false, "other.test", p8443},
                      Entry{false, "raw.test", praw}};
    proxy::ProxyConfig cfg{"acme", "box", "kyvbrxtest", policy, 0x7f000001, 8, false};
    proxy_ = std::make_unique<proxy::Proxy>(plain_env(settings, log_), cfg);
    proxy_->set_policy(policy, nullptr);
    auto messages = proxy_->sync_ports();
    ASSERT_TRUE(messages.empty()) << messages.front();
  }
  std::string http(std::uint16_t port, const std::string& host) {
    return talk(port, fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n\r\n", host));
  }
  PlainUpstream up_;
  std::shared_ptr<egress_test::Log> log_ = std::make_shared<egress_test::Log>();
  std::unique_ptr<proxy::Proxy> proxy_;
  std::uint16_t p80 = 0, p8443 = 0, praw = 0;
};

TEST_F(Admission, HostsAndPorts) {
  struct Row {
    std::uint16_t* port;
    std::string host;
    bool admitted;
  };
  std::vector<Row> rows = {
      {&p80, "plain.test", true},
      {&p80, "Plain.TEST:8443", true},  // the dialled port counts, not the Host's
      {&p80, "a.wild.test", true},
      {&p80, "b.a.wild.test", true},
      {&p80, "wild.test", false},
      {&p80, "badwild.test", false},
      {&p80, "other.test", false},  // allowed on another port only
      {&p8443, "plain.test", false},
      {&p8443, "other.test", true},
  };
  for (const auto& r : rows) {
    std::string got = http(*r.port, r.host);
    if (r.admitted) {
      EXPECT_EQ(got, "upstream saw: GET / HTTP/1.1\r") << r.host;
    } else {
      EXPECT_EQ(got, "") << r.host;
      std::string host = kyv_egress::sniff::host_only(r.host);
      EXPECT_TRUE(log_->wait_for(fmt::format("egress acme/box: denied {}:{}: not on the egress list", host, *r.port)))
          << r.host;
    }
  }
}

TEST_F(Admission, AStreamWithoutANameGoesToTheOneExactEntry) {
  EXPECT_EQ(talk(praw, "SSH-2.0-hello\r\n"), "upstream saw: SSH-2.0-hello\r");
  EXPECT_EQ(talk(p80, "\x01\x02 binary\n"), "");
  EXPECT_TRUE(log_->wait_for(fmt::format("denied -:{}: no host name to go by: not TLS, not HTTP", p80)));
  EXPECT_EQ(talk(p80, "GET / HTTP/1.1\r\n\r\n"), "");
  EXPECT_TRUE(log_->wait_for(fmt::format("denied -:{}: the connection names no host (no SNI or Host)", p80)));
}

TEST_F(Admission, PortsFollowThePolicy) {
  auto policy = *proxy_->shared()->policy();
  auto without = policy;
  std::erase_if(without.entries, [&](const Entry& e) { return e.port == p8443; });
  proxy_->set_policy(without, nullptr);
  EXPECT_TRUE(proxy_->sync_ports().empty());
  auto ports = proxy_->listening();
  EXPECT_EQ(std::count(ports.begin(), ports.end(), p8443), 0);
  EXPECT_EQ(http(p80, "plain.test"), "upstream saw: GET / HTTP/1.1\r");
  EXPECT_EQ(talk(p8443, "x"), "<no connection>");
  proxy_->set_policy(policy, nullptr);
  EXPECT_TRUE(proxy_->sync_ports().empty());
  EXPECT_EQ(http(p8443, "other.test"), "upstream saw: GET / HTTP/1.1\r");
}

TEST_F(Admission, TheConnectionAfter256IsRefused) {
  std::vector<UniqueFd> held;
  for (int i = 0; i < 256; ++i) {
    held.push_back(dial(p80));
    kyv_test::write_all(held.back().get(), "GET /");
  }
  // Each of those sits in sniffing for up to 5 s, a partial line being
  // undecided; the next finds every slot taken.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (proxy_->shared()->in_flight.load() < 256 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(proxy_->shared()->in_flight.load(), 256u);
  EXPECT_EQ(http(p80, "plain.test"), "");
  EXPECT_TRUE(log_->wait_for(fmt::format("denied -:{}: too many connections", p80)));
  held.clear();
  while (proxy_->shared()->in_flight.load() > 0) std::this_thread::yield();
  EXPECT_EQ(http(p80, "plain.test"), "upstream saw: GET / HTTP/1.1\r");
}

TEST_F(Admission, AnUnreachableUpstreamIsLoggedAndClosed) {
  auto settings = std::make_shared<kyv_egress::upstream::Settings>();
  std::uint16_t dead = static_cast<std::uint16_t>(kyv_test::free_port());
  settings->pin("plain.test", net::SocketAddr{*net::parse_ip("127.0.0.1"), dead});
  auto log = std::make_shared<egress_test::Log>();
  std::uint16_t port = static_cast<std::uint16_t>(kyv_test::free_port());
  Policy policy;
  policy.entries = {Entry{false, "plain.test", port}};
  proxy::Proxy p(plain_env(settings, log), proxy::ProxyConfig{"acme", "box", "n", policy, 0x7f000001, 8, false});
  ASSERT_TRUE(p.sync_ports().empty());
  EXPECT_EQ(talk(port, "GET / HTTP/1.1\r\nHost: plain.test\r\n\r\n"), "");
  EXPECT_TRUE(log->wait_for(fmt::format("denied plain.test:{}: cannot connect to plain.test:{}: 127.0.0.1:{}: ", port,
                                        port, dead)));
}

TEST(ProxyHostPeers, RefusedFromTheBridgeAndFromOutsideTheSubnet) {
  PlainUpstream up;
  auto settings = std::make_shared<kyv_egress::upstream::Settings>();
  settings->pin("plain.test", net::SocketAddr{*net::parse_ip("127.0.0.1"), up.server.port()});
  auto log = std::make_shared<egress_test::Log>();
  std::uint16_t port = static_cast<std::uint16_t>(kyv_test::free_port());
  Policy policy;
  policy.entries = {Entry{false, "plain.test", port}};
  // The bridge is 127.0.0.1/24 here: 127.0.0.7 is a guest on it.
  proxy::Proxy p(plain_env(settings, log), proxy::ProxyConfig{"acme", "box", "n", policy, 0x7f000001, 24, true});
  ASSERT_TRUE(p.sync_ports().empty());
  std::string req = "GET / HTTP/1.1\r\nHost: plain.test\r\n\r\n";
  EXPECT_EQ(talk(port, req, "127.0.0.7"), "upstream saw: GET / HTTP/1.1\r");
  EXPECT_EQ(talk(port, req, "127.0.0.1"), "");
  EXPECT_TRUE(log->wait_for(fmt::format("denied 127.0.0.1:{}: not from the sandbox", port)));
  EXPECT_EQ(talk(port, req, "127.0.1.7"), "");
  EXPECT_TRUE(log->wait_for(fmt::format("denied 127.0.1.7:{}: not from the sandbox", port)));
}

// A proxy on a fresh port that admits raw.test there (a stream without a
// name goes to it), in front of `up`.
struct RawProxy {
  explicit RawProxy(std::uint16_t up) {
    auto settings = std::make_shared<kyv_egress::upstream::Settings>();
    settings->pin("raw.test", net::SocketAddr{*net::parse_ip("127.0.0.1"), up});
    Policy policy;
    policy.entries = {Entry{false, "raw.test", port}};
    proxy = std::make_unique<proxy::Proxy>(plain_env(settings, log),
                                           proxy::ProxyConfig{"acme", "box", "n", policy, 0x7f000001, 8, false});
    EXPECT_TRUE(proxy->sync_ports().empty());
  }
  std::uint16_t port = static_cast<std::uint16_t>(kyv_test::free_port());
  std::shared_ptr<egress_test::Log> log = std::make_shared<egress_test::Log>();
  std::unique_ptr<proxy::Proxy> proxy;
};

TEST(ProxyRelay, TheGuestsEndReachesTheUpstreamAndTheAnswerComesBack) {
  // Reads to the end of stream, then answers with the count and the bytes.
  kyv_test::LocalServer up([](int fd) {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    kyv_test::write_all(fd, fmt::format("{}:", got.size()) + got);
  });
  RawProxy p(up.port());
  std::string sent = "SSH-2.0-bulk\r\n";
  for (int i = 0; sent.size() < (3u << 20); ++i) sent += fmt::format("line {} of the guest's upload\n", i);
  UniqueFd s = dial(p.port);
  ASSERT_TRUE(s);
  std::thread writer([&] {
    kyv_test::write_all(s.get(), sent);
    ::shutdown(s.get(), SHUT_WR);
  });
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::recv(s.get(), buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  writer.join();
  EXPECT_TRUE(got == fmt::format("{}:", sent.size()) + sent) << got.size() << " bytes came back";
}

TEST(ProxyRelay, AStoppedProxyEndsTheConnectionsItRelays) {
  kyv_test::LocalServer up([](int fd) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      kyv_test::write_all(fd, std::string_view(buf, static_cast<std::size_t>(n)));
    }
  });
  RawProxy p(up.port());
  UniqueFd s = dial(p.port);
  ASSERT_TRUE(s);
  const std::string hello = "SSH-2.0-held\r\n";
  kyv_test::write_all(s.get(), hello);
  std::string echo(hello.size(), '\0');
  ASSERT_EQ(::recv(s.get(), echo.data(), echo.size(), MSG_WAITALL), static_cast<ssize_t>(hello.size()));
  EXPECT_EQ(echo, hello);
  EXPECT_EQ(p.proxy->relay().pairs(), 1u);
  p.proxy->stop();
  char c;
  EXPECT_EQ(::recv(s.get(), &c, 1, 0), 0) << "the relayed connection outlives its proxy";
  EXPECT_EQ(p.proxy->relay().pairs(), 0u);
  p.proxy.reset();
}

TEST(ProxyListen, MessagesForPortsThatCannotBeOpened) {
  auto log = std::make_shared<egress_test::Log>();
  kyv_test::LocalServer busy([](int) {});
  Policy policy;
  policy.entries = {Entry{false, "plain.test", busy.port()}};
  proxy::Proxy p(plain_env(std::make_shared<kyv_egress::upstream::Settings>(), log),
                 proxy::ProxyConfig{"acme", "box", "n", policy, 0x7f000001, 8, false});
  auto messages = p.sync_ports();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with(fmt::format("cannot listen on 127.0.0.1:{}: ", busy.port()))) << messages[0];
  EXPECT_EQ(messages[0].find("ip_unprivileged_port_start"), std::string::npos);
}

// What a connection to ADDRESS:PORT gives for the bytes sent: "" when it
// is refused or closed at once.
std::string talk_at(const char* address, std::uint16_t port, const std::string& bytes) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage to = v4(address);
  reinterpret_cast<sockaddr_in&>(to).sin_port = htons(port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in)) != 0) return "";
  kyv_egress::set_timeout(s.get(), std::chrono::seconds(20));
  kyv_test::write_all(s.get(), bytes);
  ::shutdown(s.get(), SHUT_WR);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(s.get(), buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The ingress on *:PORT and a proxy on one address of the same port, in
// either order: a connection to the proxy's address reaches the proxy, and
// any other address of the host the ingress.
TEST(ProxyListen, BesideAnIngressOnEveryAddressOfItsPort) {
  if (std::system("command -v caddy >/dev/null 2>&1") != 0) GTEST_SKIP() << "caddy is not installed";
  PlainUpstream up;
  auto settings = std::make_shared<kyv_egress::upstream::Settings>();
  settings->pin("plain.test", net::SocketAddr{*net::parse_ip("127.0.0.1"), up.server.port()});
  const std::string ask = "GET / HTTP/1.1\r\nHost: plain.test\r\nConnection: close\r\n\r\n";
  for (const bool ingress_first : {true, false}) {
    SCOPED_TRACE(ingress_first ? "the ingress first" : "the proxy first");
    kyv_test::TempDir tmp;
    const auto port = static_cast<std::uint16_t>(kyv_test::free_port());
    Policy policy;
    policy.entries = {Entry{false, "plain.test", port}};
    auto log = std::make_shared<egress_test::Log>();
    std::optional<kyv_test::RunningCaddy> ingress;
    std::optional<proxy::Proxy> p;
    auto start_ingress = [&] {
      // The ingress's own document, as the daemon renders it.
      kyv_core::ingress::caddy::Params params;
      params.admin_socket = tmp.path() / "admin.sock";
      params.storage = tmp.path() / "storage";
      params.http = net::SocketAddr{*net::parse_ip("0.0.0.0"), port};
      ingress.emplace(tmp, kyv_core::ingress::caddy::render(params, {}, {}));
      ASSERT_TRUE(ingress->started());
      // The ingress answers on an address of the host the proxy is not on.
      ASSERT_TRUE(kyv_test::eventually([&] { return talk_at("127.0.0.2", port, ask).starts_with("HTTP/1.1 "); },
                                       std::chrono::seconds(60)));
    };
    auto start_proxy = [&] {
      p.emplace(plain_env(settings, log), proxy::ProxyConfig{"acme", "box", "n", policy, 0x7f000001, 8, false});
      const auto messages = p->sync_ports();
      ASSERT_TRUE(messages.empty()) << messages.front();
    };
    if (ingress_first) {
      ASSERT_NO_FATAL_FAILURE(start_ingress());
      ASSERT_NO_FATAL_FAILURE(start_proxy());
    } else {
      ASSERT_NO_FATAL_FAILURE(start_proxy());
      ASSERT_NO_FATAL_FAILURE(start_ingress());
    }
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(talk_at("127.0.0.1", port, ask), "upstream saw: GET / HTTP/1.1\r") << "connection " << i;
      EXPECT_TRUE(talk_at("127.0.0.2", port, ask).starts_with("HTTP/1.1 ")) << "connection " << i;
    }
    p->stop();
  }
}

}  // namespace
