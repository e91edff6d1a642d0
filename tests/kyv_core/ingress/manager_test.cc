// The manager before its edge runs: passes driven by hand, the hooks, the
// org settings cache, the pre-deploy check and the workspace routes.
#include "kyv_core/ingress/manager.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kyv_core/clock.h"
#include "kyv_core/ingress/applier.h"
#include "kyv_core/ingress/claims.h"
#include "kyv_core/ingress/extra.h"
#include "kyv_core/ingress/hooks.h"
#include "kyv_core/stack/controller/controller.h"
#include "manager_fixture.h"
#include "support/errors.h"
#include "support/paths.h"
#include "support/sim.h"

namespace kyv_core::ingress {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::def_of;
using testing::entry;
using testing::org_with;

// A file that cannot be opened reads as an empty string, so a missing claims file shows up as a
// failed comparison and not as an exception. Binary mode keeps the bytes untouched for the exact
// comparison with claims::format.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream b;
  b << in.rdbuf();
  return b.str();
}

// "org host" of each served route, sorted.
std::vector<std::string> served_of(const State& s) {
  std::vector<std::string> out;
  for (const auto& r : s.served) out.push_back(r.route.org + " " + r.route.host);
  std::sort(out.begin(), out.end());
  return out;
}

// The directory, org records, printed lines and clock belong to the test and not to a manager. A
// second make() therefore behaves like a restart over the same root: it finds what is on disk,
// while state held in the earlier manager is gone.
class IngressManager : public ::testing::Test {
 protected:
  // Claims are read while the manager is being made, so a test that writes claims.json must call
  // this again afterwards for the new claims to count.
  std::shared_ptr<Manager> make(IngressConfig config = {}) {
    ManagerOptions o;
    o.read_org = orgs.reader();
    o.print = lines.sink();
    o.clock = &clock;
    return Manager::create(std::move(config), {}, nullptr, root.path(), o);
  }
  // Each pass gets an empty `last`, so nothing carries over from one pass to the next through that
  // argument. What does persist, such as claims and cached org settings, lives in the manager.
  void pass(Manager& m) {
    std::optional<nlohmann::json> last;
    m.apply_once(last);
  }
  kyv_test::TempDir root;
  testing::Orgs orgs;
  testing::Lines lines;
  clock::FakeClock clock;
};

TEST(IngressApplierPieces, TunnelListenerOfABridge) {
  struct Case {
    const char* subnet;
    const char* trusted;  // nullptr: no listener
    const char* listen;
  };
  const Case cases[] = {
      {"10.20.30.1/24", "10.20.30.0/24", "10.20.30.1:8480"},
      {"10.20.30.1/+24", "10.20.30.0/24", "10.20.30.1:8480"},
      {"10.20.30.7/32", "10.20.30.7/32", "10.20.30.7:8480"},
      {"10.20.30.7/0", "0.0.0.0/0", "10.20.30.7:8480"},
      {"10.0.0.1/33", nullptr, nullptr},
      {"10.0.0.1/+", nullptr, nullptr},
      {"10.0.0.1/-1", nullptr, nullptr},
      {"10.0.0.1/", nullptr, nullptr},
      {"10.0.0.1", nullptr, nullptr},
      {"10.0.0/24", nullptr, nullptr},
      {"fd00::1/64", nullptr, nullptr},
      {"10.0.0.1/24x", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subnet);
    auto l = applier::tunnel_listener("acme", c.subnet, 8480);
    if (!c.trusted) {
      EXPECT_FALSE(l.has_value());
      // The checks below read through `l`, which is empty in this case.
      continue;
    }
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->org, "acme");
    EXPECT_EQ(l->trusted, c.trusted);
    EXPECT_EQ(net::to_string(l->listen), c.listen);
  }
}

TEST(IngressApplierPieces, UpstreamPrefixEndsAtThePort) {
  EXPECT_EQ(hooks::upstream_prefix(*net::parse_ip("10.0.0.5")), "10.0.0.5:");
  EXPECT_EQ(hooks::upstream_prefix(*net::parse_ip("fd00::5")), "[fd00::5]:");
  EXPECT_FALSE(std::string("10.0.0.50:8080").starts_with(hooks::upstream_prefix(*net::parse_ip("10.0.0.5"))));
}

