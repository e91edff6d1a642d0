/*
 * Checks how ingress state held in memory becomes the status that users see, without a manager or
 * a running edge. A fixture holds the settings, routes, certificate events and tunnels as plain
 * values, and a view built from them goes either to the status of one served route or to the whole
 * status document. The first test changes the fixture step by step, so later expectations depend
 * on the events, files and settings left by earlier ones. The second fills it once and then reads
 * the document with different org filters.
 */
#include "kyv_core/ingress/status.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/paths.h"

namespace kyv_core::ingress {
namespace {

using caddy::Served;
using domain::Route;
using nlohmann::json;

// The address must be a valid literal, because the parse result is dereferenced unchecked.
net::SocketAddr addr(const char* ip, std::uint16_t port) { return {*net::parse_ip(ip), port}; }

// The path is not set, so it keeps its default, which shows as "/" in the document rows below.
Route route(std::string org, std::string host, bool tls = true) {
  Route r;
  r.org = std::move(org);
  r.stack = "shop";
  r.service = "web";
  r.host = std::move(host);
  r.port = 8080;
  r.tls = tls;
  return r;
}

struct Fixture {
  StatusSettings settings;
  std::optional<std::string> last_error;
  std::vector<Served> served;
  std::vector<domain::Conflict> conflicts;
  RefusedMap refused;
  std::map<std::string, CertState> certs;
  std::map<std::string, TunnelStatus> tunnels;
  std::optional<json> edge;

  // Built anew on each call, so a change to the fixture counts from the next status on.
  StatusView view() const { return {settings, edge, last_error, served, conflicts, refused, certs, tunnels}; }
  DomainStatus of(const Served& s) const { return domain_status_of(view(), s); }
};

TEST(IngressStatus, DomainStatusCases) {
  kyv_test::TempDir tmp;
  Fixture f;
  f.settings.https = addr("0.0.0.0", 443);
  f.settings.storage = tmp.path();
  const auto up = std::vector<net::SocketAddr>{addr("10.0.0.5", 8080), addr("fd00::1", 8080)};

  // Only an HTTPS listener: plain routes are off, with their URL still given.
  DomainStatus d = f.of({route("acme", "plain.example.com", false), up, std::nullopt});
  EXPECT_EQ(d.state, "off");
  EXPECT_EQ(d.cert, "none");
  EXPECT_EQ(d.message, "this server has no HTTP listener (kyv serve --ingress-http)");
  EXPECT_EQ(d.url, "http://plain.example.com/");
  EXPECT_FALSE(d.origin);

  d = f.of({route("acme", "shop.example.com"), up, std::nullopt});
  EXPECT_EQ(d.state, "serving");
  // There is neither an event for this host nor a file in the empty storage directory, which makes
  // the certificate pending.
  EXPECT_EQ(d.cert, "pending");
  EXPECT_EQ(d.origin, "https://0.0.0.0:443");
  EXPECT_EQ(d.upstreams, (std::vector<std::string>{"10.0.0.5:8080", "[fd00::1]:8080"}));
  EXPECT_EQ(d.url, "https://shop.example.com/");

  // Wildcards cannot be issued by an ACME directory here, whatever the state.
  d = f.of({route("acme", "*.example.com"), up, std::nullopt});
  EXPECT_EQ(d.cert, "unsupported");
  EXPECT_EQ(d.state, "serving");
  EXPECT_NE(d.message.value_or("").find("DNS challenge"), std::string::npos);

  // Events first, then the storage.
  f.certs["shop.example.com"] = {"failed", "x", "rate limited", 5};
  d = f.of({route("acme", "shop.example.com"), {}, std::nullopt});
  EXPECT_EQ(d.cert, "failed");
  EXPECT_EQ(d.message, "rate limited");
  // Certificate and route state are worked out apart: the failed certificate does not hide that
  // there are no replicas.
  EXPECT_EQ(d.state, "no-replicas");
  EXPECT_FALSE(d.serialize().contains("upstreams"));
  f.certs["shop.example.com"] = {"issued", "x", std::nullopt, 6};
  d = f.of({route("acme", "shop.example.com"), {}, std::nullopt});
  EXPECT_EQ(d.cert, "issued");
  // The earlier message came from the failure event, so it goes once an issued event takes its
  // place.
  EXPECT_FALSE(d.message);
  auto dir = tmp.path() / "certificates" / f.settings.ca.issuer_key() / "stored.example.com";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "stored.example.com.crt") << "pem";
  // No event names this host, so the file decides: certificates, then the issuer's key, the host,
  // and the host with .crt. The content is just "pem", so its presence is enough.
  EXPECT_EQ(f.of({route("acme", "stored.example.com"), {}, std::nullopt}).cert, "issued");

  // With the internal authority a wildcard follows the event and storage rules.
  f.settings.ca = caddy::Ca::internal();
  EXPECT_EQ(f.of({route("acme", "*.example.com"), up, std::nullopt}).cert, "pending");

  // A redirect reports "redirect" without replicas.
  Route redirect = route("acme", "www.example.com");
  redirect.redirect = "https://example.com";
  redirect.port.reset();
  // An ordinary route with an empty upstream list would report "no-replicas". A redirect needs
  // none, and has no port either.
  EXPECT_EQ(f.of({redirect, {}, std::nullopt}).state, "redirect");

  // Port 8443 shows in the URL.
  f.settings.https = addr("0.0.0.0", 8443);
  // The default port 443 was left out of the URL earlier; any client needs 8443 spelled out.
  EXPECT_EQ(f.of({route("acme", "shop.example.com"), up, std::nullopt}).url, "https://shop.example.com:8443/");

