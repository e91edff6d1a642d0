/*
 * Exercises the rules that turn a service's domain entries into routes and decide who may serve a
 * host. Entries are validated and expanded into routes by routes_for, and resolve then settles
 * rival routes by the age of their claims. The string rules are driven by tables of input and
 * expected text, while the resolve tests build routes and claims by hand and check the accepted
 * routes, the conflicts and the claims to store. Messages are compared in full, so any rewording
 * in the domain code has to be repeated here.
 */
#include "kyv_core/ingress/domain.h"

#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "kyv_core/text.h"

#include <fmt/format.h>

namespace kyv_core::ingress::domain {
namespace {

// The default port keeps an entry valid, so a case has to break only the rule it is about. Cases
// that set just a redirect pass std::nullopt, because an entry needs one of the two.
spec::DomainSpec entry(std::string host, std::optional<std::uint16_t> port = 8080) {
  spec::DomainSpec d;
  d.host = std::move(host);
  d.port = port;
  return d;
}

// Each expected message starts with the service name handed to validate ("app") and the host of
// the entry at fault, followed by the rule it breaks. An empty list is valid.
TEST(IngressDomain, ValidateNamesTheEntryAndTheRule) {
  struct Case {
    std::vector<spec::DomainSpec> entries;
    const char* message;  // nullptr: valid
  };
  // Takes the entry by value and returns the edited copy, which lets a row set extra fields inside
  // the table's initializer.
  auto with = [](spec::DomainSpec d, auto f) {
    f(d);
    return d;
  };
  const Case cases[] = {
      {{}, nullptr},
      {{entry("shop.example.com"), entry("*.example.com"), entry("auto")}, nullptr},
      {{entry("shop.example.com", std::nullopt)}, "service app: domain \"shop.example.com\": needs port (or redirect)"},
      {{entry("shop.example.com", 0)}, "service app: domain \"shop.example.com\": port must be 1-65535"},
      {{entry("shop")}, "service app: domain \"shop\": a hostname needs a domain (app.example.com)"},
      {{entry("10.0.0.1")},
       "service app: domain \"10.0.0.1\": an IP address is not a hostname; use host: auto for a generated name"},
      {{entry("*.com")}, "service app: domain \"*.com\": a wildcard needs a domain under it (*.example.com)"},
      {{entry("a.incus")}, "service app: domain \"a.incus\": .incus names are internal"},
      {{entry("a_b.example.com")},
       "service app: domain \"a_b.example.com\": label \"a_b\" is not a DNS label ([a-z0-9-], at most 63, no leading "
       "or trailing -)"},
      {{with(entry("a.example.com", std::nullopt), [](auto& d) { d.redirect = "ftp://x"; })},
       "service app: domain \"a.example.com\": redirect \"ftp://x\" must be an http(s):// URL"},
      {{with(entry("a.example.com", std::nullopt), [](auto& d) { d.redirect = "https:///x"; })},
       "service app: domain \"a.example.com\": redirect \"https:///x\" is not a URL"},
      {{with(entry("a.example.com", std::nullopt), [](auto& d) { d.redirect = "https://b.example.com"; })}, nullptr},
      {{with(entry("a.example.com"), [](auto& d) { d.strip_prefix = true; })},
       "service app: domain \"a.example.com\": strip_prefix needs a path"},
      {{with(entry("www.example.com"), [](auto& d) { d.www_redirect = true; })},
       "service app: domain \"www.example.com\": www_redirect goes on the bare name (example.com), not a www, "
       "wildcard or auto host"},
      {{with(entry("a.example.com"), [](auto& d) { d.path = "api"; })},
       "service app: domain \"a.example.com\": path \"api\" must start with /"},
      {{with(entry("a.example.com"), [](auto& d) { d.path = "/a/../b"; })},
       "service app: domain \"a.example.com\": path \"/a/../b\" is not normalized"},
      {{entry("App.example.com"), with(entry("app.example.com"), [](auto& d) { d.path = "/"; })},
       "service app: domain \"app.example.com\": app.example.com/ is listed twice"},
      {{with(entry("a.example.com"), [](auto& d) { d.path = "/api/"; }),
        with(entry("a.example.com"), [](auto& d) { d.path = "/api"; })},
       "service app: domain \"a.example.com\": a.example.com/api is listed twice"},
  };
  for (const auto& c : cases) {
    if (!c.message) {
      EXPECT_NO_THROW(validate("app", c.entries));
      continue;
    }
    // ADD_FAILURE is reached only if validate returns, and it records the miss without throwing,
    // so the handler below sees errors from validate alone. An exception of another type leaves
    // the loop and fails the whole test.
    try {
      validate("app", c.entries);
      ADD_FAILURE() << c.message;
    } catch (const error::Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// check_host returns nothing for a good name and otherwise the bare rule, without the service and
// domain prefix that validate adds. It expects a lower-cased name: "App.example.com" is refused
// here, although validate accepts that spelling.
TEST(IngressDomain, CheckHostRules) {
  const std::string label_msg = "is not a DNS label ([a-z0-9-], at most 63, no leading or trailing -)";
  struct Case {
    std::string host;
    std::optional<std::string> message;
  };
  // Three labels of 63, one of 61 and three dots make 253 bytes, the longest name allowed. Adding
  // one "d" gives 254 while the last label is still only 62, so that row can fail on the total
  // length alone.
  std::string long_ok = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                        std::string(61, 'd');  // 253 bytes
  // Where several rules could apply, the expected text fixes which one is reported: "" is a length
  // error rather than an empty label, and "*" lacks a domain rather than being a bad label. A
  // trailing dot counts as an empty last label, and "*" is accepted only as the first label.
  // Numeric labels are fine as long as the whole name is not an address.
  const Case cases[] = {
      {"app.example.com", std::nullopt},
      {"1.2.3.4.example.com", std::nullopt},
      {"*.example.com", std::nullopt},
      {long_ok, std::nullopt},
      {long_ok + "d", "a hostname is 1-253 characters"},
      {"", "a hostname is 1-253 characters"},
      {"10.0.0.1", "an IP address is not a hostname; use host: auto for a generated name"},
      {"::1", "an IP address is not a hostname; use host: auto for a generated name"},
      {"*", "a hostname needs a domain (app.example.com)"},
      {"localhost", "a hostname needs a domain (app.example.com)"},
      {"*.com", "a wildcard needs a domain under it (*.example.com)"},
      {"app.example.com.", "label \"\" " + label_msg},
      {"a..example.com", "label \"\" " + label_msg},
      {"a.*.example.com", "label \"*\" " + label_msg},
      {"App.example.com", "label \"App\" " + label_msg},
      {"-a.example.com", "label \"-a\" " + label_msg},
      {std::string(64, 'a') + ".example.com", "label \"" + std::string(64, 'a') + "\" " + label_msg},
      {"app.localhost", ".localhost names are internal"},
      {"db.incus", ".incus names are internal"},
      {"web.kyv", ".kyv names are internal"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_host(c.host), c.message) << c.host;
}

// normalize_path gives back the cleaned prefix, or an empty string with the reason stored in err.
// No path, an empty one and blanks all mean "/".
TEST(IngressDomain, NormalizePathRules) {
  struct Case {
    std::optional<std::string> path;
    std::string want;  // empty: refused with `message`
    std::string message;
  };
  // Surrounding blanks and one trailing slash are removed, so " /api/ " becomes "/api", but
  // "/a/b///" is refused instead of being collapsed. The order of checks shows in rows with two
  // faults: "api?" reports the missing slash before the bad character, and "/a%20/../" reports the
  // % before the dot segment.
  const Case cases[] = {
      {std::nullopt, "/", ""},
      {"", "/", ""},
      {"   ", "/", ""},
      {" /api/ ", "/api", ""},
      {"/a/b///", "", "path \"/a/b///\" is not normalized"},
      {"/.well-known/acme", "/.well-known/acme", ""},
      {"/api//x", "", "path \"/api//x\" is not normalized"},
      {"/a/./b", "", "path \"/a/./b\" is not normalized"},
      {"/a/..", "", "path \"/a/..\" is not normalized"},
      {"/a b", "", "path \"/a b\": a plain prefix, without ? # * % or braces"},
      {"/a\u00a0b", "", "path \"/a\u00a0b\": a plain prefix, without ? # * % or braces"},
      {"/a?x", "", "path \"/a?x\": a plain prefix, without ? # * % or braces"},
      {"/{id}", "", "path \"/{id}\": a plain prefix, without ? # * % or braces"},
      {"/a%20/../", "", "path \"/a%20/../\": a plain prefix, without ? # * % or braces"},
      {"api", "", "path \"api\" must start with /"},
      {"api?", "", "path \"api?\" must start with /"},
  };
  for (const auto& c : cases) {
    // A fresh err for each row keeps the message of a refused path from showing up in the next
    // one. An unset err is compared as the empty message of the accepted rows.
    std::optional<std::string> err;
    EXPECT_EQ(normalize_path(c.path, &err), c.want) << c.path.value_or("(none)");
    EXPECT_EQ(err.value_or(""), c.message) << c.path.value_or("(none)");
  }
}

// The parse result is dereferenced without a check, so pass only literals that are valid
// addresses.
net::IpAddr ip(const char* text) { return *net::parse_ip(text); }

// Leaves the fields it does not take at their defaults. The URL and resolve cases depend on that,
// for instance on tls being on unless a test turns it off.
Route route(std::string org, std::string stack, std::string service, std::string host, std::string path = "/") {
  Route r;
  r.org = std::move(org);
  r.stack = std::move(stack);
  r.service = std::move(service);
  r.host = std::move(host);
  r.path = std::move(path);
  r.port = 80;
  return r;
}

TEST(IngressDomain, RoutesForEntries) {
  auto acme = org::OrgId::parse("acme");
  // Blanks and capitals in the host, plus the trailing slash in the path, show that routes_for
  // cleans both: the route below has app.example.com and /api.
  spec::DomainSpec upper = entry(" App.Example.COM ");
  upper.path = "/api/";
  upper.strip_prefix = true;
  auto got = routes_for(acme, "shop", "web", {upper}, std::nullopt);
  ASSERT_EQ(got.size(), 1u);
  Route want = route("acme", "shop", "web", "app.example.com", "/api");
  want.port = 8080;
  want.strip_prefix = true;
  EXPECT_EQ(got[0], want);

  // A redirect wins over a port; www_redirect puts its alias first, with the
  // entry's scheme.
  spec::DomainSpec both = entry("example.com");
  both.redirect = "https://elsewhere.example.org/x";
  both.www_redirect = true;
  both.https = false;
  got = routes_for(acme, "shop", "web", {both}, std::nullopt);
  // One entry yields two routes here, so the size is asserted first: a shorter result would make
  // the indexing below read past the end.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].host, "www.example.com");
  // The alias points to the bare name of the entry and not to the entry's own redirect target, so
  // a visitor of www takes two hops. It is http because https was switched off above.
  EXPECT_EQ(got[0].redirect, "http://example.com");
  EXPECT_TRUE(got[0].www_alias);
  EXPECT_FALSE(got[0].tls);
  EXPECT_FALSE(got[0].port);
  EXPECT_EQ(got[1].redirect, "https://elsewhere.example.org/x");
  EXPECT_FALSE(got[1].port);
  EXPECT_FALSE(got[1].www_alias);

  // Without a redirect of its own the bare name keeps its port, and only the alias in front of it
  // redirects, this time with the default https scheme.
  spec::DomainSpec www = entry("example.com");
  www.www_redirect = true;
  got = routes_for(acme, "shop", "web", {www}, std::nullopt);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].redirect, "https://example.com");
  EXPECT_EQ(got[1].port, 8080);

  got = routes_for(acme, "shop", "web", {entry("auto")}, ip("203.0.113.7"));
  ASSERT_EQ(got.size(), 1u);
  // The generated label is service, stack and org joined by dashes, followed by the public address
  // with its dots turned into dashes.
  EXPECT_EQ(got[0].host, "web-shop-acme.203-0-113-7.sslip.io");
  EXPECT_TRUE(got[0].is_auto);

  struct Failure {
    std::optional<net::IpAddr> public_ip;
    std::string message;
  };
  // A missing address and an IPv6 one are separate refusals, and only the first names the service.
  const Failure failures[] = {
      {std::nullopt, "service web: host: auto needs the server's public address (kyv serve --ingress-public-ip)"},
      {ip("2001:db8::1"), "host: auto needs an IPv4 public address, not 2001:db8::1"},
  };
  for (const auto& f : failures) {
    try {
      routes_for(acme, "shop", "web", {entry("auto")}, f.public_ip);
      ADD_FAILURE() << f.message;
    } catch (const error::Error& e) {
      EXPECT_EQ(e.code(), "invalid") << e.message();
      EXPECT_EQ(e.message(), f.message);
    }
  }
  // validate alone accepts host: auto without an address.
  EXPECT_NO_THROW(validate("web", {entry("auto")}));
}

// A DNS label holds at most 63 bytes, so a longer generated name is cut and given a hash, while
// one that just fits (2 + 59 + 2 = 63) is left alone.
TEST(IngressDomain, AutoHostShortensLongLabels) {
  auto org = org::OrgId::parse("o");
  // service "s", org "o": the label is "s-" + stack + "-o".
  std::string stack59(59, 'x');  // 63-byte label stays whole
  EXPECT_EQ(auto_host(org, stack59, "s", ip("203.0.113.7")), "s-" + stack59 + "-o.203-0-113-7.sslip.io");
  // The suffix "-" plus eight hex digits takes 9 of the 63 bytes, leaving 54. A cut there keeps
  // "s-", the 51 x and the first of the four dashes. That dash must go before the suffix is added,
  // or two would stand in a row, so the label ends up 53 + 9 = 62 bytes long.
  std::string stack66 = std::string(51, 'x') + "----" + std::string(11, 'y');  // 70-byte label
  std::string full = "s-" + stack66 + "-o";
  ASSERT_EQ(full.size(), 70u);
  std::string host = auto_host(org, stack66, "s", ip("203.0.113.7"));
  std::string label = host.substr(0, host.find('.'));
  // The hash covers the full 70-byte label, not the shortened one, so long names that share their
  // beginning still get different hosts, barring a hash collision.
  EXPECT_EQ(label, "s-" + std::string(51, 'x') + fmt::format("-{:08x}", text::fnv1a32(full)));
  EXPECT_LE(label.size(), 63u);
  // The service name is sanitised; the stack and org are used as given.
  EXPECT_EQ(auto_host(org, "st", "My App", ip("1.2.3.4")), "my-app-st-o.1-2-3-4.sslip.io");
}

TEST(IngressDomain, AllowedAndOverlaps) {
  struct AllowCase {
    const char* host;
    std::vector<std::string> list;
    bool want;
  };
  // An empty list lets through plain names but no wildcard. A listed "example.com" covers itself
  // and names at any depth below it, yet a wildcard host needs a wildcard in the list. Matching
  // respects label borders, which is why badexample.com is not under example.com.
  const AllowCase allow[] = {
      {"anything.example.org", {}, true},
      {"*.example.org", {}, false},
      {"example.com", {"example.com"}, true},
      {"a.b.example.com", {"example.com"}, true},
      {"example.com", {"*.example.com"}, true},
      {"deep.a.example.com", {"*.example.com"}, true},
      {"badexample.com", {"example.com"}, false},
      {"*.a.example.com", {"example.com"}, false},
      {"*.a.example.com", {"*.example.com"}, true},
      {"*.example.com", {"*.example.com"}, true},
      {"*.example.com", {"*.a.example.com"}, false},
      {"shop.example.com", {"example.org", "example.net"}, false},
  };
  for (const auto& c : allow) EXPECT_EQ(allowed(c.host, c.list), c.want) << c.host;

  struct OverlapCase {
    const char* a;
    const char* b;
    bool want;
  };
  // Here a wildcard stands for exactly one label, unlike in the list above: *.example.com meets
  // shop.example.com but neither example.com nor a.b.example.com. The result does not depend on
  // the order of the two names, as the swapped pair shows.
  const OverlapCase overlap[] = {
      {"a.example.com", "a.example.com", true},  {"*.example.com", "shop.example.com", true},
      {"shop.example.com", "*.example.com", true}, {"*.example.com", "example.com", false},
      {"*.example.com", "a.b.example.com", false}, {"*.example.com", "*.a.example.com", false},
      {"*.example.com", "*.example.com", true},  {"a.example.com", "b.example.com", false},
  };
  for (const auto& c : overlap) EXPECT_EQ(overlaps(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(IngressDomain, RedirectKeepsPathAndUrl) {
  struct Keep {
    const char* target;
    bool want;
  };
  // A target made of only a host, with or without slashes after it, keeps the path of the request.
  // Any real path in the target, such as /landing, replaces it. A missing scheme makes no
  // difference.
  const Keep keep[] = {{"https://example.com", true},
                       {"https://example.com/", true},
                       {"http://example.com/landing", false},
                       {"https://example.com//", true},
                       {"example.com", true},
                       {"https://example.com/a/", false}};
  for (const auto& k : keep) EXPECT_EQ(redirect_keeps_path(k.target), k.want) << k.target;

  Route tls = route("a", "s", "w", "shop.example.com");
  Route plain = route("a", "s", "w", "shop.example.com", "/api");
  plain.tls = false;
  struct UrlCase {
    const Route* r;
    std::optional<std::uint16_t> https, http;
    const char* want;
  };
  // The route's tls picks which of the two ports counts. The port is left out when it is the
  // scheme's default, 443 or 80, and also when it is unknown: the third row does not fall back to
  // the http port 8080.
  const UrlCase urls[] = {
      {&tls, 443, 80, "https://shop.example.com/"},
      {&tls, 8443, 80, "https://shop.example.com:8443/"},
      {&tls, std::nullopt, 8080, "https://shop.example.com/"},
      {&plain, 443, 8080, "http://shop.example.com:8080/api"},
      {&plain, 443, 80, "http://shop.example.com/api"},
  };
  for (const auto& u : urls) EXPECT_EQ(u.r->url(u.https, u.http), u.want);
}

TEST(IngressDomain, ResolveOldestClaimWins) {
  Route b_shop = route("b", "st", "web", "shop.example.com");
  Route a_wild = route("a", "st", "web", "*.example.com");
  // Builds the claim that belongs to a route, so that resolve recognises the route as its holder
  // and ranks it by since, where the smaller number is older and wins.
  auto claim = [](const Route& r, std::uint64_t since) { return Claim{r.host, r.path, r.org, r.stack, r.service, since}; };

  // The wildcard covers shop.example.com and the orgs differ, so only one can stay. The claim from
  // 50 beats the one from 100 although its route is listed second. The message hides who holds the
  // host, since the holder is another org.
  auto res = resolve({a_wild, b_shop}, {claim(b_shop, 50), claim(a_wild, 100)}, 1000);
  ASSERT_EQ(res.routes.size(), 1u);
  EXPECT_EQ(res.routes[0], b_shop);
  ASSERT_EQ(res.conflicts.size(), 1u);
  EXPECT_EQ(res.conflicts[0].route, a_wild);
  EXPECT_EQ(res.conflicts[0].message, "*.example.com is already served by another org");

  // With the two times swapped the outcome flips, which shows that age decides and not how
  // specific the host is.
  res = resolve({a_wild, b_shop}, {claim(b_shop, 100), claim(a_wild, 50)}, 1000);
  ASSERT_EQ(res.routes.size(), 1u);
  EXPECT_EQ(res.routes[0], a_wild);
  EXPECT_EQ(res.conflicts.at(0).message, "shop.example.com is already served by another org");

  // Same org, same host and path, no claims: the tie-break picks alpha.
  Route alpha = route("a", "alpha", "one", "app.example.com", "/api");
  Route beta = route("a", "beta", "two", "app.example.com", "/api");
  res = resolve({beta, alpha}, {}, 7);
  ASSERT_EQ(res.routes.size(), 1u);
  EXPECT_EQ(res.routes[0], alpha);
  EXPECT_EQ(res.conflicts.at(0).message, "app.example.com/api is already served by alpha/one");
  // Only the winner gets a claim, stamped with the time passed in (7). The refused beta gets none
  // and so gains no seniority from having asked.
  EXPECT_EQ(res.claims, (std::vector<Claim>{claim(alpha, 7)}));
  Route root_a = route("a", "alpha", "one", "app.example.com");
  Route root_b = route("a", "beta", "two", "app.example.com");
  // For the root path the message gives the host alone, without a trailing slash.
  EXPECT_EQ(resolve({root_b, root_a}, {}, 7).conflicts.at(0).message,
            "app.example.com is already served by alpha/one");

  // One org: different paths of a host, and a wildcard with a name it covers.
  Route api = route("a", "alpha", "api", "app.example.com", "/api");
  Route wild = route("a", "alpha", "any", "*.example.com");
  // Inside one org only an identical host and path collide, so overlapping names may live side by
  // side. The same wildcard and name in two orgs would conflict, as above.
  res = resolve({root_a, api, wild}, {}, 7);
  EXPECT_EQ(res.routes.size(), 3u);
  EXPECT_TRUE(res.conflicts.empty());

  // Claims of routes no longer wanted are dropped; kept ones keep their time.
  res = resolve({root_a}, {claim(root_a, 3), claim(api, 4)}, 9);
  EXPECT_EQ(res.claims, (std::vector<Claim>{claim(root_a, 3)}));

  // Unclaimed routes come after all claimed ones.
  Route late = route("z", "s", "w", "app.example.com");
  // The claim dates from 999, just before the current time of 1000, and still beats root_a, which
  // is listed first but holds no claim.
  res = resolve({root_a, late}, {claim(late, 999)}, 1000);
  EXPECT_EQ(res.routes, (std::vector<Route>{late}));
  EXPECT_EQ(res.claims, (std::vector<Claim>{claim(late, 999)}));
}

TEST(IngressDomain, ResolveHeldClaimsKeepTheirHost) {
  // Org a's settings could not be read this pass, so its route is missing;
  // its claim still holds the host against org b.
  Route a_shop = route("a", "st", "web", "shop.example.com");
  Route b_shop = route("b", "st", "web", "shop.example.com");
  Route b_any = route("b", "st", "any", "*.example.com");
  Claim held{"shop.example.com", "/", "a", "st", "web", 10};
  // Marks the claims that must survive without a matching route, here those of org a.
  auto only_a = [](const Claim& c) { return c.org == "a"; };

  // Both routes of b lose to a claim that has no route behind it, the wildcard because it covers
  // the held name. The claim comes back with its time unchanged, so a keeps its rank for the next
  // pass.
  auto res = resolve({b_shop, b_any}, {held}, 100, only_a);
  EXPECT_TRUE(res.routes.empty());
  ASSERT_EQ(res.conflicts.size(), 2u);
  // Unclaimed, so in tie-break order: service "any" before "web".
  EXPECT_EQ(res.conflicts[0].message, "*.example.com is already served by another org");
  EXPECT_EQ(res.conflicts[1].message, "shop.example.com is already served by another org");
  EXPECT_EQ(res.claims, (std::vector<Claim>{held}));

  // Without the hold the claim is dropped and b takes the host.
  res = resolve({b_shop}, {held}, 100);
  EXPECT_EQ(res.routes, (std::vector<Route>{b_shop}));
  EXPECT_EQ(res.claims.size(), 1u);
  EXPECT_EQ(res.claims[0].org, "b");

  // A held claim younger than an accepted route of another org gives way.
  Claim b_old{"shop.example.com", "/", "b", "st", "web", 5};
  // The claim of b dates from 5 and the held one from 10, so b is placed first and the held claim
  // is dropped instead of being stored beside it.
  res = resolve({b_shop}, {held, b_old}, 100, only_a);
  EXPECT_EQ(res.routes, (std::vector<Route>{b_shop}));
  EXPECT_EQ(res.claims, (std::vector<Claim>{b_old}));

  // A route matching a held claim is resolved as itself, once.
  res = resolve({a_shop}, {held}, 100, only_a);
  EXPECT_EQ(res.routes, (std::vector<Route>{a_shop}));
  EXPECT_EQ(res.claims, (std::vector<Claim>{held}));
}

}  // namespace
}  // namespace kyv_core::ingress::domain
