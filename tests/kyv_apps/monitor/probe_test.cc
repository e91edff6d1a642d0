/*
 * Checks the HTTP probe over real sockets: nginx serves ordinary pages and redirects, scripted
 * servers give odd, cut off or stalled answers, and a TLS server presents self-signed
 * certificates. Most tests build a probe with make, change a few fields, and compare the answer or
 * the error text. Ports are chosen at run time, so URLs come from the server objects. The last
 * test calls the parsing helpers directly, without a connection.
 */
#include "kyv_apps/monitor/probe.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "kyv_core/net.h"
#include "kyv_core/process.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/poll.h"
#include "support/test_tls.h"

namespace {

namespace probe = kyv_apps::monitor::probe;
namespace net = kyv_core::net;

// nginx on a loopback port with the pages the checks read.
class Nginx {
 public:
  Nginx() : port_(kyv_test::free_port()) {
    std::string chain;
    // Builds redirects from /c1 to /c2 and so on up to /c7 to /c8. The chain is longer than the
    // six requests the probe makes, so the /c1 case meets the limit and not the end of the chain.
    // Doubled braces come out of fmt as single ones, here and in the configuration below.
    for (int i = 1; i <= 7; ++i) chain += fmt::format("    location = /c{} {{ return 302 /c{}; }}\n", i, i + 1);
    // The temporary stream closes at the end of this statement, so the whole configuration is on
    // disk before nginx starts. The temp paths point into the test's directory, so nginx needs no
    // write access to its default ones.
    std::ofstream(dir_.path() / "nginx.conf") << fmt::format(R"(
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{}}
http {{
  access_log off;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  server {{
    listen 127.0.0.1:{1};
    location = /ok {{ return 200 "all Systems fine"; }}
    location = /moved {{ return 301 /ok; }}
    location = /down {{ return 503 "down"; }}
    location = /a/b {{ return 302 next; }}
    location = /a/next {{ return 200 "next"; }}
{2}  }}
}}
)",
                                                             dir_.path().string(), port_, chain);
    // "daemon off;" keeps nginx in the foreground, so the pid returned here stays that of the
    // running master, which the destructor kills and waits for.
    auto child = kyv_core::process::spawn_piped(
        {"/usr/sbin/nginx", "-p", dir_.path().string(), "-c", (dir_.path() / "nginx.conf").string(), "-g",
         "daemon off;"});
    if (!child) throw std::runtime_error("cannot start nginx");
    pid_ = child->pid;
    // A started process may not listen yet, so this dials until a connection succeeds; each
    // attempt may take up to a second.
    bool up = kyv_test::eventually([&] {
      auto s = probe::dial({*net::parse_ip("127.0.0.1"), static_cast<std::uint16_t>(port_)},
                           std::chrono::steady_clock::now() + std::chrono::seconds(1));
      return s.has_value();
    });
    if (!up) throw std::runtime_error("nginx did not listen");
  }
  // The wait reaps the child, so no zombie is left. dir_ is destroyed after this body has run,
  // hence after the master has ended.
  ~Nginx() {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  kyv_test::TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

probe::HttpProbe make(const std::string& url) {
  probe::HttpProbe p;
  p.url = url;
  // The servers in these tests are on loopback, which the probe refuses unless this is set or the
  // address comes through via.
  p.allow_private = true;
  p.timeout = std::chrono::seconds(5);
  return p;
}

TEST(MonitorProbe, AgainstNginx) {
  Nginx nginx;
  // body is compared when it is not empty or the method is HEAD; url is the path the final answer
  // must have come from, after redirects and without query or fragment.
  struct Case {
    std::string path;
    bool follow;
    std::string method;
    std::uint16_t status;
    std::string body;
    std::optional<std::string> location;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"/ok", false, "GET", 200, "all Systems fine", std::nullopt, "/ok"},
      {"/ok?x=1#f", false, "GET", 200, "all Systems fine", std::nullopt, "/ok"},
      {"/ok", false, "HEAD", 200, "", std::nullopt, "/ok"},
      {"/down", false, "GET", 503, "down", std::nullopt, "/down"},
      {"/moved", false, "GET", 301, "", nginx.url("/ok"), "/moved"},
      {"/moved", true, "GET", 200, "all Systems fine", std::nullopt, "/ok"},
      // A relative location resolves against the directory of the path.
      {"/a/b", true, "GET", 200, "next", std::nullopt, "/a/next"},
      // Six requests; the sixth answer, itself a redirect, is returned.
      {"/c1", true, "GET", 302, "", nginx.url("/c7"), "/c6"},
  };
  for (const auto& c : cases) {
    auto p = make(nginx.url(c.path));
    p.follow = c.follow;
    p.method = c.method;
    auto a = probe::http(p);
    ASSERT_TRUE(a) << c.path << ": " << a.error();
    EXPECT_EQ(a->status, c.status) << c.path;
    // nginx adds an HTML page of its own to a redirect, so an empty body in a GET case means it is
    // not compared. For HEAD it must really be empty.
    if (!c.body.empty() || c.method == "HEAD") {
      EXPECT_EQ(a->body, c.body) << c.path;
    }
    EXPECT_EQ(a->location, c.location) << c.path;
    EXPECT_EQ(a->url, nginx.url(c.url)) << c.path;
    EXPECT_FALSE(a->cert_not_after);
  }
  // The same URL as a case that passed, so the refusal can come from allow_private alone.
  auto refused = make(nginx.url("/ok"));
  refused.allow_private = false;
  auto r = probe::http(refused);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("refusing 127.0.0.1: ")) << r.error();
}

