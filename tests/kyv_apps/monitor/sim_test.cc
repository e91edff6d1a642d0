// App and service monitors over a real deployment: an app's nginx guest on
// the simulator, its domain routed by the ingress's real caddy, checked
// publicly, hop by hop when the domain resolves to a private address, and
// through its own replica when it has no domain; the automatic monitors
// reconciled over the same apps. The test's thread and everything it starts
// (the controller, the ingress and caddy) run inside the simulator's network
// namespace, where the guests' addresses are reachable.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_apps/apps_fixture.h"
#include "kyv_apps/monitor.h"
#include "kyv_apps/monitor/chain.h"
#include "kyv_apps/monitor/auto.h"
#include "kyv_apps/monitor/service.h"
#include "kyv_apps/monitor/target.h"
#include "kyv_core/fd.h"
#include "kyv_core/ingress/manager.h"
#include "kyv_core/ingress/manager_fixture.h"
#include "kyv_core/org/names.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/store.h"
#include "support/local_server.h"
#include "support/poll.h"
#include "support/sim.h"

namespace kyv_apps::monitor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace ing = kyv_core::ingress;
namespace net = kyv_core::net;
using kyv_apps::apps::testing::store_app;

constexpr const char* kCaddy = "/usr/bin/caddy";

class MonitorSim : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's bridges and guests";
    if (!fs::exists(kCaddy)) GTEST_SKIP() << "caddy is not installed (scripts/install-deps)";
    // This thread, and every thread and child started from it from now on,
    // lives in the simulator's host-side network namespace.
    home_ = kyv_core::fd::UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(home_);
    const std::string netns = sim.get("/sim/netns").at("path");
    kyv_core::fd::UniqueFd there(::open(netns.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(there) << netns;
    ASSERT_EQ(::setns(there.get(), CLONE_NEWNET), 0) << std::strerror(errno);
    entered_ = true;

    root = dir.path() / "state";
    client.socket = sim.socket();
    kyv_core::org::names::ensure_default(client, [](const std::string&) {});
    secrets = kyv_apps::apps::testing::make_secrets(dir.path() / "secrets");
    orgs.set("default", ing::testing::org_with({"example.com"}));
    port = static_cast<std::uint16_t>(kyv_test::free_port());
    ing::IngressConfig c;
    c.http = net::SocketAddr{*net::parse_ip("127.0.0.1"), port};
    c.ca = ing::Ca::internal();
    c.caddy_bin = kCaddy;
    ing::ManagerOptions options;
    options.read_org = orgs.reader();
    options.print = lines.sink();
    ingress = ing::Manager::create(std::move(c), client, secrets, dir.path() / "ingress", options);
    controller.emplace(kyv_core::stack::controller::Controller::start_with(
        client, kyv_core::stack::Store::open(dir.path() / "stacks"), 200ms, secrets, ingress->observer()));
    ingress->start(*controller);
    apps.emplace(kyv_apps::apps::Apps::bare(root, client, *controller, secrets));
    apps->inner()->poll = 100ms;
    apps->inner()->probe = [](std::string_view, std::chrono::nanoseconds) {
      return kyv_core::image_check::ImageProbe::unchecked("offline");
    };
  }
  void TearDown() override {
    if (apps) apps->shutdown(30s);
    if (ingress) ingress->shutdown();
    if (controller) controller->shutdown();
    if (entered_) {
      EXPECT_EQ(::setns(home_.get(), CLONE_NEWNET), 0);
    }
  }

  void deploy(const json& spec) {
    store_app(root, org, spec);
    const std::string name = spec.at("name");
    auto d = apps->enqueue(org, name, kyv_apps::apps::Trigger::Manual, "ann", std::nullopt, std::nullopt);
    auto done = apps->wait(org, name, d.id, 300s);
    ASSERT_EQ(done.status, kyv_apps::apps::Status::Done)
        << done.error.value_or("") << "\n"
        << apps->log_and_record(org, name, done.id, 0).text;
  }
  // The domain record the controller shows for the service once caddy
  // serves it.
  json served(const std::string& stack, const std::string& service, const std::string& host) {
    json found;
    kyv_test::eventually(
        [&] {
          try {
            for (const auto& s : controller->status(stack).services) {
              if (s.service != service) continue;
              for (const auto& d : s.domains) {
                if (d.value("host", "") == host && d.value("state", "") == "serving") {
                  found = d;
                  return true;
                }
              }
            }
          } catch (const kyv_core::error::Error&) {
          }
          return false;
        },
        120s);
    return found;
  }
  target::CheckContext context(bool allow_private) {
    target::CheckContext ctx;
    ctx.apps = &*apps;
    ctx.controller = &*controller;
    ctx.secrets = secrets.get();
    ctx.allow_private = allow_private;
    // The app's domain resolves to this namespace's loopback, where caddy listens.
    ctx.dialer.resolver = [](const std::string& host, std::uint16_t p) -> std::expected<std::vector<net::IpAddr>, std::string> {
      if (host == "web.example.com") return std::vector<net::IpAddr>{*net::parse_ip("127.0.0.1")};
      return net::system_resolver()(host, p);
    };
    return ctx;
  }

  kyv_test::Sim sim;
  kyv_test::TempDir dir;
  fs::path root;
  kyv_core::client::Client client;
  std::shared_ptr<kyv_core::secrets::Secrets> secrets;
  ing::testing::Orgs orgs;
  ing::testing::Lines lines;
  std::uint16_t port = 0;
  std::shared_ptr<ing::Manager> ingress;
  std::optional<kyv_core::stack::controller::Controller> controller;
  std::optional<kyv_apps::apps::Apps> apps;
  OrgId org = OrgId::default_org();

 private:
  kyv_core::fd::UniqueFd home_;
  bool entered_ = false;
};