TEST_F(IngressManager, OrgSettingsAreCachedForFifteenSeconds) {
  auto m = make();
  orgs.set("acme", org_with({"example.com"}));
  EXPECT_EQ(m->org_settings("acme", false).domains, (std::vector<std::string>{"example.com"}));
  clock.advance(14s);
  m->org_settings("acme", false);
  // Fourteen seconds after the first read the entry still answers, so the count stays at one.
  // Passing true below forces a read even though the entry is fresh.
  EXPECT_EQ(orgs.reads("acme"), 1);
  m->org_settings("acme", true);
  EXPECT_EQ(orgs.reads("acme"), 2);
  clock.advance(15s);
  m->org_settings("acme", false);
  // By now 29 seconds have gone by since the first read and exactly 15 since the forced one, so
  // the entry has expired whichever of the two it is dated from.
  EXPECT_EQ(orgs.reads("acme"), 3);
  // A failed read is not cached.
  orgs.fail("beta", 1);
  EXPECT_THROW(m->org_settings("beta", false), error::Error);
  orgs.set("beta", org_with({}));
  // The clock has not moved since the failure, so this call would still throw if the failed read
  // had been stored.
  EXPECT_NO_THROW(m->org_settings("beta", false));
}

TEST_F(IngressManager, ParamsAndSocket) {
  IngressConfig c;
  c.http = config::parse_socket_addr("127.0.0.1:8080");
  c.acme_email = "ops@example.com";
  c.ca = Ca::internal();
  auto m = make(c);
  auto p = m->params();
  EXPECT_EQ(p.storage, root.path() / "ingress" / "caddy");
  EXPECT_EQ(p.admin_socket, m->admin_socket());
  EXPECT_EQ(p.email, c.acme_email);
  EXPECT_EQ(p.http, c.http);
  // Only the HTTP address was configured. The HTTPS one stays absent and is not filled with a
  // default.
  EXPECT_FALSE(p.https.has_value());
  EXPECT_EQ(p.ca, Ca::internal());
  // The directory is there as soon as the manager is made, before any pass has run.
  EXPECT_TRUE(fs::is_directory(root.path() / "ingress"));
}

