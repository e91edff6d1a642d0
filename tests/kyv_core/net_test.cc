/*
 * Checks the outgoing connection path stage by stage: URL parsing, the address guard, name
 * resolution, the TCP connection, TLS, and lastly the HMAC helper. Tables of cases cover the
 * parsers and the guard, while the later stages talk to servers on loopback. A Dialer carries a
 * replaceable resolver and connector, which lets a test choose what a name resolves to and where a
 * connection really lands. Loopback counts as a private target, so tests that need a working
 * connection pass true for the private-targets argument. Expected errors are compared with their
 * retryable flag where that matters.
 */
#include "kyv_core/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "kyv_core/process.h"
#include "support/local_server.h"
#include "support/test_tls.h"

namespace net = kyv_core::net;

namespace {

// Throws on a bad literal, so a typing mistake in a table stops the test instead of being checked
// as some other address.
net::IpAddr ip(const char* text) {
  auto a = net::parse_ip(text);
  if (!a) throw std::runtime_error(std::string("bad test address ") + text);
  return *a;
}

// ---------------------------------------------------------------------------
// URLs

TEST(ParseUrl, Accepted) {
  struct Case {
    const char* url;
    net::Target want;
  };
  // The wanted fields are host, port, path with query, and whether TLS is used. The scheme and
  // host come back in lower case, a missing port becomes 443 or 80, a missing path becomes "/"
  // even before a query, and the fragment is dropped. Brackets around an IPv6 host are removed,
  // and a leading plus sign in the port is accepted.
  const Case cases[] = {
      {"HTTPS://Example.COM", {"example.com", 443, "/", true}},
      {"  http://example.com/a/b  ", {"example.com", 80, "/a/b", false}},
      {"https://example.com?x=1&y=2#frag", {"example.com", 443, "/?x=1&y=2", true}},
      {"https://example.com/p?q#f", {"example.com", 443, "/p?q", true}},
      {"https://example.com#only", {"example.com", 443, "/", true}},
      {"http://hook.example:+8080/x", {"hook.example", 8080, "/x", false}},
      {"https://[2001:DB8::1]:8443/v", {"2001:db8::1", 8443, "/v", true}},
      {"https://[::1]", {"::1", 443, "/", true}},
      {"http://my_host-1.example:65535", {"my_host-1.example", 65535, "/", false}},
  };
  for (const auto& c : cases) {
    auto t = net::parse_url(c.url);
    ASSERT_TRUE(t.has_value()) << c.url << ": " << t.error();
    EXPECT_EQ(*t, c.want) << c.url;
  }
}

TEST(ParseUrl, Refused) {
  struct Case {
    const char* url;
    const char* message;
  };
  const Case cases[] = {
      {"ftp://example.com", "the URL must start with http:// or https://"},
      {"example.com", "the URL must start with http:// or https://"},
      {"https://exa mple.com", "the URL holds whitespace or control characters"},
      {"https://example.com/a\tb", "the URL holds whitespace or control characters"},
      {"https://example.com/\xc2\xa0", "the URL holds whitespace or control characters"},
      {"https://user:pw@example.com/", "credentials in the URL are not supported"},
      {"https://[::1/", "an unclosed [ in the URL's host"},
      {"https://[::g]/", "a bad IPv6 address in the URL"},
      {"https://[::1]x/", "junk after the URL's IPv6 host"},
      {"https://[::1]8080/", "junk after the URL's IPv6 host"},
      {"https:///path", "the URL has no host"},
      {"https://:443/", "the URL has no host"},
      {"https://ex!ample.com/", "\"ex!ample.com\" is not a host name"},
      {"https://Ex%41.com/", "\"ex%41.com\" is not a host name"},
      {"https://example.com:0/", "a bad port in the URL for example.com"},
      {"https://example.com:/", "a bad port in the URL for example.com"},
      {"https://example.com:+/", "a bad port in the URL for example.com"},
      {"https://example.com:65536/", "a bad port in the URL for example.com"},
      {"https://example.com:-1/", "a bad port in the URL for example.com"},
      {"https://[::1]:/", "a bad port in the URL for ::1"},
  };
  for (const auto& c : cases) {
    auto t = net::parse_url(c.url);
    ASSERT_FALSE(t.has_value()) << c.url;
    EXPECT_EQ(t.error(), c.message) << c.url;
  }
}

TEST(ParseInetAton, Forms) {
  struct Case {
    const char* text;
    std::optional<const char*> want;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"0X7F.0.0.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0x7f000001", "127.0.0.1"},
      {"10.1.65535", "10.1.255.255"},
      {"0", "0.0.0.0"},
      {"4294967295", "255.255.255.255"},
      {"4294967296", std::nullopt},
      {"10.1.65536", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"0x.1", std::nullopt},
      {"08", std::nullopt},
      {"0xg", std::nullopt},
      {"example.com", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = net::parse_inet_aton(c.text);
    // No wanted text means the input must be refused.
    if (!c.want) {
      EXPECT_FALSE(a.has_value()) << c.text;
    } else {
      ASSERT_TRUE(a.has_value()) << c.text;
      EXPECT_EQ(a->to_string(), *c.want) << c.text;
    }
  }
}

// ---------------------------------------------------------------------------
// The guard

constexpr const char* kOff = "; private targets are off (a platform admin can allow them)";

TEST(CheckIp, Table) {
  struct Case {
    const char* addr;
    const char* label;  // nullptr: allowed
    // True when the address stays refused even with private targets allowed. Such messages carry
    // no hint about the setting, since changing it would not help.
    bool always;
  };
  const Case cases[] = {
      // IPv4
      {"0.1.2.3", "in 0.0.0.0/8 (this network)", true},
      {"0.0.0.0", "in 0.0.0.0/8 (this network)", true},
      {"255.255.255.255", "the broadcast address", true},
      {"224.0.0.1", "multicast", true},
      {"239.255.255.255", "multicast", true},
      {"10.0.0.1", "private (10.0.0.0/8)", false},
      {"127.0.0.1", "loopback", false},
      {"127.255.0.9", "loopback", false},
      {"172.16.0.1", "private (172.16.0.0/12)", false},
      {"172.31.255.255", "private (172.16.0.0/12)", false},
      {"172.32.0.1", nullptr, false},
      {"192.168.1.1", "private (192.168.0.0/16)", false},
      {"100.64.0.1", "shared address space (100.64.0.0/10)", false},
      {"100.127.255.255", "shared address space (100.64.0.0/10)", false},
      {"100.128.0.1", nullptr, false},
      {"169.254.169.254", "link-local", false},
      {"192.0.0.8", "IETF protocol space", false},
      {"192.0.2.1", "documentation space", false},
      {"198.51.100.7", "documentation space", false},
      {"203.0.113.9", "documentation space", false},
      {"198.18.0.1", "benchmarking space", false},
      {"198.19.255.255", "benchmarking space", false},
      {"198.20.0.1", nullptr, false},
      {"240.0.0.1", "reserved (240.0.0.0/4)", false},
      {"255.255.255.254", "reserved (240.0.0.0/4)", false},
      {"8.8.8.8", nullptr, false},
      {"1.1.1.1", nullptr, false},
      // IPv6
      {"::", "unspecified", true},
      {"::1", "loopback", false},
      {"ff02::1", "multicast", true},
      {"::ffff:127.0.0.1", "loopback", false},
      {"::ffff:10.1.2.3", "private (10.0.0.0/8)", false},
      {"::ffff:224.0.0.1", "multicast", true},
      {"::ffff:8.8.8.8", nullptr, false},
      {"::10.0.0.1", "private (10.0.0.0/8)", false},
      {"::0.0.0.2", "in 0.0.0.0/8 (this network)", true},
      {"64:ff9b::7f00:1", "loopback", false},
      {"64:ff9b::808:808", nullptr, false},
      {"64:ff9b:1::1", "local-use NAT64", false},
      {"2001::1", "Teredo", false},
      {"2001:db8::1", "documentation space", false},
      {"2002:0a00:0001::1", "private (10.0.0.0/8)", false},
      {"2002:e000:0001::1", "multicast", true},
      {"2002:0808:0808::1", nullptr, false},
      {"fc00::1", "unique local (fc00::/7)", false},
      {"fd12:3456::1", "unique local (fc00::/7)", false},
      {"fe80::1", "link-local", false},
      {"febf::1", "link-local", false},
      {"fec0::1", "site-local", false},
      {"100::1", "discard space", false},
      {"100:0:0:1::1", nullptr, false},
      {"2606:4700::1111", nullptr, false},
  };
  for (const auto& c : cases) {
    net::IpAddr a = ip(c.addr);
    // Messages use the guard's own spelling of the address, which may differ from the table's, as
    // with 2002:0a00:0001::1 and its leading zeros.
    std::string shown = net::to_string(a);
    auto off = net::check_ip(a, false);
    auto on = net::check_ip(a, true);
    if (!c.label) {
      EXPECT_FALSE(off.has_value()) << c.addr << ": " << off.value_or("");
      EXPECT_FALSE(on.has_value()) << c.addr;
    } else if (c.always) {
      std::string want = shown + " is " + c.label;
      // An address that is let through has no message, so "allowed" takes its place and a failed
      // comparison prints something readable.
      EXPECT_EQ(off.value_or("allowed"), want) << c.addr;
      EXPECT_EQ(on.value_or("allowed"), want) << c.addr;
    } else {
      EXPECT_EQ(off.value_or("allowed"), shown + " is " + c.label + kOff) << c.addr;
      EXPECT_FALSE(on.has_value()) << c.addr;
    }
  }
}

TEST(CheckIp, MessageNamesTheAddress) {
  EXPECT_EQ(net::check_ip(ip("224.0.0.1"), true), "224.0.0.1 is multicast");
  EXPECT_EQ(net::check_ip(ip("::ffff:127.0.0.1"), false),
            std::string("::ffff:127.0.0.1 is loopback") + kOff);
}

// ---------------------------------------------------------------------------
// Resolution

// A resolver that answers from a table and records what it was asked.
struct FakeResolver {
  std::map<std::string, std::vector<const char*>> names;
  std::vector<std::string> asked;