// A stand-in answering each connection with a fixed answer, recording
// the requests, and optionally keeping the connection open afterwards.
struct StandIn {
  explicit StandIn(std::function<std::string(const std::string&)> answer, bool keep_open = false)
      : server([this, answer, keep_open](int fd) {
          // The request is recorded before the answer goes out, so once the probe has an answer,
          // seen() includes its request. The server is the last member and is destroyed first,
          // while mu and requests still exist.
          std::string req = kyv_test::read_http_request(fd);
          {
            std::lock_guard lock(mu);
            requests.push_back(req);
          }
          kyv_test::write_all(fd, answer(req));
          // Holding the connection open forces the probe to find the end of the answer from its
          // framing, as no close will mark it.
          if (keep_open) kyv_test::wait_for_close(fd);
        }) {}
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", server.port(), path); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return requests;
  }
  std::mutex mu;
  std::vector<std::string> requests;
  kyv_test::LocalServer server;
};

TEST(MonitorProbe, FramingAndBodies) {
  std::string big(1 << 20, 'x');
  struct Case {
    std::string name;
    std::string answer;
    bool keep_open;
    std::uint16_t status;
    std::string body;
    bool access = false;
  };
  // The chunk size 10 is hexadecimal, so 16 bytes are announced and five arrive; those five are
  // kept. The access flag needs a 401 or 403 besides the header: the same header on a 200 leaves
  // it false. Of the 1 MB body the first kBodyKept bytes remain.
  const std::vector<Case> cases = {
      {"length on a kept connection", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, 200, "ok"},
      {"chunked on a kept connection", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n0\r\n\r\n",
       true, 200, "abc"},
      {"truncated chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabcde", false, 200, "abcde"},
      {"no location", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", false, 302, ""},
      {"304", "HTTP/1.1 304 Not Modified\r\nLocation: /elsewhere\r\n\r\n", false, 304, ""},
      {"access aud", "HTTP/1.1 403 Forbidden\r\ncf-access-aud: abc\r\nContent-Length: 0\r\n\r\n", false, 403, "",
       true},
      {"access www-authenticate",
       "HTTP/1.1 401 No\r\nWWW-Authenticate: Bearer cloudflare-access-protected-resource\r\nContent-Length: 0\r\n\r\n",
       false, 401, "", true},
      {"200 with access headers", "HTTP/1.1 200 OK\r\ncf-access-aud: abc\r\nContent-Length: 0\r\n\r\n", false, 200,
       "", false},
      {"1 MB", "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + big, false, 200, big.substr(0, probe::kBodyKept)},
  };
  for (const auto& c : cases) {
    StandIn s([&](const std::string&) { return c.answer; }, c.keep_open);
    auto p = make(s.url("/"));
    // Set for all cases, so that the 302 without a Location and the 304 with one show that neither
    // is followed.
    p.follow = true;
    auto started = std::chrono::steady_clock::now();
    auto a = probe::http(p);
    ASSERT_TRUE(a) << c.name << ": " << a.error();
    // The limit is below the probe's 5 s timeout, so a probe that waited for a kept connection to
    // close would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name;
    EXPECT_EQ(a->body, c.body) << c.name;
    EXPECT_EQ(a->access, c.access) << c.name;
  }
}

TEST(MonitorProbe, RequestHeadAndHeaderGuards) {
  StandIn s([](const std::string&) { return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"; });
  auto p = make(s.url("/p?q=1"));
  p.headers = {{"X-Token", "secret"}, {"X-B", ""}};
  ASSERT_TRUE(probe::http(p));
  auto seen = s.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The whole head is compared, which fixes the order too: the probe's own headers first, then the
  // extra ones as given. An empty value is still sent, as "X-B: ".
  EXPECT_EQ(seen[0], fmt::format("GET /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: kyv-monitor/{}\r\n"
                                 "Accept: */*\r\nConnection: close\r\nX-Token: secret\r\nX-B: \r\n\r\n",
                                 s.server.port(), KYV_VERSION));
  // A colon in a name or a line break in a value would change the structure of the head. The error
  // names the header but does not repeat its value.
  for (auto [name, value] : {std::pair{"X:A", "v"}, std::pair{"X-A", "a\nb"}}) {
    auto bad = make(s.url("/"));
    bad.headers = {{name, value}};
    auto r = probe::http(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("a bad header \"{}\"", name));
  }
  // The one accepted connection belongs to the good request above.
  EXPECT_EQ(s.server.accepted(), 1) << "nothing is sent for a bad header";
  net::Target v6{"::1", 8080, "/", false};
  // An IPv6 address needs brackets to set it apart from the port. Port 443 is the default with TLS
  // and is left out.
  EXPECT_EQ(net::host_header(v6), "[::1]:8080");
  EXPECT_EQ(net::host_header(net::Target{"example.com", 443, "/", true}), "example.com");
}

TEST(MonitorProbe, ExtraHeadersStayWithinTheOrigin) {
  StandIn other([](const std::string&) { return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"; });
  std::string to_other = other.url("/landing");
  // Two hops: /same leads to /away on the same server, and from there to the other one. The space
  // after "/same" ends the path in the request line, so no longer path matches.
  StandIn first([&](const std::string& req) {
    if (req.starts_with("GET /same ")) return std::string("HTTP/1.1 302 Found\r\nLocation: /away\r\n\r\n");
    return fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\n\r\n", to_other);
  });
  auto p = make(first.url("/same"));
  p.follow = true;
  p.headers = {{"Authorization", "Bearer s3cr3t"}};
  auto a = probe::http(p);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->status, 200);
  auto seen = first.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].find("Bearer s3cr3t"), std::string::npos);
  EXPECT_NE(seen[1].find("Bearer s3cr3t"), std::string::npos) << "same origin keeps the headers";
  ASSERT_EQ(other.seen().size(), 1u);
  EXPECT_EQ(other.seen()[0].find("s3cr3t"), std::string::npos) << "another port gets none";
}

TEST(MonitorProbe, Failures) {
  // The errors tell apart how far an answer got: no bytes at all, bytes that are not HTTP, and a
  // head cut off before its blank line.
  StandIn silent([](const std::string&) { return std::string(); });
  auto a = probe::http(make(silent.url("/")));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "127.0.0.1: closed the connection without answering");
  StandIn garbage([](const std::string&) { return std::string("SMTP ready\r\n\r\n"); });
  a = probe::http(make(garbage.url("/")));
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().starts_with("not an HTTP answer: ")) << a.error();
  StandIn partial([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-"); });
  a = probe::http(make(partial.url("/")));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "an incomplete HTTP answer");
  // Sends the status line and then holds the connection open, so nothing but the 300 ms timeout
  // can end this check.
  StandIn stall([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n"); }, true);
  auto p = make(stall.url("/"));
  p.timeout = std::chrono::milliseconds(300);
  a = probe::http(p);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "127.0.0.1: timed out waiting for an answer");
  int closed = kyv_test::free_port();
  a = probe::http(make(fmt::format("http://127.0.0.1:{}/", closed)));
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().starts_with(fmt::format("cannot connect to 127.0.0.1:{}: ", closed))) << a.error();
  a = probe::http(make("ftp://x/"));
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().starts_with("URL: ")) << a.error();
  auto via = make("http://shop.example/");
  // The connection goes to this address instead of the URL's host, and the error names the address
  // that was tried.
  via.via = net::SocketAddr{*net::parse_ip("127.0.0.1"), static_cast<std::uint16_t>(closed)};
  a = probe::http(via);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().starts_with(fmt::format("cannot connect to 127.0.0.1:{}: ", closed))) << a.error();
}