// An unreadable claims file must not stop the manager from starting. It begins with no claims,
// prints one warning line and leaves a claims.json.bad beside the original path, while a missing
// file or an empty list is normal and prints nothing.
TEST_F(IngressManager, ClaimsFileAtStart) {
  const fs::path file = root.path() / "ingress" / "claims.json";
  fs::create_directories(file.parent_path());
  struct Case {
    const char* text;  // nullptr: no file
    std::size_t claims;
    bool warned;
  };
  const Case cases[] = {
      {nullptr, 0, false},
      {"[]", 0, false},
      {R"([["a.example.com","/","acme","web","app",5]])", 1, false},
      {"{not json", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    // All cases share one root, so files left by the case before would change the result of the
    // next. Removing a file that does not exist is not an error here.
    fs::remove(file);
    fs::remove(fs::path(file) += ".bad");
    // The temporary stream is flushed and closed at the end of this statement, so the text is on
    // disk before make() reads it.
    if (c.text) std::ofstream(file) << c.text;
    // The sink gathers lines across cases, and the count below must cover this case alone.
    lines.all.clear();
    auto m = make();
    EXPECT_EQ(m->snapshot().claims.size(), c.claims);
    EXPECT_EQ(lines.starting("kyv serve: ingress: ").size(), c.warned ? 1u : 0u);
    EXPECT_EQ(fs::exists(fs::path(file) += ".bad"), c.warned);
  }
}

// The first half shows that a stored claim beats a newer request, the second that the claim
// survives a pass in which its owner's record cannot be read.
TEST_F(IngressManager, OlderClaimWinsAndClaimsAreKept) {
  auto m = make();
  orgs.set("acme", org_with({"example.com"}));
  orgs.set("beta", org_with({"example.com"}));
  // beta held shop.example.com before acme asked for it.
  claims::save(root.path() / "ingress/claims.json", {{"shop.example.com", "/", "beta", "store", "web", 100}});
  m = make();
  clock.advance(1000s);
  // Both orgs may use example.com, so the domain list cannot settle who gets shop.example.com.
  // acme is listed first, so order would favour it if order decided. The stored claim has to.
  m->stacks_changed({def_of("acme", "shop", {{"web", {entry("shop.example.com"), entry("acme.example.com")}}}),
                     def_of("beta", "store", {{"web", {entry("shop.example.com")}}})});
  pass(*m);
  auto s = m->snapshot();
  EXPECT_EQ(served_of(s), (std::vector<std::string>{"acme acme.example.com", "beta shop.example.com"}));
  ASSERT_EQ(s.conflicts.size(), 1u);
  EXPECT_EQ(s.conflicts[0].route.org, "acme");
  EXPECT_EQ(s.conflicts[0].message, "shop.example.com is already served by another org");
  // The claims file holds both, byte for byte in its format.
  EXPECT_EQ(read_file(root.path() / "ingress/claims.json"), claims::format(s.claims));
  // One claim is acme's for acme.example.com and the other is beta's for shop.example.com. The
  // request that lost leaves no claim of its own.
  EXPECT_EQ(s.claims.size(), 2u);

  // One org's record fails for a pass: its claim is held, so the other org
  // does not take the host.
  orgs.fail("beta", 1);
  // Twenty seconds is past the 15-second life of cached settings. With less, the pass would use
  // the cached record and not meet the failure.
  clock.advance(20s);
  pass(*m);
  s = m->snapshot();
  EXPECT_EQ(served_of(s), (std::vector<std::string>{"acme acme.example.com"}));
  ASSERT_EQ(s.conflicts.size(), 1u);
  EXPECT_EQ(s.conflicts[0].route.org, "acme");
  // Checked before indexing, since operator[] on a map would insert an empty list and [0] would
  // then read past its end.
  ASSERT_TRUE(s.refused.contains(StackService("beta/store", "web")));
  EXPECT_EQ(s.refused[StackService("beta/store", "web")][0].reason, "org settings: org beta not found");
  ASSERT_EQ(s.claims.size(), 2u);
  clock.advance(20s);
  pass(*m);
  s = m->snapshot();
  // The failure was set for one read, so beta's record is readable again and its held claim gives
  // it the host back without any new deploy.
  EXPECT_EQ(served_of(s), (std::vector<std::string>{"acme acme.example.com", "beta shop.example.com"}));
}

TEST_F(IngressManager, RefusalsOfAPass) {
  IngressConfig c;
  auto m = make(c);  // no public address
  orgs.set("acme", org_with({"example.com"}));
  // Each service shows one outcome. "web" mixes a host outside the domains with one inside, so
  // refusal works per entry and not per service; "gen" asks for an auto host with no public
  // address to build it from; "bad" has an invalid host; "plain" has no domains and so gets no
  // refusal entry at all.
  m->stacks_changed({def_of("acme", "shop",
                            {{"web", {entry("www.example.org"), entry("ok.example.com")}},
                             {"gen", {entry("auto")}},
                             {"bad", {entry("a b")}},
                             {"plain", {}}})});
  pass(*m);
  auto s = m->snapshot();
  ASSERT_EQ(s.served.size(), 1u);
  EXPECT_EQ(s.served[0].route.host, "ok.example.com");
  // No rotation was reported for the service, yet its route is served. An empty upstream list is
  // not a reason for refusal.
  EXPECT_TRUE(s.served[0].upstreams.empty());
  const std::vector<Refusal> outside{
      {"www.example.org", "/", "www.example.org is outside org acme's domains (example.com)"}};
  EXPECT_EQ(s.refused[StackService("acme/shop", "web")], outside);
  ASSERT_EQ(s.refused.count(StackService("acme/shop", "gen")), 1u);
  const std::string auto_reason = s.refused[StackService("acme/shop", "gen")][0].reason;
  EXPECT_NE(auto_reason.find("host: auto"), std::string::npos) << auto_reason;
  ASSERT_EQ(s.refused.count(StackService("acme/shop", "bad")), 1u);
  EXPECT_EQ(s.refused.count(StackService("acme/shop", "plain")), 0u);
  // An auto host is exempt from the domain list.
  c.public_ip = net::parse_ip("203.0.113.7");
  auto m2 = make(c);
  orgs.set("acme", org_with({"example.com"}));
  // This manager shares the root with the first one but is told of "gen" alone, so the single
  // served route below must be the auto one.
  m2->stacks_changed({def_of("acme", "shop", {{"gen", {entry("auto")}}})});
  pass(*m2);
  s = m2->snapshot();
  ASSERT_EQ(s.served.size(), 1u);
  EXPECT_TRUE(s.served[0].route.is_auto);
  EXPECT_TRUE(s.refused.empty());
}

// A wake is seen as a step of the generation counter. No pass runs here, so nothing is served and
// the decision rests on whether the service has domains and whether its list changed.
TEST_F(IngressManager, RotationWakesOnlyOnAChangeThatMatters) {
  auto m = make();
  orgs.set("acme", org_with({}));
  m->stacks_changed({def_of("acme", "shop", {{"web", {entry("a.example.com")}}, {"db", {}}})});
  const auto ip1 = *net::parse_ip("10.0.0.5");
  const auto ip2 = *net::parse_ip("10.0.0.6");
  struct Step {
    const char* service;
    std::vector<net::IpAddr> ips;
    bool wakes;
  };
  // The steps run in order on one manager, each judged against the list the step before left
  // behind. For "web" that is nothing, then ip1, then ip1 again, which is no change, then both
  // addresses, then the same two swapped.
  const Step steps[] = {
      {"web", {}, true},          // no entry yet: still a change for a service with domains
      {"web", {ip1}, true},
      {"web", {ip1}, false},      // the same list
      {"web", {ip1, ip2}, true},
      {"web", {ip2, ip1}, true},  // order counts
      {"db", {ip1}, false},       // no domains, nothing served: stored only
      {"nosuch", {ip1}, false},
      {"web", {}, true},
  };
  for (const auto& st : steps) {
    auto before = m->snapshot().generation;
    m->rotation("acme/shop", st.service, st.ips);
    EXPECT_EQ(m->snapshot().generation - before, st.wakes ? 1u : 0u) << st.service << " " << st.ips.size();
  }
  auto s = m->snapshot();
  // An empty list removes the entry instead of storing an empty one. The list for "db" is kept
  // although it woke nothing, so it is at hand if the service gains a domain later.
  EXPECT_FALSE(s.rotation.contains(StackService("acme/shop", "web")));
  EXPECT_EQ(s.rotation.at(StackService("acme/shop", "db")), std::vector<net::IpAddr>{ip1});
}

TEST_F(IngressManager, UpstreamsFollowTheRotation) {
  auto m = make();
  orgs.set("acme", org_with({}));
  m->stacks_changed({def_of("acme", "shop", {{"web", {entry("a.example.com", 8080), entry("b.example.com", 9090)}}})});
  m->rotation("acme/shop", "web", {*net::parse_ip("10.0.0.5"), *net::parse_ip("fd00::5")});
  pass(*m);
  auto s = m->snapshot();
  ASSERT_EQ(s.served.size(), 2u);
  std::vector<std::string> ups;
  // Addresses come from the rotation and the port from the route. served[1] is b.example.com on
  // 9090, so both replicas appear with 9090, while a.example.com would pair the same addresses
  // with 8080.
  for (const auto& u : s.served[1].upstreams) ups.push_back(net::to_string(u));
  EXPECT_EQ(ups, (std::vector<std::string>{"10.0.0.5:9090", "[fd00::5]:9090"}));
  m->rotation("acme/shop", "web", {});
  pass(*m);
  // With the rotation emptied the route stays in the served list and just loses its upstreams.
  EXPECT_TRUE(m->snapshot().served[0].upstreams.empty());
}

TEST_F(IngressManager, DomainsAreServedThenConflictsThenRefusals) {
  IngressConfig c;
  c.http = config::parse_socket_addr("127.0.0.1:8080");
  auto m = make(c);
  orgs.set("acme", org_with({"example.com"}));
  orgs.set("beta", org_with({"example.com"}));
  claims::save(root.path() / "ingress/claims.json", {{"taken.example.com", "/", "beta", "b", "web", 1}});
  m = make(c);
  m->stacks_changed({def_of("acme", "a", {{"web", {entry("mine.example.com"), entry("taken.example.com"),
                                                   entry("x.example.org")}}}),
                     def_of("beta", "b", {{"web", {entry("taken.example.com")}}})});
  pass(*m);
  auto rows = m->domains("acme/a", "web");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].host, "mine.example.com");
  // No rotation was reported for the service, hence a served route without replicas.
  EXPECT_EQ(rows[0].state, "no-replicas");
  EXPECT_EQ(rows[1].host, "taken.example.com");
  EXPECT_EQ(rows[1].state, "conflict");
  EXPECT_EQ(rows[1].cert, "none");
  EXPECT_EQ(rows[1].message, "taken.example.com is already served by another org");
  // A conflicting route is served by nothing, so it has neither a provider nor a certificate.
  EXPECT_EQ(rows[1].provider, "");
  EXPECT_EQ(rows[2].host, "x.example.org");
  EXPECT_EQ(rows[2].state, "refused");
  EXPECT_FALSE(rows[2].https);
  // The controller's form: the records as JSON, absent fields left out.
  auto json_rows = m->observer()->domains("acme/a", "web");
  ASSERT_EQ(json_rows.size(), 3u);
  EXPECT_EQ(json_rows[1], rows[1].serialize());
  EXPECT_FALSE(json_rows[1].contains("upstreams"));
  // An unknown service gives an empty list and not an error.
  EXPECT_TRUE(m->domains("beta/b", "nosuch").empty());
}