  net::Resolver fn() {
    // The returned function keeps a pointer to this object, so the FakeResolver must outlive any
    // Dialer holding it. Names are recorded before the lookup, so failed lookups are in the list
    // too.
    return [this](const std::string& host,
                  std::uint16_t) -> std::expected<std::vector<net::IpAddr>, std::string> {
      asked.push_back(host);
      auto it = names.find(host);
      if (it == names.end()) return std::unexpected(std::string("Name or service not known"));
      std::vector<net::IpAddr> out;
      for (const char* a : it->second) out.push_back(ip(a));
      return out;
    };
  }
};

TEST(Resolve, NumericHostsAreCheckedWithoutTheResolver) {
  FakeResolver r;
  net::Dialer d{.resolver = r.fn()};
  // The same loopback address in five spellings. The system's own lookup may accept the short,
  // octal and hexadecimal ones, so they have to be recognized as numbers and checked rather than
  // passed on as names.
  for (const char* host : {"2130706433", "0x7f.1", "127.1", "0177.0.0.1", "::ffff:127.0.0.1"}) {
    auto got = net::resolve(host, 80, false, d);
    ASSERT_FALSE(got.has_value()) << host;
    EXPECT_FALSE(got.error().retryable);
    EXPECT_TRUE(got.error().message.starts_with(std::string("refusing ") + host + ": "))
        << got.error().message;
    EXPECT_NE(got.error().message.find("is loopback; private targets are off"), std::string::npos)
        << got.error().message;
    auto allowed = net::resolve(host, 80, true, d);
    ASSERT_TRUE(allowed.has_value()) << host;
    ASSERT_EQ(allowed->size(), 1u);
    EXPECT_EQ((*allowed)[0].port, 80);
  }
  // Refused although private targets are allowed here, and not retryable, because the same address
  // would be refused again.
  for (const char* host : {"224.0.0.1", "0.1.2.3", "255.255.255.255"}) {
    auto got = net::resolve(host, 80, true, d);
    ASSERT_FALSE(got.has_value()) << host;
    EXPECT_FALSE(got.error().retryable);
  }
  // Checked after both loops, so it covers the refused and the allowed hosts alike.
  EXPECT_TRUE(r.asked.empty());
}

TEST(Resolve, NamesThroughTheResolver) {
  FakeResolver r;
  r.names["mixed.example"] = {"8.8.8.8", "10.0.0.1"};
  r.names["public.example"] = {"8.8.8.8", "2606:4700::1111"};
  r.names["empty.example"] = {};
  net::Dialer d{.resolver = r.fn()};

  auto mixed = net::resolve("mixed.example", 443, false, d);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error(),
            (net::SendError{std::string("refusing mixed.example: 10.0.0.1 is private (10.0.0.0/8)") +
                                kOff,
                            false}));
  EXPECT_TRUE(net::resolve("mixed.example", 443, true, d).has_value());