TEST(MonitorProbe, ViaKeepsTheUrlsHost) {
  StandIn s([](const std::string&) { return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"; });
  auto p = make("http://shop.example/health");
  // The loopback address is accepted here although private ones are not allowed, because it was
  // given through via.
  p.allow_private = false;
  p.via = net::SocketAddr{*net::parse_ip("127.0.0.1"), s.server.port()};
  auto a = probe::http(p);
  ASSERT_TRUE(a) << a.error();
  ASSERT_EQ(s.seen().size(), 1u);
  EXPECT_NE(s.seen()[0].find("\r\nHost: shop.example\r\n"), std::string::npos);
}

TEST(MonitorProbe, Tls) {
  auto cert = kyv_test::make_self_signed({"shop.test"}, {"127.0.0.1"});
  // The same names under a different key: a check against these roots fails for lack of trust and
  // not because of the name.
  auto other = kyv_test::make_self_signed({"shop.test"}, {"127.0.0.1"});
  kyv_test::LocalServer server([&](int fd) {
    kyv_test::serve_tls(fd, cert, [](ssl_st* ssl) {
      kyv_test::tls_read_request(ssl);
      kyv_test::tls_write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
  });
  auto roots = net::RootStore::from_pem(cert.cert_pem);
  auto wrong_roots = net::RootStore::from_pem(other.cert_pem);
  ASSERT_TRUE(roots && wrong_roots);
  auto p = make(fmt::format("https://shop.test:{}/", server.port()));
  p.via = net::SocketAddr{*net::parse_ip("127.0.0.1"), server.port()};
  p.tls = net::tls_with_roots(*roots);
  auto a = probe::http(p);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->body, "ok");
  ASSERT_TRUE(a->cert_not_after);
  EXPECT_GT(*a->cert_not_after, std::time(nullptr) + 3600);

  p.tls = net::tls_with_roots(*wrong_roots);
  a = probe::http(p);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().starts_with("TLS to shop.test: ")) << a.error();

  // The right roots again, so what fails now is the name: other.test is not in the certificate.
  p.tls = net::tls_with_roots(*roots);
  p.url = fmt::format("https://other.test:{}/", server.port());
  a = probe::http(p);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().starts_with("TLS to other.test: ")) << a.error();
}

TEST(MonitorProbe, PureParts) {
  net::Target cur{"example.com", 8443, "/a/b?x=1", true};
  // A relative location replaces what follows the last slash of the path, and the old query goes
  // with it. "//other/p" takes over the scheme but not the port, and surrounding spaces are
  // trimmed.
  const std::vector<std::pair<std::string, std::string>> joins = {
      {"next", "https://example.com:8443/a/next"},
      {"/root", "https://example.com:8443/root"},
      {"//other/p", "https://other/p"},
      {" https://other/p ", "https://other/p"},
      {"http://x/", "http://x/"},
  };
  for (const auto& [loc, want] : joins) EXPECT_EQ(probe::join(cur, loc), want) << loc;

  // Chunk extensions are skipped, a cut off chunk yields the bytes that came, and a size that is
  // not hexadecimal yields nothing.
  EXPECT_EQ(probe::dechunk("3;a=b\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"), "abcde");
  EXPECT_EQ(probe::dechunk("5\r\nab"), "ab");
  EXPECT_EQ(probe::dechunk("zz\r\nab"), "");

  EXPECT_FALSE(probe::complete("HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(probe::complete("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab"));
  EXPECT_TRUE(probe::complete("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"));
  // The first Content-Length rules here.
  EXPECT_TRUE(probe::complete("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 9\r\n\r\nabc"));
  // Chunked framing outranks Content-Length: going by the length of 0 this would be complete, but
  // the last chunk is missing. With gzip as the encoding the length decides.
  EXPECT_FALSE(probe::complete("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n1\r\na"));
  EXPECT_TRUE(probe::complete("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n"));

  // With true the year has two digits: 49 is 2049 and 50 is 1950. A time before 1970 gives
  // nothing, while the epoch itself gives 0, so a caller must not take 0 for a failure.
  EXPECT_EQ(probe::asn1_time("491231235959Z", true), 2524607999);
  EXPECT_EQ(probe::asn1_time("500101000000Z", true), std::nullopt);
  EXPECT_EQ(probe::asn1_time("700101000000Z", true), 0);
  EXPECT_EQ(probe::asn1_time("20491231235959Z", false), 2524607999);
  EXPECT_EQ(probe::asn1_time("491231235959", true), std::nullopt);
  EXPECT_EQ(probe::cert_not_after("not a certificate"), std::nullopt);
}

}  // namespace