TEST_F(IngressManager, DrainWithoutAServedRouteReturnsAtOnce) {
  auto m = make();
  // Never started, so no pass would ever finish: only the served check
  // lets it return.
  auto t0 = std::chrono::steady_clock::now();
  m->drain("acme/a", "web", *net::parse_ip("10.0.0.5"), 30s);
  // Text that is no IP address must also return quietly, without throwing through the observer.
  m->observer()->drain("acme/a", "web", "not an address", 30s);
  // Timed on the real clock, since the fake one stands still and would show no delay. The 5-second
  // bound leaves room for a slow machine and is still well below the 30-second drain time.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(IngressManager, PreDeployCheck) {
  IngressConfig c;
  c.public_ip = net::parse_ip("203.0.113.7");
  auto m = make(c);
  orgs.set("acme", org_with({"example.com"}));
  orgs.set("beta", org_with({"example.com"}));
  claims::save(root.path() / "ingress/claims.json",
               {{"shop.example.com", "/", "beta", "store", "web", 1}, {"api.example.com", "/", "beta", "store", "api", 1}});
  m = make(c);
  // No pass has run, so the check works from the claims loaded at the start and the stacks given
  // here. The invalid entry in beta/broken must not get in the way of checking other stacks.
  m->stacks_changed({def_of("beta", "store", {{"web", {entry("shop.example.com")}}, {"api", {entry("api.example.com")}}}),
                     def_of("beta", "broken", {{"web", {entry("a b")}}})});
  struct Case {
    std::shared_ptr<const stack::StackDef> def;
    const char* error;  // nullptr: passes
  };
  // In "two" both services clash, and the one message names them both, api before web, so a user
  // can fix everything in one go. For "badentry" the expected text is just the beginning, as the
  // comparison is by prefix.
  const Case cases[] = {
      {def_of("acme", "plain", {{"web", {}}}), nullptr},
      {def_of("acme", "gen", {{"web", {entry("auto")}}}), nullptr},
      {def_of("acme", "free", {{"web", {entry("free.example.com")}}}), nullptr},
      {def_of("beta", "store", {{"web", {entry("shop.example.com")}}}), nullptr},  // its own claims
      {def_of("acme", "outside", {{"web", {entry("shop.example.org")}}}),
       "shop.example.org is outside org acme's domains (example.com)"},
      {def_of("acme", "two", {{"api", {entry("api.example.com")}}, {"web", {entry("shop.example.com")}}}),
       "domain conflict: service api: api.example.com is already served by another org; "
       "service web: shop.example.com is already served by another org"},
      {def_of("acme", "badentry", {{"web", {entry("a b")}}}), "service web: domain "},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.def->name);
    int reads = orgs.reads("acme");
    if (!cs.error) {
      EXPECT_NO_THROW(m->check(*cs.def));
    } else {
      std::string msg = kyv_test::message_of([&] { m->check(*cs.def); });
      EXPECT_TRUE(msg.starts_with(cs.error)) << msg;
    }
    if (cs.def->name == "plain") {
      // A stack without domains passes without its org's record being read, so an unreadable
      // record cannot block it.
      EXPECT_EQ(orgs.reads("acme"), reads);
    }
  }
  // An org whose record cannot be read refuses the deploy with that error.
  orgs.fail("acme", 1);
  // The clock has not moved since the cases above read acme's record, and the same stack passed
  // there. That it throws now shows the check reads the record anew and does not settle for cached
  // settings.
  EXPECT_THROW(m->check(*def_of("acme", "free", {{"web", {entry("free.example.com")}}})), error::Error);
}