  auto pub = net::resolve("public.example", 443, false, d);
  ASSERT_TRUE(pub.has_value());
  // Both address families are returned in the resolver's order, each with the requested port.
  EXPECT_EQ(*pub, (std::vector<net::SocketAddr>{{ip("8.8.8.8"), 443},
                                                {ip("2606:4700::1111"), 443}}));

  // Lookup failures are retryable because a later lookup may succeed. A refusal by the guard, as
  // for the mixed name above, is not.
  EXPECT_EQ(net::resolve("missing.example", 1, false, d).error(),
            (net::SendError{"cannot resolve missing.example: Name or service not known", true}));
  EXPECT_EQ(net::resolve("empty.example", 1, false, d).error(),
            (net::SendError{"empty.example has no addresses", true}));
}

// ---------------------------------------------------------------------------
// Connection

std::string http_answer(std::string_view body) {
  // The length is computed from the body, so the two cannot disagree: "hello" gives
  // Content-Length: 5.
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

TEST(Connect, LoopbackOnlyWhenPrivateTargetsAreAllowed) {
  kyv_test::LocalServer server([](int fd) { kyv_test::wait_for_close(fd); });
  auto refused = net::connect("127.0.0.1", server.port(), false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            (net::SendError{std::string("refusing 127.0.0.1: 127.0.0.1 is loopback") + kOff,
                            false}));
  // No connection arrived, so the refusal came before dialling and not from a check made
  // afterwards.
  EXPECT_EQ(server.accepted(), 0);

  auto ok = net::connect("127.0.0.1", server.port(), true);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  timeval tv{};
  socklen_t len = sizeof tv;
  // Reads the timeout back from the socket itself. Without a receive timeout, a peer that accepts
  // and then stays silent could block a read forever.
  ASSERT_EQ(getsockopt(ok->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 10);
}

TEST(Connect, ThePeerIsCheckedAgain) {
  // The name resolves to a public address, but the connection lands on
  // loopback (as a rebinding or redirecting network would make it).
  kyv_test::LocalServer server([](int fd) { kyv_test::wait_for_close(fd); });
  FakeResolver r;
  r.names["public.example"] = {"8.8.8.8"};
  std::vector<net::SocketAddr> dialled;
  net::Dialer d{.resolver = r.fn(),
                .connector = [&](const net::SocketAddr& a, std::chrono::nanoseconds t) {
                  dialled.push_back(a);
                  // Ignores the address it was given and dials the local server, while `dialled`
                  // keeps what was asked for.
                  return net::system_connector()({ip("127.0.0.1"), server.port()}, t);
                }};
  auto got = net::connect("public.example", 443, false, d);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            (net::SendError{std::string("refusing public.example: 127.0.0.1 is loopback") + kOff,
                            false}));
  EXPECT_EQ(dialled, (std::vector<net::SocketAddr>{{ip("8.8.8.8"), 443}}));
  EXPECT_EQ(r.asked, std::vector<std::string>{"public.example"});
}

TEST(Connect, TriesEveryCheckedAddressAndReportsTheLastFailure) {
  kyv_test::LocalServer server([](int fd) { kyv_test::wait_for_close(fd); });
  FakeResolver r;
  r.names["two.example"] = {"127.0.0.2", "127.0.0.1"};
  // A port nobody listens on: take one from a socket bound and closed.
  std::uint16_t dead_port;
  {
    kyv_test::LocalServer gone([](int) {});
    // The number is copied out before the block ends, because the server and its port are gone
    // after that.
    dead_port = gone.port();
  }
  net::Dialer d{.resolver = r.fn(),
                .connector = [&](const net::SocketAddr& a, std::chrono::nanoseconds t) {
                  // Sends the first address to the dead port and the second to the live server, so
                  // success depends on going on after a refused connection. The port 1 passed to
                  // connect() below is replaced here.
                  auto port = a.ip == ip("127.0.0.2") ? dead_port : server.port();
                  return net::system_connector()({a.ip, port}, t);
                }};
  EXPECT_TRUE(net::connect("two.example", 1, true, d).has_value());

  auto failed = net::connect("127.0.0.1", dead_port, true);
  ASSERT_FALSE(failed.has_value());
  // Unlike a refusal by the guard, a failed connection may work later. The expected text contains
  // the Linux number for ECONNREFUSED, 111.
  EXPECT_TRUE(failed.error().retryable);
  EXPECT_EQ(failed.error().message, "cannot connect to 127.0.0.1:" + std::to_string(dead_port) +
                                        ": Connection refused (os error 111)");
}

// ---------------------------------------------------------------------------
// TLS

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kyv_core::process::init();
    // One certificate serves the whole suite. It carries both a DNS name and an IP address, so
    // either can be used as the host to verify. It is freed in TearDownTestSuite, after the last
    // test.
    cert_ = new kyv_test::TestCert(kyv_test::make_self_signed({"localhost"}, {"127.0.0.1"}));
  }
  static void TearDownTestSuite() { delete cert_; }

  // A server that answers one request with "hello" over TLS.
  static kyv_test::LocalServer::Handler hello_server() {
    return [](int fd) {
      kyv_test::serve_tls(fd, *cert_, [](SSL* ssl) {
        kyv_test::tls_read_request(ssl);
        kyv_test::tls_write_all(ssl, http_answer("hello"));
        // Sends the TLS close notice, which the client's read reports as 0 bytes. exchange() reads
        // until that point and does not look at Content-Length.
        SSL_shutdown(ssl);
      });
    };
  }

  // The first write also drives the handshake, so a certificate problem would come back from here
  // as an I/O error.
  static std::expected<std::string, kyv_core::error::IoError> exchange(net::Stream& s) {
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    auto w = s.write(req.data(), req.size());
    if (!w) return std::unexpected(w.error());
    std::string got;
    char buf[1024];
    while (true) {
      auto n = s.read(buf, sizeof buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return got;
      got.append(buf, *n);
    }
  }

  static net::TlsConfigPtr trusting_test_cert() {
    auto roots = net::RootStore::from_pem(cert_->cert_pem);
    EXPECT_TRUE(roots.has_value());
    return net::tls_with_roots(*roots);
  }

  static kyv_test::TestCert* cert_;
};

