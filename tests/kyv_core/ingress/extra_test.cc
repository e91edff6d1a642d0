/*
 * Checks the routes that come from workspace ports rather than from a stack's definition.
 * workspace_route builds one, check_extra tries it against the org's domains, the routes of
 * deployed stacks, the other extra routes and the stored claims, and replace swaps the current
 * list for a new one. The last test passes the predicate from held_claims to domain::resolve,
 * which is how claims outlive a pass that could not read everything. Refusals are compared by
 * their full message.
 */
#include "kyv_core/ingress/extra.h"

#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "kyv_core/stack/def.h"

namespace kyv_core::ingress::extra {
namespace {

using domain::Claim;
using domain::ExtraRoute;
using domain::Route;

// Runs f and returns the message of its error after checking the code. If f does not throw, the
// result is a text that no case expects, so a missing refusal shows up as a mismatch at the
// caller.
std::string invalid_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const error::Error& e) {
    EXPECT_EQ(e.code(), "invalid") << e.message();
    return e.message();
  }
  return "(no error)";
}

TEST(IngressExtra, WorkspaceRoute) {
  auto acme = org::OrgId::parse("acme");
  auto ip4 = net::parse_ip("203.0.113.7");
  Route r = workspace_route(acme, "dev", 8080, " Dev.Example.COM ", ip4);
  EXPECT_EQ(r.host, "dev.example.com");
  // The route borrows the stack and service fields for its identity: "workspace:" with the
  // workspace name, and "port-" with the number. The claims further down must use the same
  // spelling to match.
  EXPECT_EQ(r.stack, "workspace:dev");
  EXPECT_EQ(r.service, "port-8080");
  EXPECT_EQ(r.path, "/");
  EXPECT_TRUE(r.tls);
  EXPECT_EQ(r.port, 8080);
  EXPECT_FALSE(r.is_auto);

  r = workspace_route(acme, "dev", 8080, "auto", ip4);
  EXPECT_EQ(r.host, "8080-dev-acme.203-0-113-7.sslip.io");
  EXPECT_TRUE(r.is_auto);

  // The fixed parts "8080-" and "-acme" take 10 bytes, so 54 w bring the label to 64, one more
  // than DNS allows. Such a name is refused, not shortened with a hash as a stack's generated name
  // is.
  std::string ws(64 - std::string("8080--acme").size(), 'w');  // label of exactly 64 bytes
  struct Case {
    std::string workspace;
    std::uint16_t port;
    std::string host;
    std::optional<net::IpAddr> ip;
    std::string message;
  };
  // The first row has a bad port and a bad host, which fixes that the port is checked first.
  const Case cases[] = {
      {"dev", 0, "*.nope", ip4, "port must be 1-65535"},
      {"dev", 8080, "*.example.com", ip4, "port 8080: a workspace port is one hostname, not a wildcard"},
      {"dev", 8080, "localhost", ip4, "service port 8080: domain \"localhost\": a hostname needs a domain (app.example.com)"},
      {"dev", 8080, "auto", std::nullopt,
       "host: auto needs the server's public address (kyv serve --ingress-public-ip)"},
      {"dev", 8080, "auto", net::parse_ip("::1"), "host: auto needs an IPv4 public address"},
      {ws, 8080, "auto", ip4, "port 8080: 8080-" + ws + "-acme is too long for a generated name; give a host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_message([&] { workspace_route(acme, c.workspace, c.port, c.host, c.ip); }), c.message);
  }
}

std::shared_ptr<const stack::StackDef> stack_def(const char* org, const char* name, const char* service,
                                                 std::vector<spec::DomainSpec> domains) {
  auto d = std::make_shared<stack::StackDef>();
  d->name = name;
  d->org = org::OrgId::parse(org);
  d->file.services[service].domains = std::move(domains);
  return d;
}

spec::DomainSpec entry(const char* host) {
  spec::DomainSpec d;
  d.host = host;
  d.port = 80;
  return d;
}

TEST(IngressExtra, CheckExtra) {
  auto acme = org::OrgId::parse("acme");
  auto ip4 = net::parse_ip("203.0.113.7");
  CheckInput in;
  in.public_ip = ip4;
  in.now = 100;
  // The broken definition belongs to an org that has nothing to do with the route under test, and
  // it must not keep others from publishing a port.
  in.defs = {stack_def("other", "shop", "web", {entry("taken.example.com")}),
             stack_def("broken", "bad", "web", {entry("auto"), entry("auto")})};  // listed twice: skipped

  // The claim makes the other org's route the older one. The workspace route has no claim and
  // therefore loses.
  in.claims = {{"taken.example.com", "/", "other", "shop", "web", 50}};
  Route taken = workspace_route(acme, "dev", 8080, "taken.example.com", ip4);
  EXPECT_EQ(invalid_message([&] { check_extra(taken, in); }),
            "domain conflict: taken.example.com is already served by another org");

  Route mine = workspace_route(acme, "dev", 8080, "dev.example.com", ip4);
  EXPECT_NO_THROW(check_extra(mine, in));

  // Outside the org's domains: refused before any resolution; auto hosts skip it.
  in.org_domains = {"example.org"};
  EXPECT_EQ(invalid_message([&] { check_extra(mine, in); }),
            "dev.example.com is outside org acme's domains (example.org)");
  EXPECT_NO_THROW(check_extra(workspace_route(acme, "dev", 8080, "auto", ip4), in));
  // The list has to be emptied again, or the next routes would be refused for their domain before
  // reaching the conflict check.
  in.org_domains.clear();

  // Its own earlier route does not compete; another workspace's claimed one does.
  in.extras = {{mine, net::parse_ip("10.0.0.9")}};
  in.claims = {{"dev.example.com", "/", "acme", "workspace:dev", "port-8080", 5}};
  EXPECT_NO_THROW(check_extra(mine, in));
  // Same org, same host, but another workspace: the claim from 5 wins, and the message may name
  // the holder because it is in the same org.
  Route rival = workspace_route(acme, "other", 9000, "dev.example.com", ip4);
  EXPECT_EQ(invalid_message([&] { check_extra(rival, in); }),
            "domain conflict: dev.example.com is already served by workspace:dev/port-8080");
}

TEST(IngressExtra, ReplaceOnlyOnChange) {
  auto acme = org::OrgId::parse("acme");
  Route r = workspace_route(acme, "dev", 8080, "dev.example.com", std::nullopt);
  std::vector<ExtraRoute> current;
  std::vector<ExtraRoute> next{{r, net::parse_ip("10.0.0.9")}};
  EXPECT_TRUE(replace(current, next));
  EXPECT_FALSE(replace(current, next));  // the same list twice: one change
  // Only the address differs now, and that alone counts as a change, since the traffic has to go
  // to another place.
  next[0].address = net::parse_ip("10.0.0.10");
  EXPECT_TRUE(replace(current, next));
  EXPECT_EQ(current, next);
}

TEST(IngressExtra, HeldClaimsKeepHostsThroughAFailedRead) {
  Claim ws{"dev.example.com", "/", "acme", "workspace:dev", "port-8080", 5};
  Claim org_a{"a.example.com", "/", "a", "shop", "web", 6};
  Claim org_b{"b.example.com", "/", "b", "shop", "web", 7};
  // The first argument names the orgs whose settings could not be read, and false says that the
  // extra routes have not been set yet. The claim of acme is held for the second reason only, as
  // acme is not in the list.
  auto before_first_set = held_claims({"a"}, false);
  EXPECT_TRUE(before_first_set(ws));
  EXPECT_TRUE(before_first_set(org_a));
  EXPECT_FALSE(before_first_set(org_b));
  auto after = held_claims({}, true);
  EXPECT_FALSE(after(ws));
  EXPECT_FALSE(after(org_a));

  // Org a could not be read this pass: org b's route on a's host is refused
  // and a's claim survives for the next pass.
  Route b_takes;
  b_takes.org = "b";
  b_takes.stack = "shop";
  b_takes.service = "web";
  b_takes.host = "a.example.com";
  b_takes.port = 80;
  // org_a has no route in this pass, so without the predicate its claim would be dropped and b
  // would get the host.
  auto res = domain::resolve({b_takes}, {org_a}, 100, held_claims({"a"}, true));
  EXPECT_TRUE(res.routes.empty());
  ASSERT_EQ(res.conflicts.size(), 1u);
  EXPECT_EQ(res.conflicts[0].message, "a.example.com is already served by another org");
  EXPECT_EQ(res.claims, std::vector<Claim>{org_a});
}

}  // namespace
}  // namespace kyv_core::ingress::extra