TEST_F(IngressManager, WorkspaceRoutes) {
  auto m = make();
  orgs.set("acme", org_with({"example.com"}));
  orgs.set("beta", org_with({"example.com"}));
  claims::save(root.path() / "ingress/claims.json",
               {{"dev.example.com", "/", "acme", "workspace:dev", "port-8080", 1},
                {"shop.example.com", "/", "beta", "store", "web", 1}});
  m = make();
  m->stacks_changed({def_of("beta", "store", {{"web", {entry("shop.example.com")}}})});
  // Before the workspaces speak, their claims are held.
  pass(*m);
  // No list of workspace routes has been set yet, and that silence is not taken as "no routes".
  // Otherwise a restart would release dev.example.com before its workspace could ask for it again.
  EXPECT_EQ(m->snapshot().claims.size(), 2u);

  // The host is given in mixed case but has to match the claim and appear in the served list as
  // dev.example.com.
  domain::Route r = extra::workspace_route(org::OrgId::parse("acme"), "dev", 8080, "Dev.Example.com", std::nullopt);
  EXPECT_NO_THROW(m->check_extra(r));
  domain::Route taken = extra::workspace_route(org::OrgId::parse("acme"), "dev", 9090, "shop.example.com", std::nullopt);
  EXPECT_EQ(kyv_test::message_of([&] { m->check_extra(taken); }),
            "domain conflict: shop.example.com is already served by another org");

  auto g0 = m->snapshot().generation;
  std::vector<domain::ExtraRoute> extras{{r, net::parse_ip("10.0.0.9")}};
  m->set_extras(extras);
  m->set_extras(extras);
  // Setting the same list a second time changes nothing, so two calls raise the generation by one.
  EXPECT_EQ(m->snapshot().generation, g0 + 1);
  pass(*m);
  auto s = m->snapshot();
  EXPECT_EQ(served_of(s), (std::vector<std::string>{"acme dev.example.com", "beta shop.example.com"}));
  for (const auto& sv : s.served) {
    if (sv.route.host != "dev.example.com") continue;
    ASSERT_EQ(sv.upstreams.size(), 1u);
    EXPECT_EQ(net::to_string(sv.upstreams[0]), "10.0.0.9:8080");
  }
  auto rows = m->extra_status(r);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, "off");  // no HTTPS listener on this manager

  // Unpublished: the claim goes with the next pass.
  m->set_extras({});
  pass(*m);
  EXPECT_EQ(m->snapshot().claims.size(), 1u);
}