kyv_test::TestCert* TlsTest::cert_ = nullptr;

TEST_F(TlsTest, TrustedRootAndMatchingNameOrAddress) {
  kyv_test::LocalServer server(hello_server());
  auto cfg = trusting_test_cert();
  // The address must match the certificate's IP entry and "localhost" its DNS entry, two separate
  // comparisons during verification.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto tcp = net::connect(host, server.port(), true);
    ASSERT_TRUE(tcp.has_value()) << tcp.error().message;
    auto t = net::tls(cfg, host, std::move(*tcp));
    ASSERT_TRUE(t.has_value()) << t.error().message;
    auto got = exchange(*t);
    ASSERT_TRUE(got.has_value()) << host << ": " << got.error().text;
    EXPECT_TRUE(got->ends_with("\r\n\r\nhello")) << *got;
  }
}

TEST_F(TlsTest, VerificationFailures) {
  kyv_test::LocalServer server(hello_server());
  struct Case {
    const char* name;
    net::TlsConfigPtr cfg;
    const char* host;       // connected to 127.0.0.1 whatever the name
    const char* want_text;  // part of the handshake failure
  };
  // Has the same names as the server's certificate but is a different one, so trusting it must
  // fail on the chain of trust and not on the name.
  auto other = kyv_test::make_self_signed({"localhost"}, {"127.0.0.1"});
  const Case cases[] = {
      {"public roots do not trust a self-signed server", net::default_tls(), "127.0.0.1",
       "self-signed certificate"},
      {"another root", net::tls_with_roots(*net::RootStore::from_pem(other.cert_pem)),
       "127.0.0.1", "self-signed certificate"},
      {"a name the certificate does not carry", trusting_test_cert(), "other.localhost",
       "hostname mismatch"},
  };
  for (const auto& c : cases) {
    // Resolves any name to loopback, so "other.localhost" reaches the server and the failure is
    // left to the certificate check.
    net::Dialer d{.resolver = [](const std::string&, std::uint16_t) {
      return std::expected<std::vector<net::IpAddr>, std::string>(std::vector{ip("127.0.0.1")});
    }};
    auto tcp = net::connect(c.host, server.port(), true, d);
    ASSERT_TRUE(tcp.has_value()) << c.name;
    auto t = net::tls(c.cfg, c.host, std::move(*tcp));
    // tls() succeeds even for a peer that will be rejected, because the handshake has not run yet.
    // It happens in flush(), so a stream returned by tls() says nothing about the peer until a
    // flush, read or write has succeeded.
    ASSERT_TRUE(t.has_value()) << c.name;
    auto flushed = t->flush();
    ASSERT_FALSE(flushed.has_value()) << c.name;
    EXPECT_NE(flushed.error().text.find(c.want_text), std::string::npos)
        << c.name << ": " << flushed.error().text;
  }
}

