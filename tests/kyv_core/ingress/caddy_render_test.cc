#include "kyv_core/ingress/caddy.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "kyv_core/process.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/running_caddy.h"

namespace kyv_core::ingress::caddy {
namespace {

using domain::Route;
using nlohmann::json;

net::SocketAddr addr(const char* ip, std::uint16_t port) { return {*net::parse_ip(ip), port}; }

Route route(std::string host, std::string path = "/", std::string service = "web") {
  Route r;
  r.org = "acme";
  r.stack = "shop";
  r.service = std::move(service);
  r.host = std::move(host);
  r.path = std::move(path);
  r.port = 8080;
  return r;
}

Served served(Route r, std::vector<net::SocketAddr> ups = {}, std::optional<std::string> tunnel = std::nullopt) {
  return {std::move(r), std::move(ups), std::move(tunnel)};
}

Params params() {
  Params p;
  p.admin_socket = "/run/kyv-golden/admin.sock";
  p.storage = "/var/lib/kyv-golden/ingress/caddy";
  return p;
}

std::filesystem::path golden_path(const std::string& name) {
  return kyv_test::source_dir() / "tests/kyv_core/ingress/goldens" / (name + ".json");
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The goldens, as named documents; KYV_UPDATE_GOLDENS=1 rewrites the files.
struct Golden {
  std::string name;
  json doc;
};

std::vector<Golden> goldens() {
  std::vector<Golden> out;
  out.push_back({"empty", render(params(), {}, {})});

  Params both = params();
  both.http = addr("0.0.0.0", 80);
  both.https = addr("0.0.0.0", 443);
  both.email = "ops@example.com";
  Route api = route("a.example.com", "/api", "api");
  api.strip_prefix = true;
  Route bare = route("www.example.com");
  bare.redirect = "https://example.com//";
  bare.port.reset();
  Route origin = route("old.example.com");
  origin.redirect = "https://example.com/";
  origin.port.reset();
  Route landing = route("promo.example.com");
  landing.redirect = "https://example.com/landing";
  landing.port.reset();
  Route plain = route("plain.example.com");
  plain.tls = false;
  Route brace = route("b.example.com", "/", "{env.KYV_AGE_KEY}");
  Route tun_tls = route("t.example.org", "/", "site");
  Route tun_plain = route("t.example.org", "/raw", "raw");
  tun_plain.tls = false;
  Route tun_redirect = route("r.example.org");
  tun_redirect.redirect = "https://t.example.org";
  tun_redirect.port.reset();
  std::vector<Served> mixed{
      served(route("b.example.com", "/", "web"), {addr("10.0.0.5", 8080), addr("10.0.0.12", 8080),
                                                  addr("10.0.0.5", 8080)}),
      served(route("*.a.example.com")),
      served(api, {addr("fd00::2", 9000)}),
      served(route("a.example.com"), {addr("10.0.0.7", 8080)}),
      served(bare),
      served(origin),
      served(landing),
      served(plain, {addr("10.0.0.9", 80)}),
      served(brace),
      served(tun_tls, {addr("10.20.30.5", 80)}, "tun"),
      served(tun_plain, {addr("10.20.30.5", 81)}, "tun"),
      served(tun_redirect, {}, "tun"),
      served(route("lost.example.org"), {}, "nolistener"),
  };
  // b.example.com appears twice above on purpose: one service serving,
  // another with a brace name answering 503 (rendering keeps both).
  std::vector<TunnelListener> tunnels{{"tun", "10.20.30.0/24", addr("10.20.30.1", 8480)}};
  out.push_back({"public-and-tunnel", render(both, mixed, tunnels)});
  Params old = both;
  old.trusted_proxies = false;
  out.push_back({"public-and-tunnel-2.6", render(old, mixed, tunnels)});

  Params internal = params();
  internal.https = addr("127.0.0.1", 8443);
  internal.http = addr("127.0.0.1", 8080);
  internal.ca = Ca::internal();
  out.push_back({"internal-8443",
                 render(internal, {served(route("*.example.com"), {addr("10.0.0.5", 80)}), served(route("x.example.com"))},
                        {})});

  Params wild_only = params();
  wild_only.https = addr("0.0.0.0", 443);
  out.push_back({"acme-wildcards-only", render(wild_only, {served(route("*.example.com"))}, {})});
  return out;
}

TEST(IngressRender, Goldens) {
  bool update = std::getenv("KYV_UPDATE_GOLDENS") != nullptr;
  for (const auto& g : goldens()) {
    std::string text = g.doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    if (update) std::ofstream(golden_path(g.name), std::ios::binary) << text;
    EXPECT_EQ(text, read(golden_path(g.name))) << g.name;
  }
}

bool caddy_knows_trusted_proxies(const std::filesystem::path& dir) {
  auto file = dir / "probe.json";
  std::ofstream(file) << R"({"apps":{"http":{"servers":{"s":{"listen":["127.0.0.1:1"],)"
                         R"("trusted_proxies":{"source":"static","ranges":["10.0.0.0/8"]}}}}}})";
  return kyv_test::run_command(fmt::format("HOME={} caddy validate --config {} >/dev/null 2>&1", dir.string(),
                                           file.string()))
             .status == 0;
}

// Every golden is a document the real server accepts (those with
// `trusted_proxies` only where the installed server knows the field).
TEST(IngressRender, GoldensPassCaddyValidate) {
  if (std::system("command -v caddy >/dev/null 2>&1") != 0) GTEST_SKIP() << "caddy is not installed";
  kyv_test::TempDir tmp;
  bool trusted = caddy_knows_trusted_proxies(tmp.path());
  for (const auto& g : goldens()) {
    if (!trusted && g.doc.dump().find("trusted_proxies") != std::string::npos) continue;
    auto r = kyv_test::run_command(fmt::format("cd {} && HOME={} XDG_DATA_HOME={} caddy validate --config {} 2>&1",
                                               tmp.path().string(), tmp.path().string(), tmp.path().string(),
                                               golden_path(g.name).string()));
    EXPECT_EQ(r.status, 0) << g.name << ": " << r.out;
  }
}

TEST(IngressRender, DocumentShape) {
  json empty = render(params(), {}, {});
  EXPECT_EQ(empty["apps"]["http"], (json{{"servers", json::object()}, {"grace_period", "10s"}}));
  EXPECT_FALSE(empty["apps"].contains("tls"));
  EXPECT_EQ(empty["admin"]["listen"], "unix//run/kyv-golden/admin.sock");

  // A listener with no route still gets its server.
  Params https = params();
  https.https = addr("0.0.0.0", 443);
  json d = render(https, {}, {});
  EXPECT_EQ(d["apps"]["http"]["servers"]["public-https"],
            (json{{"listen", {"0.0.0.0:443"}}, {"routes", json::array()},
                  {"automatic_https", {{"disable_redirects", true}}}}));
  EXPECT_FALSE(d["apps"]["http"]["servers"].contains("public-http"));
  EXPECT_EQ(d["apps"]["http"]["https_port"], 443);
  EXPECT_FALSE(d["apps"]["http"].contains("http_port"));

  // Route order: plain hosts before wildcards, hosts in byte order, longer paths first.
  std::vector<Served> list{served(route("b.example.com")), served(route("*.a.example.com")),
                           served(route("a.example.com")), served(route("a.example.com", "/api"))};
  d = render(https, list, {});
  std::vector<std::string> order;
  for (const auto& r : d["apps"]["http"]["servers"]["public-https"]["routes"]) {
    const auto& m = r["match"][0];
    order.push_back(m["host"][0].get<std::string>() + (m.contains("path") ? m["path"][0].get<std::string>() : "/"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a.example.com/api", "a.example.com/", "b.example.com/",
                                             "*.a.example.com/"}));
  EXPECT_EQ(d["apps"]["http"]["servers"]["public-https"]["automatic_https"]["skip"], json({"*.a.example.com"}));
  EXPECT_EQ(d["apps"]["tls"]["automation"]["policies"][0]["subjects"],
            json({"b.example.com", "a.example.com"}));  // first-seen order

  // Rendering is a function of its input: equal input, equal value.
  EXPECT_EQ(render(https, list, {}), d);
}

TEST(IngressRender, CaParseAndIssuerKey) {
  struct Case {
    const char* text;
    std::optional<Ca> want;
  };
  const Case cases[] = {
      {"", Ca::acme(std::string(kLetsEncrypt))},
      {"letsencrypt", Ca::acme(std::string(kLetsEncrypt))},
      {"  staging  ", Ca::acme(std::string(kLetsEncryptStaging))},
      {"letsencrypt-staging", Ca::acme(std::string(kLetsEncryptStaging))},
      {"internal", Ca::internal()},
      {"https://127.0.0.1:14000/dir", Ca::acme("https://127.0.0.1:14000/dir")},
      {"Internal", std::nullopt},
      {"ftp://acme.example.com/dir", std::nullopt},
      {"http://acme.example.com/dir", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.want) {
      EXPECT_EQ(Ca::parse(c.text), *c.want) << c.text;
      continue;
    }
    try {
      Ca::parse(c.text);
      ADD_FAILURE() << c.text;
    } catch (const error::Error& e) {
      EXPECT_EQ(e.message(), fmt::format("--acme-ca \"{}\": letsencrypt, letsencrypt-staging, internal, or an "
                                         "https:// ACME directory URL",
                                         c.text));
    }
  }
  EXPECT_EQ(Ca::internal().issuer_key(), "local");
  EXPECT_EQ(Ca::acme("https://acme.example.com/dir/").issuer_key(), "acme.example.com-dir");
  EXPECT_EQ(Ca::acme("http://acme.example.com/a/b").issuer_key(), "acme.example.com-a-b");
  EXPECT_EQ(Ca::acme(std::string(kLetsEncrypt)).issuer_key(), "acme-v02.api.letsencrypt.org-directory");
}

TEST(IngressRender, CertInStorage) {
  kyv_test::TempDir tmp;
  auto dir = tmp.path() / "certificates" / "local";
  std::filesystem::create_directories(dir / "wildcard_.example.com");
  std::ofstream(dir / "wildcard_.example.com" / "wildcard_.example.com.crt") << "x";
  std::filesystem::create_directories(dir / "a.example.com" / "a.example.com.crt");  // a directory
  EXPECT_TRUE(cert_in_storage(tmp.path(), "local", "*.example.com"));
  EXPECT_FALSE(cert_in_storage(tmp.path(), "local", "a.example.com"));
  EXPECT_FALSE(cert_in_storage(tmp.path(), "other", "*.example.com"));
  EXPECT_FALSE(cert_in_storage(tmp.path(), "local", "b.example.com"));
}

// One HTTP/1.1 exchange with a Host header of our choosing.
std::string get(std::uint16_t port, const std::string& host, const std::string& path = "/") {
  fd::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  kyv_test::write_all(s.get(), fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", path, host));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(s.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The real server prints a brace-named service literally: the daemon's
// environment never reaches a visitor.
TEST(IngressRender, CaddyPrintsTenantBracesLiterally) {
  if (std::system("command -v caddy >/dev/null 2>&1") != 0) GTEST_SKIP() << "caddy is not installed";
  kyv_test::TempDir tmp;
  auto port = static_cast<std::uint16_t>(kyv_test::free_port());
  ASSERT_NE(port, 0);
  Params p;
  p.admin_socket = tmp.path() / "admin.sock";
  p.storage = tmp.path() / "storage";
  p.http = addr("127.0.0.1", port);
  Route r = route("shop.example.com", "/", "{env.KYV_AGE_KEY}");
  r.tls = false;
  auto file = tmp.path() / "caddy.json";
  std::ofstream(file) << render(p, {served(r)}, {}).dump();
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + tmp.path().string(),
                               "KYV_AGE_KEY=AGE-SECRET-KEY-DO-NOT-SHOW"};
  auto child = process::spawn_piped({"caddy", "run", "--config", file.string()}, &env);
  ASSERT_TRUE(child.has_value());
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answer.empty() && std::chrono::steady_clock::now() < deadline) {
    answer = get(port, "shop.example.com");
    if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(child->pid, SIGTERM);
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  EXPECT_NE(answer.find("HTTP/1.1 503"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Retry-After: 5"), std::string::npos) << answer;
  EXPECT_NE(answer.find("no replica of {env.KYV_AGE_KEY} is serving\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("AGE-SECRET-KEY"), std::string::npos) << answer;
}

using kyv_test::RunningCaddy;

// Polls until the listener answers (the server is loading), up to a minute.
std::string get_when_up(std::uint16_t port, const std::string& host, const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string answer;
  while (answer.empty() && std::chrono::steady_clock::now() < deadline) {
    answer = get(port, host, path);
    if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return answer;
}

// Routing as the real server does it: the longest prefix wins, a stripped
// prefix reaches the upstream without it, a bare-origin redirect keeps the
// request's path.
TEST(IngressRender, CaddyRoutesAsRendered) {
  if (std::system("command -v caddy >/dev/null 2>&1") != 0) GTEST_SKIP() << "caddy is not installed";
  // The upstream answers with the path it was asked for.
  kyv_test::LocalServer upstream([](int fd) {
    std::string req = kyv_test::read_http_request(fd);
    auto line_end = req.find("\r\n");
    std::string line = req.substr(0, line_end);
    std::string body = "saw " + line.substr(0, line.rfind(' '));
    kyv_test::write_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                        body.size(), body));
  });
  kyv_test::TempDir tmp;
  auto port = static_cast<std::uint16_t>(kyv_test::free_port());
  ASSERT_NE(port, 0);
  Params p;
  p.admin_socket = tmp.path() / "admin.sock";
  p.storage = tmp.path() / "storage";
  p.http = addr("127.0.0.1", port);
  auto plain = [](Route r) {
    r.tls = false;
    return r;
  };
  Route api = plain(route("app.example.com", "/api", "api"));
  api.strip_prefix = true;
  Route old = plain(route("old.example.com"));
  old.redirect = "https://new.example.com/";
  old.port.reset();
  net::SocketAddr up = addr("127.0.0.1", upstream.port());
  RunningCaddy caddy(tmp, render(p,
                                 {served(plain(route("app.example.com")), {up}), served(api, {up}),
                                  served(plain(route("app.example.com", "/api/v2", "v2"))), served(old)},
                                 {}));
  ASSERT_TRUE(caddy.started());
  EXPECT_NE(get_when_up(port, "app.example.com", "/home").find("saw GET /home"), std::string::npos);
  EXPECT_NE(get(port, "app.example.com", "/api/users").find("saw GET /users"), std::string::npos);
  EXPECT_NE(get(port, "app.example.com", "/api").find("saw GET /"), std::string::npos);
  EXPECT_NE(get(port, "app.example.com", "/apix").find("saw GET /apix"), std::string::npos);
  std::string v2 = get(port, "app.example.com", "/api/v2/x");
  EXPECT_NE(v2.find("HTTP/1.1 503"), std::string::npos) << v2;
  EXPECT_NE(v2.find("no replica of v2 is serving"), std::string::npos) << v2;
  std::string moved = get(port, "old.example.com", "/a/b?c=1");
  EXPECT_NE(moved.find("HTTP/1.1 308"), std::string::npos) << moved;
  EXPECT_NE(moved.find("Location: https://new.example.com/a/b?c=1\r\n"), std::string::npos) << moved;
}

}  // namespace
}  // namespace kyv_core::ingress::caddy