TEST_F(IngressManager, CertificateEventsWithoutAnEdge) {
  IngressConfig c;
  c.ca = Ca::internal();
  auto m = make(c);
  orgs.set("acme", org_with({}));
  // Two services share one host under different paths. Certificate state is kept by host, so both
  // depend on the same entry.
  m->stacks_changed({def_of("acme", "a", {{"web", {entry("a.example.com")}}, {"api", {entry("a.example.com", 8080, false, "/api")}}})});
  pass(*m);
  m->cert_event(caddy::log::Issued{"a.example.com", "local"});
  m->cert_event(caddy::log::Issued{"b.example.com", "acme-v02.api.letsencrypt.org-directory"});  // another issuer
  auto s = m->snapshot();
  ASSERT_TRUE(s.certs.contains("a.example.com"));
  EXPECT_EQ(s.certs["a.example.com"].state, "issued");
  EXPECT_FALSE(s.certs.contains("b.example.com"));
  m->cert_event(caddy::log::Failed{"a.example.com", "no way"});
  s = m->snapshot();
  // The failure event carries a host and a message but no issuer, yet the record names one. The
  // time is the fake clock's, which this test does not advance.
  EXPECT_EQ(s.certs["a.example.com"], (CertState{"failed", "local", "no way", 1'700'000'000}));
}

TEST(IngressOrgRecord, SettingsFromTheOrgsProject) {
  kyv_test::Sim sim;
  client::Client c;
  c.socket = sim.socket();
  struct Case {
    const char* org;
    nlohmann::json config;
    OrgIngress want;
  };
  // "plain" has a project without ingress keys and gets the default settings, whereas an org with
  // no project at all throws, as the last line checks. The domain list is split at commas, and a
  // wildcard entry is kept as written.
  const Case cases[] = {
      {"plain", nlohmann::json::object(), {}},
      {"tun",
       {{"user.kyv.ingress", "cloudflare-tunnel"},
        {"user.kyv.domains", "example.com,*.example.org"},
        {"user.kyv.ingress.cloudflare.account", "acct"},
        {"user.kyv.ingress.cloudflare.zone", "z1"}},
       {{"example.com", "*.example.org"}, "acct", "z1", std::nullopt, true}},
      // Only the exact lower-case provider selects the tunnel.
      {"upper", {{"user.kyv.ingress", "Cloudflare-Tunnel"}}, {}},
      {"caddy", {{"user.kyv.ingress", "caddy"}}, {}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.org);
    nlohmann::json config = cs.config;
    config["user.kyv.org"] = cs.org;
    sim.create_project(fmt::format("kyv-{}", cs.org), config);
    EXPECT_EQ(org_ingress_of(c, cs.org), cs.want);
  }
  EXPECT_THROW(org_ingress_of(c, "missing"), error::Error);
}

TEST(IngressCaddyVersion, TrustedProxiesFromTheVersionLine) {
  kyv_test::TempDir tmp;
  struct Case {
    const char* script;
    bool want;
  };
  // The cut lies above 2.6.2 and no higher than 2.7.0, with or without the leading v. Parts
  // compare as numbers: 2.11.6 passes because 11 is more than 7, though as text it would sort
  // before it. When no version can be read, from odd output, a failing program or a missing
  // binary, the answer is true.
  const Case cases[] = {
      {"echo 'v2.11.6 h1:abc='", true},
      {"echo '2.6.2'", false},
      {"echo 'v2.7.0'", true},
      {"echo 'v3.0.1'", true},
      {"echo 'v1.9.9'", false},
      {"echo 'something else'", true},
      {"exit 1", true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    fs::path bin = tmp.path() / fmt::format("caddy{}", i++);
    // The stream must be closed before the script runs, as Linux refuses to execute a file that is
    // open for writing. The temporary closes at the end of the statement.
    std::ofstream(bin) << "#!/bin/sh\n" << c.script << "\n";
    // Without the execute bit the script could not run, and a failed run counts as true, which
    // would break the cases that expect false.
    fs::permissions(bin, fs::perms::owner_all);
    EXPECT_EQ(knows_trusted_proxies(bin), c.want);
  }
  EXPECT_TRUE(knows_trusted_proxies(tmp.path() / "nosuch"));
}

}  // namespace
}  // namespace kyv_core::ingress