TEST_F(TlsTest, HostMustBeAServerName) {
  kyv_test::LocalServer server([](int fd) { kyv_test::wait_for_close(fd); });
  auto tcp = net::connect("127.0.0.1", server.port(), true);
  ASSERT_TRUE(tcp.has_value());
  // An empty label between two dots makes the name invalid. tls() reports this itself, without a
  // handshake, and retrying could not help.
  auto t = net::tls(net::default_tls(), "bad..name", std::move(*tcp));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), (net::SendError{"bad..name is not a TLS server name", false}));
}

TEST(DefaultTls, IsBuiltOnceAndShared) {
  net::TlsConfigPtr seen[4];
  std::thread threads[4];
  // Each thread writes its own slot and the slots are read after the joins, so the test needs no
  // lock. Starting four together gives a racing first call the chance to build two configurations,
  // which the pointer comparison would reveal.
  for (int i = 0; i < 4; ++i) threads[i] = std::thread([&, i] { seen[i] = net::default_tls(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s.get(), seen[0].get());
  // The built-in public roots are loaded, not a directory looked up later.
  X509_STORE* store = SSL_CTX_get_cert_store(seen[0]->ctx());
  // Counts what is already in the store before any handshake. A directory lookup would add
  // certificates on demand and leave the count near zero here.
  EXPECT_GE(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 100);
}

TEST(RootStore, RejectsTextWithoutCertificates) {
  EXPECT_FALSE(net::RootStore::from_pem("not a certificate").has_value());
}

// ---------------------------------------------------------------------------
// HMAC

TEST(Hmac, Rfc4231Vectors) {
  struct Case {
    std::string key;
    std::string data;
    const char* want;
  };
  // The keys fall on both sides of SHA-256's 64-byte block: 20 and 4 bytes are padded, while 131
  // bytes are hashed down first.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::hmac_sha256_hex(c.key, c.data), c.want);
  // An empty key and empty data are valid input. The digest is 32 bytes, so its hexadecimal form
  // has 64 characters.
  EXPECT_EQ(net::hmac_sha256_hex("", "").size(), 64u);
}

}  // namespace