  // A tunnelled route: no port, the tunnel's origin only when it has one.
  d = f.of({route("t", "t.example.org"), up, "t"});
  EXPECT_EQ(d.provider, "cloudflare-tunnel");
  EXPECT_EQ(d.cert, "cloudflare");
  // The local HTTPS listener is still on 8443 here, but visitors reach a tunnelled host through
  // the tunnel, so that port must not leak into the URL.
  EXPECT_EQ(d.url, "https://t.example.org/");
  EXPECT_FALSE(d.origin);
  f.tunnels["t"].org = "t";
  f.tunnels["t"].origin = "http://10.20.30.1:8480";
  EXPECT_EQ(f.of({route("t", "t.example.org"), up, "t"}).origin, "http://10.20.30.1:8480");
  // A plain route has no certificate, even behind a tunnel.
  EXPECT_EQ(f.of({route("t", "t.example.org", false), up, "t"}).cert, "none");
}

TEST(IngressStatus, DocumentRowsAndOrgFilter) {
  Fixture f;
  f.settings.https = addr("0.0.0.0", 443);
  f.settings.public_ip = *net::parse_ip("203.0.113.7");
  f.last_error = "edge refused the configuration";
  f.served = {{route("a", "a.example.com"), {addr("10.0.0.5", 80)}, std::nullopt},
              {route("b", "b.example.com"), {}, std::nullopt}};
  f.conflicts = {{route("b", "a.example.com"), "a.example.com is already served by another org"}};
  // This stack name has no org in front, which places it in the org "default". The filter cases
  // below rely on that.
  f.refused[{"shop", "web"}] = {{"", "", "org settings: boom"}};
  f.refused[{"b/shop", "web"}] = {{"x.example.net", "/", "outside"}};
  f.tunnels["b"].org = "b";
  // Creates the sync record with default values. The lists left unset must come out as empty
  // arrays, not null.
  f.tunnels["b"].last_sync.emplace();
  f.tunnels["b"].last_sync->created = {"b.example.com"};
  f.tunnels["b"].last_sync->ingress_rules = 1;
  f.tunnels["b"].error = "no token";

  json all = status_document(f.view(), std::nullopt);
  EXPECT_EQ(all["enabled"], true);
  EXPECT_EQ(all["http"], nullptr);
  EXPECT_EQ(all["https"], "0.0.0.0:443");
  EXPECT_EQ(all["ca"], caddy::kLetsEncrypt);
  EXPECT_EQ(all["public_ip"], "203.0.113.7");
  EXPECT_EQ(all["tunnel_port"], 8480);
  EXPECT_EQ(all["caddy"], nullptr);
  EXPECT_EQ(all["error"], "edge refused the configuration");
  ASSERT_EQ(all["routes"].size(), 2u);
  // The upstream shows port 80, from the stored address, and not the route's own 8080. The message
  // is absent, so its key is missing altogether.
  EXPECT_EQ(all["routes"][0],
            (json{{"org", "a"},
                  {"stack", "shop"},
                  {"service", "web"},
                  {"domain",
                   {{"host", "a.example.com"}, {"path", "/"}, {"url", "https://a.example.com/"}, {"https", true},
                    {"provider", "caddy"}, {"state", "serving"}, {"cert", "pending"},
                    {"upstreams", {"10.0.0.5:80"}}, {"origin", "https://0.0.0.0:443"}}}}));
  EXPECT_EQ(all["conflicts"][0]["reason"], "a.example.com is already served by another org");
  // Refusals in key order, keyed by the stored stack name.
  ASSERT_EQ(all["refused"].size(), 2u);
  EXPECT_EQ(all["refused"][0]["stack"], "b/shop");
  EXPECT_EQ(all["refused"][1]["stack"], "shop");
  EXPECT_EQ(all["tunnels"][0],
            (json{{"org", "b"}, {"origin", nullptr}, {"stack", false}, {"api_managed", false},
                  {"last_sync_at", 0},
                  {"last_sync",
                   {{"ingress_rules", 1}, {"created", {"b.example.com"}}, {"updated", json::array()},
                    {"deleted", json::array()}, {"skipped", json::array()}}},
                  {"error", "no token"}}));

  struct Filter {
    std::vector<std::string> orgs;
    std::size_t routes, conflicts, refused, tunnels;
  };
  // A conflict belongs to the org that asked and lost: its host is served for "a", but it is
  // counted under "b". An empty list of orgs shows no rows, while passing no list at all, as
  // above, shows everything.
  const Filter filters[] = {
      {{"a"}, 1, 0, 0, 0},
      {{"b"}, 1, 1, 1, 1},
      {{"default"}, 0, 0, 1, 0},
      {{}, 0, 0, 0, 0},
  };
  for (const auto& flt : filters) {
    json doc = status_document(f.view(), flt.orgs);
    EXPECT_EQ(doc["routes"].size(), flt.routes);
    EXPECT_EQ(doc["conflicts"].size(), flt.conflicts);
    EXPECT_EQ(doc["refused"].size(), flt.refused);
    EXPECT_EQ(doc["tunnels"].size(), flt.tunnels);
    EXPECT_EQ(doc["https"], "0.0.0.0:443");  // settings stay
  }

  f.edge = json{{"running", true}, {"version", "2.6.2"}};
  EXPECT_EQ(status_document(f.view(), std::nullopt)["caddy"]["running"], true);
}

}  // namespace
}  // namespace kyv_core::ingress