TEST_F(MonitorSim, AppAndServiceTargetsThroughCaddyAndTheirReplicas) {
  deploy({{"name", "web"},
          {"project", "shop"},
          {"port", 80},
          {"domains", json::array({{{"host", "web.example.com"}, {"https", false}}})},
          {"source", {{"image", "docker:nginx"}}}});
  deploy({{"name", "api"}, {"project", "shop"}, {"port", 80}, {"source", {{"image", "docker:nginx"}}}});
  const int published = kyv_test::free_port();
  deploy({{"name", "pub"},
          {"project", "shop"},
          {"port", 80},
          {"ports", json::array({fmt::format("0.0.0.0:{}:80", published)})},
          {"source", {{"image", "docker:nginx"}}}});
  const json domain = served("shop-production", "web", "web.example.com");
  if (domain.is_null()) {
    std::string seen;
    for (const auto& sv : controller->status("shop-production").services) {
      for (const auto& d : sv.domains) seen += sv.service + ": " + d.dump() + "\n";
    }
    std::lock_guard lk(lines.mu);
    for (const auto& l : lines.all) seen += l + "\n";
    FAIL() << "the domain was not served:\n" << seen << ingress->status(std::nullopt).dump();
  }
  const std::string url = fmt::format("http://web.example.com:{}/", port);
  EXPECT_EQ(domain.value("url", ""), url) << domain.dump();

  auto app = Monitor::make("web", Kind::App);
  app.app = "web";
  auto svc = Monitor::make("svc", Kind::Service);
  svc.stack = "shop-production";
  svc.service = "web";
  auto keyword = app;
  keyword.keyword = "Welcome to nginx!";
  auto wrong_case = app;
  wrong_case.keyword = "welcome to nginx!";
  auto replica = Monitor::make("api", Kind::App);
  replica.app = "api";
  auto pub = Monitor::make("pub", Kind::App);
  pub.app = "pub";
  const std::string pub_via = fmt::format("internal: published port 0.0.0.0:{}", published);
  auto no_domain = Monitor::make("api-svc", Kind::Service);
  no_domain.stack = "shop-production";
  no_domain.service = "api";

  struct Case {
    const char* what;
    const Monitor& monitor;
    bool allow_private;
    bool ok;
    std::string via;     // prefix; empty: none
    std::string hops;    // "ingress" when checked hop by hop
    std::string error;   // prefix
  };
  const std::vector<Case> cases = {
      {"an app through caddy, publicly", app, true, true, "public", "", ""},
      {"a service through caddy, publicly", svc, true, true, "public", "", ""},
      {"the keyword, case-sensitive", keyword, true, true, "public", "", ""},
      {"the keyword in another case", wrong_case, true, false, "public", "",
       "HTTP 200: the body does not contain \"welcome to nginx!\""},
      {"an app on a private address: the ingress hop", app, false, true, "ingress http://127.0.0.1", "ingress", ""},
      {"a service on a private address: the ingress hop", svc, false, true, "ingress http://127.0.0.1", "ingress",
       ""},
      {"an app without a domain: its replica", replica, false, true, "internal: replica ", "", ""},
      {"an app's published port", pub, false, true, pub_via, "", ""},
      {"a service without a served domain", no_domain, true, false, "", "",
       "service shop-production/api has no replica in rotation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = target::run(context(c.allow_private), org, c.monitor, 9);
    EXPECT_EQ(o.ok, c.ok) << o.error.value_or("") << " " << o.note.value_or("");
    EXPECT_EQ(o.at, 9u);
    if (!c.via.empty()) {
      EXPECT_TRUE(o.via.value_or("").starts_with(c.via)) << o.via.value_or("(none)");
    }
    if (!c.error.empty()) {
      EXPECT_TRUE(o.error.value_or("").starts_with(c.error)) << o.error.value_or("(none)");
    }
    if (c.ok) {
      EXPECT_EQ(o.status, 200);
      EXPECT_TRUE(o.latency_ms);
    }
    if (c.hops.empty()) {
      EXPECT_TRUE(o.hops.empty());
    } else {
      ASSERT_EQ(o.hops.size(), 1u);
      EXPECT_EQ(o.hops[0].hop, c.hops);
      EXPECT_TRUE(o.hops[0].ok);
      EXPECT_EQ(o.note, "the domain resolves to a private address: checked hop by hop (ingress) (a platform admin can "
                        "allow private targets)");
      EXPECT_EQ(o.hops[0].detail, fmt::format("HTTP 200 from http://127.0.0.1:{}", port));
    }
    if (c.ok && c.via == "public") {
      EXPECT_EQ(o.url, url);
    }
  }

  // The replica gone from the rotation: the app's own check names it.
  for (const auto& s : controller->status("shop-production").services) {
    if (s.service != "api") continue;
    ASSERT_EQ(s.instances.size(), 1u);
    auto o = target::run(context(false), org, replica, 10);
    EXPECT_EQ(o.via, fmt::format("internal: replica {}", s.instances[0].name));
  }

  // The reconcile over the same apps: the routed app gets its automatic
  // monitor, the one without a domain none, and the app's stack services
  // none of their own.
  service::Options o;
  o.root = root;
  o.apps = &*apps;
  o.controller = &*controller;
  o.secrets = secrets.get();
  service::Monitors m(std::move(o));
  m.sync_auto(org);
  std::vector<std::string> names;
  for (const auto& mon : m.list(org)) {
    names.push_back(mon.name);
    EXPECT_TRUE(mon.auto_);
  }
  EXPECT_EQ(names, std::vector<std::string>{"app-web"});
  // Deleting it excludes the app: the next reconcile leaves it out.
  auto removed = m.remove(org, "app-web");
  EXPECT_TRUE(removed.auto_);
  m.sync_auto(org);
  EXPECT_TRUE(m.list(org).empty());
  EXPECT_EQ(m.settings(org).exclude_apps, std::vector<std::string>{"web"});
}


// A domain behind Cloudflare Access: the public answer is Access's refusal
// (a stand-in answers for the edge), so the check goes hop by hop through
// the edge and the ingress, and the note says what an end-to-end check
// lacks, with and without the org's service token.
TEST_F(MonitorSim, AnAccessRefusalIsCheckedHopByHop) {
  deploy({{"name", "web"},
          {"project", "shop"},
          {"port", 80},
          {"domains", json::array({{{"host", "web.example.com"}, {"https", false}}})},
          {"source", {{"image", "docker:nginx"}}}});
  ASSERT_FALSE(served("shop-production", "web", "web.example.com").is_null());
  std::mutex mu;
  std::vector<std::string> asked;
  kyv_test::LocalServer edge([&](int fd) {
    auto req = kyv_test::read_http_request(fd);
    {
      std::lock_guard lk(mu);
      asked.push_back(req);
    }
    kyv_test::write_all(fd, "HTTP/1.1 403 Forbidden\r\ncf-access-aud: abc\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  auto ctx = context(true);
  // The public name reaches the edge stand-in; the ingress's own address
  // (the origin) stays caddy's.
  const auto public_ip = *net::parse_ip("127.0.0.2");
  ctx.dialer.resolver = [&](const std::string& host, std::uint16_t p) -> std::expected<std::vector<net::IpAddr>, std::string> {
    if (host == "web.example.com") return std::vector<net::IpAddr>{public_ip};
    return net::system_resolver()(host, p);
  };
  ctx.dialer.connector = [&](const net::SocketAddr& addr, std::chrono::nanoseconds timeout) {
    if (addr.ip == public_ip) return net::system_connector()(net::SocketAddr{*net::parse_ip("127.0.0.1"), edge.port()}, timeout);
    return net::system_connector()(addr, timeout);
  };
  auto app = Monitor::make("web", Kind::App);
  app.app = "web";

  auto o = target::run(ctx, org, app, 3);
  EXPECT_TRUE(o.ok) << o.error.value_or("");
  ASSERT_EQ(o.hops.size(), 2u);
  EXPECT_EQ(o.hops[0], (chain::Hop{"edge", true, "HTTP 403: refused by Cloudflare Access"}));
  EXPECT_EQ(o.hops[1], (chain::Hop{"ingress", true, fmt::format("HTTP 200 from http://127.0.0.1:{}", port)}));
  EXPECT_EQ(o.note,
            "checked hop by hop (Cloudflare edge, ingress); the Access policy is not verified: add CF_ACCESS_CLIENT_ID "
            "and CF_ACCESS_CLIENT_SECRET secrets for an end-to-end check");
  EXPECT_EQ(o.status, 200);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].find("CF-Access-Client-Id"), std::string::npos);
  }

  // With the org's service token, the edge gets it and still refuses.
  secrets->set("default", "CF_ACCESS_CLIENT_ID", "id-1.access");
  secrets->set("default", "CF_ACCESS_CLIENT_SECRET", "s3cret\n");
  o = target::run(ctx, org, app, 4);
  EXPECT_TRUE(o.ok) << o.error.value_or("");
  ASSERT_EQ(o.hops.size(), 2u);
  EXPECT_EQ(o.note,
            "checked hop by hop (Cloudflare edge, ingress): Access does not allow the org's service token "
            "(CF_ACCESS_CLIENT_ID), so the Access policy is not verified; allow the token in the Access application's "
            "policy for an end-to-end check");
  std::lock_guard lk(mu);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(asked[1].find("CF-Access-Client-Id: id-1.access\r\n"), std::string::npos) << asked[1];
  EXPECT_NE(asked[1].find("CF-Access-Client-Secret: s3cret\r\n"), std::string::npos) << asked[1];
}

// The org's tunnel connector as the hop chain reads it: its readiness on
// the first metrics port that answers, connected with connections, not
// connected without, and not running once its stack is gone.
TEST_F(MonitorSim, TheTunnelHopReadsTheConnectorsReadiness) {
  sim.add_image({"base"});
  // Answers its first request with two connections, every later one with
  // none (503), on the second metrics port: the first refuses.
  const std::string server =
      "import http.server, json\n"
      "seen = [0]\n"
      "class H(http.server.BaseHTTPRequestHandler):\n"
      "    def do_GET(self):\n"
      "        seen[0] += 1\n"
      "        n = 2 if seen[0] == 1 else 0\n"
      "        body = json.dumps({'readyConnections': n}).encode()\n"
      "        self.send_response(200 if n else 503)\n"
      "        self.send_header('Content-Length', str(len(body)))\n"
      "        self.end_headers()\n"
      "        self.wfile.write(body)\n"
      "http.server.HTTPServer(('', 20242), H).serve_forever()\n";
  auto def = kyv_core::stack::StackDef::from_json_value(
      {{"name", "kyv-tunnel"},
       {"file", {{"services", {{"cloudflared", {{"image", "base"}, {"command", json::array({"python3", "-c", server})}}}}}}},
       {"base_dir", "/srv"},
       {"deployed_at", 1}});
  auto mon = Monitor::make("web", Kind::App);
  auto ctx = context(false);
  EXPECT_EQ(chain::tunnel(ctx, org, mon), (chain::Hop{"tunnel", false, "the org's Cloudflare tunnel is not running"}));
  controller->apply(std::make_shared<const kyv_core::stack::StackDef>(def));
  std::string instance;
  ASSERT_TRUE(kyv_test::eventually(
      [&] {
        try {
          for (const auto& s : controller->status("kyv-tunnel").services) {
            for (const auto& i : s.instances) {
              if (s.healthy > 0 && i.in_rotation && i.ip) instance = i.name;
            }
          }
        } catch (const kyv_core::error::Error&) {
        }
        return !instance.empty();
      },
      120s));
  // The server may take a moment to listen after the guest is up.
  chain::Hop first;
  ASSERT_TRUE(kyv_test::eventually(
      [&] {
        first = chain::tunnel(ctx, org, mon);
        return first.detail.value_or("").find("no metrics port") == std::string::npos;
      },
      60s, 250ms))
      << first.detail.value_or("");
  EXPECT_EQ(first, (chain::Hop{"tunnel", true, fmt::format("connected: {} has 2 connections to Cloudflare", instance)}));
  EXPECT_EQ(chain::tunnel(ctx, org, mon),
            (chain::Hop{"tunnel", false,
                        fmt::format("not connected ({}: cloudflared reports 0 connections to Cloudflare (HTTP 503))",
                                    instance)}));
}

}  // namespace
}  // namespace kyv_apps::monitor
