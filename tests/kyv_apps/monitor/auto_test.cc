/*
 * Checks how automatic monitors follow the apps and stack services that exist, and how the path of
 * a health check is chosen. The reconcile tests pass a list of monitors, settings and candidates;
 * reconcile edits the list in place and returns the names it removed and added, so both are
 * compared. The health path tests run tables through functions that read a container healthcheck,
 * fit its path to a domain's path, and pick the domain entry for a host. Table cases do not depend
 * on one another, since the loops work on copies or on constant input.
 */
#include "kyv_apps/monitor/auto.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "kyv_apps/monitor/health_path.h"

namespace {

namespace monitor = kyv_apps::monitor;
namespace hp = kyv_apps::monitor::health_path;
using monitor::Kind;
using monitor::Monitor;
using monitor::Settings;
using monitor::auto_::AppTarget;
using monitor::auto_::Candidate;
using monitor::auto_::ServiceTarget;
using Names = std::vector<std::string>;

// The flags default to a target that qualifies for a monitor, so a case spells out a flag just to
// take a condition away: app("web", true, false) has a domain but no URL yet.
Candidate app(std::string name, bool domains = true, bool routed = true) {
  return {{AppTarget{std::move(name)}}, domains, routed};
}
Candidate svc(std::string stack, std::string service, bool domains = true, bool routed = true) {
  return {{ServiceTarget{std::move(stack), std::move(service)}}, domains, routed};
}
Names names(const std::vector<Monitor>& ms) {
  Names out;
  for (const auto& m : ms) out.push_back(m.name);
  return out;
}

TEST(MonitorAuto, ReconcileTable) {
  // auto_ is not set here, so reconcile has to treat the result as the user's own and leave it
  // alone, even when automatic monitors are switched off.
  auto manual = [](std::string name) {
    auto m = Monitor::make(name, Kind::Http);
    m.url = "https://example.com";
    return m;
  };
  Settings on;
  struct Case {
    std::string name;
    std::vector<Monitor> before;
    Settings settings;
    std::vector<Candidate> candidates;
    Names removed, added, after;
  };
  // The list as one pass at time 100 leaves it. Later cases start from it, so they meet automatic
  // monitors exactly as reconcile writes them.
  std::vector<Monitor> first;
  {
    std::vector<Monitor> ms;
    monitor::auto_::reconcile(ms, on, {app("web"), svc("shop", "api")}, 100);
    first = ms;
  }
  Settings off = on;
  off.auto_monitors = false;
  Settings excluded = on;
  // A service is excluded as stack/service, an app by its bare name.
  excluded.exclude_services = {"shop/api"};
  excluded.exclude_apps = {"web"};
  // Being routed matters for creation alone: a candidate that loses its URL keeps its monitor,
  // while one missing from the list loses it. When a manual monitor holds the wanted name, an app
  // gets nothing, but a service falls back to its hashed name and gives up if that is taken too.
  const std::vector<Case> cases = {
      {"routed targets get monitors", {}, on, {app("web"), svc("shop", "api")}, {}, {"app-web", "stack-shop-api"},
       {"app-web", "stack-shop-api"}},
      {"no URL yet: none", {}, on, {app("web", true, false), svc("shop", "api", true, false)}, {}, {}, {}},
      {"no domains: none", {}, on, {app("web", false, true)}, {}, {}, {}},
      {"a lost URL keeps the monitor", first, on, {app("web", true, false), svc("shop", "api", true, false)}, {}, {},
       {"app-web", "stack-shop-api"}},
      {"a second pass adds nothing", first, on, {app("web"), svc("shop", "api")}, {}, {}, {"app-web", "stack-shop-api"}},
      {"a gone target loses its monitor", first, on, {app("web")}, {"stack-shop-api"}, {}, {"app-web"}},
      {"off removes only automatic ones", [&] {
         auto v = first;
         v.push_back(manual("mine"));
         return v;
       }(),
       off, {app("web"), svc("shop", "api")}, {"app-web", "stack-shop-api"}, {}, {"mine"}},
      {"exclusions remove and keep away", first, excluded, {app("web"), svc("shop", "api")},
       {"app-web", "stack-shop-api"}, {}, {}},
      {"a manual app-web blocks the automatic one", {manual("app-web")}, on, {app("web")}, {}, {}, {"app-web"}},
      {"a taken name gets the hashed form", {manual("stack-shop-api")}, on, {svc("shop", "api")}, {},
       {monitor::auto_::hashed_name("shop", "api")}, {"stack-shop-api", monitor::auto_::hashed_name("shop", "api")}},
      {"both names taken: nothing", {manual("stack-shop-api"), manual(monitor::auto_::hashed_name("shop", "api"))},
       on, {svc("shop", "api")}, {}, {}, {"stack-shop-api", monitor::auto_::hashed_name("shop", "api")}},
  };
  for (const auto& c : cases) {
    auto ms = c.before;
    auto ch = monitor::auto_::reconcile(ms, c.settings, c.candidates, 100);
    EXPECT_EQ(ch.removed, c.removed) << c.name;
    EXPECT_EQ(ch.added, c.added) << c.name;
    EXPECT_EQ(names(ms), c.after) << c.name;
  }
  // Stops the test before the indexing below could read past the end. Both timestamps must equal
  // the 100 passed to the first pass.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[0].auto_);
  EXPECT_EQ(first[0].app, "web");
  EXPECT_EQ(first[1].stack, "shop");
  EXPECT_EQ(first[1].service, "api");
  EXPECT_EQ(first[1].created_at, 100u);
  EXPECT_EQ(first[1].updated_at, 100u);
  EXPECT_EQ(first[1].interval, 60u);
}

TEST(MonitorAuto, LimitAndNames) {
  std::vector<Monitor> ms;
  // With 200 monitors present a qualifying app gets none. The names m0 to m199 do not clash with
  // app-web, so it is the count that blocks it.
  for (int i = 0; i < 200; ++i) {
    auto m = Monitor::make("m" + std::to_string(i), Kind::Tcp);
    ms.push_back(m);
  }
  auto ch = monitor::auto_::reconcile(ms, Settings{}, {app("web")}, 1);
  EXPECT_TRUE(ch.added.empty());
  EXPECT_EQ(ms.size(), 200u);

  // "stack-shop-" has 11 characters, so the plain name would have 81, above the limit of 63. The
  // hashed form keeps the first 56, then adds a hyphen and six hex digits: 56 + 1 + 6 = 63.
  std::string long_service(70, 'x');
  auto name = monitor::auto_::service_monitor_name("shop", long_service);
  EXPECT_LE(name.size(), 63u);
  EXPECT_EQ(name, monitor::auto_::hashed_name("shop", long_service));
  EXPECT_EQ(name.substr(0, 56), ("stack-shop-" + long_service).substr(0, 56));
  EXPECT_EQ(name[56], '-');
  EXPECT_EQ(name.size(), 63u);
  EXPECT_EQ(monitor::auto_::service_monitor_name("shop", "API_1"), "stack-shop-api-1");
  EXPECT_EQ(monitor::auto_::exclusion("shop", "api"), "shop/api");
  // FNV-1a 64 of "shop/api", low 24 bits.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // The cast keeps a char with its high bit set from being sign-extended into the upper bits of h.
  // The product wraps modulo 2^64, which is defined for unsigned types and is what FNV expects.
  for (char c : std::string("shop/api")) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  // The padding to six digits keeps the suffix at a fixed length even when the low 24 bits are a
  // small number.
  EXPECT_EQ(monitor::auto_::hashed_name("shop", "api"), fmt::format("stack-shop-api-{:06x}", h & 0xffffff));
}

TEST(MonitorHealthPath, FromHealthcheck) {
  using Test = std::vector<std::string>;
  struct Case {
    Test test;
    std::uint16_t port;
    std::optional<std::string> path;
  };
  // A URL counts if its host is loopback and its port equals the one asked for, with 80 assumed
  // when none is written. The query stays, the fragment goes, and an empty path becomes "/". A
  // shell variable in the port or path gives nothing. Of several URLs the first on the right port
  // wins: port 9 is passed over and /y is taken.
  const std::vector<Case> cases = {
      {{"CMD", "curl", "-f", "http://localhost:8080/health"}, 8080, "/health"},
      {{"CMD", "curl", "-f", "http://localhost:8080/health"}, 3000, std::nullopt},
      {{"CMD-SHELL", "wget -qO- http://127.0.0.1/ready || exit 1"}, 80, "/ready"},
      {{"CMD", "curl", "http://localhost:8080"}, 8080, "/"},
      {{"CMD", "curl", "http://localhost:8080?full=1"}, 8080, "/?full=1"},
      {{"CMD", "curl", "http://localhost:8080/x#top"}, 8080, "/x"},
      {{"CMD", "curl", "http://[::1]:8080/v6"}, 8080, "/v6"},
      {{"CMD", "curl", "http://localhost:$PORT/health"}, 8080, std::nullopt},
      {{"CMD", "curl", "http://localhost:8080/${P}"}, 8080, std::nullopt},
      {{"CMD", "curl", "http://example.com:8080/health"}, 8080, std::nullopt},
      {{"CMD", "curl", "http://localhost:99999/health"}, 8080, std::nullopt},
      {{"CMD-SHELL", "curl 'http://localhost:8080/a';true"}, 8080, "/a"},
      {{"CMD-SHELL", "curl http://localhost:9/x http://localhost:8080/y"}, 8080, "/y"},
      {{"NONE"}, 80, std::nullopt},
      {{"CMD"}, 80, std::nullopt},
      {{"curl", "http://localhost/"}, 80, std::nullopt},
      {{"CMD-SHELL", "exec 3<>/dev/tcp/127.0.0.1/9000 && echo -e 'GET /ping HTTP/1.0\\r\\n' >&3"}, 9000, "/ping"},
      {{"CMD-SHELL", "exec 3<>/dev/tcp/127.0.0.1/9000 && echo -e 'GET /ping HTTP/1.0\\r\\n' >&3"}, 9001,
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hp::from_healthcheck(c.test, c.port), c.path) << fmt::format("{}", fmt::join(c.test, " "));
  }
}

TEST(MonitorHealthPath, UnderChooseAndSpecOf) {
  // A trailing slash on the base is ignored, and the match must end at the end of the path, a
  // slash or a question mark; that is why /apiv1 is not under /api.
  EXPECT_TRUE(hp::under("/api/", "/api"));
  EXPECT_TRUE(hp::under("/api", "/api/v1"));
  EXPECT_TRUE(hp::under("/api", "/api?x"));
  EXPECT_FALSE(hp::under("/api", "/apiv1"));
  EXPECT_TRUE(hp::under("", "/anything"));
  EXPECT_TRUE(hp::under("/", "/anything"));

  using C = hp::ChosenPath;
  // The values of C are the path asked of the app itself, the path on the domain (empty if the
  // domain cannot reach it) and a note.
  struct Case {
    std::optional<std::string> own;
    std::string domain;
    bool strip;
    std::optional<std::string> health;
    C want;
  };
  // With strip, a healthcheck's /health is /api/health on the domain. An own path goes the other
  // way: "/api?x=1" loses "/api" and gains a slash, giving "/?x=1" for the app. "/other" is not
  // under the domain's path and stays as it is.
  const std::vector<Case> cases = {
      {std::nullopt, "/api", true, "/health", C{"/health", "/api/health", "/health is the path of the app's healthcheck"}},
      {std::nullopt, "/api", false, "/health",
       C{"/health", std::nullopt,
         "the health path /health is not under the domain's path /api: checked the app's own endpoint"}},
      {std::nullopt, "/api", false, "/api/health",
       C{"/api/health", "/api/health", "/api/health is the path of the app's healthcheck"}},
      {std::nullopt, "/", false, "/health", C{"/health", "/health", "/health is the path of the app's healthcheck"}},
      {"/api/status", "/api/", true, std::nullopt, C{"/status", "/api/status", std::nullopt}},
      {"/api?x=1", "/api/", true, std::nullopt, C{"/?x=1", "/api?x=1", std::nullopt}},
      {"/other", "/api", true, std::nullopt, C{"/other", "/other", std::nullopt}},
      {std::nullopt, "/", false, std::nullopt, C{"/", "/", std::nullopt}},
      {std::nullopt, "/api", true, std::nullopt, C{"/", "/api", std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hp::choose(c.own, c.domain, c.strip, c.health, "app"), c.want) << c.own.value_or("-") << " " << c.domain;
  }

  using kyv_core::spec::DomainSpec;
  auto domain = [](std::string host, std::string path, std::uint16_t port) {
    DomainSpec d;
    d.host = std::move(host);
    d.path = std::move(path);
    d.port = port;
    return d;
  };
  auto autod = domain("auto", "/api", 8080);
  auto named = domain(" Shop.Example.com ", "/api", 9090);
  auto redirect = domain("shop.example.com", "/api", 7070);
  redirect.redirect = "https://elsewhere";
  // The ports tell which entry won. The redirect is passed over although it comes first, and the
  // named host beats "auto" although it comes later; its host matches after trimming and
  // lowercasing.
  auto got = hp::spec_of({redirect, autod, named}, "shop.example.com", "/api");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->port, 9090);
  got = hp::spec_of({redirect, autod}, "shop.example.com", "/api");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->port, 8080);
  EXPECT_FALSE(hp::spec_of({redirect}, "shop.example.com", "/api"));
  EXPECT_FALSE(hp::spec_of({named}, "shop.example.com", "/other"));
}

}  // namespace
