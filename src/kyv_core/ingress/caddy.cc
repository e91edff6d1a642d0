/*
 * Turns resolved routes into the edge's JSON document. render splits them into public TLS, public
 * plain and per-org tunnel groups, puts each group in matching order and makes a caddy route of
 * each entry. Order matters because the routes are terminal: the first match answers. The applier
 * reloads whenever the document differs, so sets and sorting keep a mere reordering of the input
 * from showing. Hosts, paths and redirect targets pass through literal before they are joined with
 * placeholders that caddy is meant to expand.
 */
#include "kyv_core/ingress/caddy.h"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv_core::ingress::caddy {

namespace {

using nlohmann::json;

bool is_wildcard(std::string_view host) { return host.starts_with("*."); }

// Exact hosts come before wildcards and longer paths before shorter ones: a.example.com/api, then
// a.example.com/, then *.example.com. The other way round, the broader route would answer first
// and hide the narrower one.
std::vector<const Served*> sorted(std::vector<const Served*> v) {
  std::stable_sort(v.begin(), v.end(), [](const Served* a, const Served* b) {
    const auto& x = a->route;
    const auto& y = b->route;
    bool wx = is_wildcard(x.host), wy = is_wildcard(y.host);
    if (wx != wy) return !wx;
    if (x.host != y.host) return x.host < y.host;
    if (x.path.size() != y.path.size()) return x.path.size() > y.path.size();
    return x.path < y.path;
  });
  return v;
}

// Built with push_back because brace-initialising a json from a single json value may copy the
// value instead of wrapping it in an array.
json one(json v) {
  json a = json::array();
  a.push_back(std::move(v));
  return a;
}

// Status 308 makes the client repeat the request with the same method and body. The location is
// used as given, placeholders included, so callers escape configured text themselves.
json redirect_handler(std::string location) {
  return {{"handler", "static_response"}, {"status_code", 308}, {"headers", {{"Location", one(std::move(location))}}}};
}

std::string location_of(std::string_view target) {
  if (!domain::redirect_keeps_path(target)) return literal(target);
  std::string origin(target);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return literal(origin) + "{http.request.uri}";
}

}  // namespace

// "{env.HOME}" becomes "\{env.HOME\}".
std::string literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '{' || c == '}') out += '\\';
    out += c;
  }
  return out;
}

json matcher(const Served& s) {
  json m = {{"host", one(literal(s.route.host))}};
  if (s.route.path != "/") {
    std::string p = literal(s.route.path);
    // Two patterns, so "/api" matches itself and "/api/users" but not "/apis". The path "/" needs
    // no matcher, as it covers the whole host.
    m["path"] = json::array({p, p + "/*"});
  }
  return m;
}

// A redirect wins over upstreams, and a route with neither answers 503, so its host stays
// configured while no replica is in rotation.
json proxy_route(const Served& s) {
  const auto& r = s.route;
  json handle = json::array();
  if (r.redirect) {
    handle.push_back(redirect_handler(location_of(*r.redirect)));
  } else if (!s.upstreams.empty()) {
    // Collecting the addresses as text in a set drops duplicates and fixes their order, so a
    // rotation listed differently does not cause a reload.
    std::set<std::string> dials;
    for (const auto& u : s.upstreams) dials.insert(net::to_string(u));
    // Handlers run in order, so the rewrite has to stand before the proxy: with path "/api" a
    // request for /api/users reaches the replica as /users.
    if (r.strip_prefix && r.path != "/") {
      handle.push_back({{"handler", "rewrite"}, {"strip_path_prefix", literal(r.path)}});
    }
    json ups = json::array();
    for (const auto& d : dials) ups.push_back({{"dial", d}});
    // One failure takes a replica out of selection for 10 seconds, and the failed request may be
    // retried twice within 5 seconds, 250 ms apart.
    handle.push_back({
        {"handler", "reverse_proxy"},
        {"upstreams", std::move(ups)},
        {"load_balancing",
         {{"selection_policy", {{"policy", "least_conn"}}},
          {"retries", 2},
          {"try_duration", "5s"},
          {"try_interval", "250ms"}}},
        {"health_checks", {{"passive", {{"fail_duration", "10s"}, {"max_fails", 1}}}}},
    });
  } else {
    handle.push_back({
        {"handler", "static_response"},
        {"status_code", 503},
        {"headers", {{"Retry-After", one("5")}, {"Content-Type", one("text/plain; charset=utf-8")}}},
        {"body", fmt::format("no replica of {} is serving\n", literal(r.service))},
    });
  }
  return {{"match", one(matcher(s))}, {"handle", std::move(handle)}, {"terminal", true}};
}

json render(const Params& params, const std::vector<Served>& served, const std::vector<TunnelListener>& tunnels) {
  std::vector<const Served*> pub;
  for (const auto& s : served) {
    if (!s.tunnel) pub.push_back(&s);
  }
  std::vector<const Served*> pub_tls, pub_plain;
  // Without an https address the TLS routes appear on no public server; they are not served over
  // plain HTTP instead.
  for (const auto* s : pub) (s->route.tls ? pub_tls : pub_plain).push_back(s);

  json servers = json::object();
  std::vector<std::string> subjects, skip;
  json redirects = json::array();
  bool have_redirects = false;
  if (params.https) {
    json routes = json::array();
    for (const auto* s : sorted(pub_tls)) routes.push_back(proxy_route(*s));
    std::set<std::string> seen_subject, seen_skip;
    for (const auto* s : pub_tls) {
      const auto& h = s->route.host;
      // Public ACME authorities issue wildcards only through a DNS challenge, which this document
      // does not configure, so such hosts are left out of certificate automation. The internal
      // authority can sign them.
      if (params.ca.kind == Ca::Kind::Acme && is_wildcard(h)) {
        if (seen_skip.insert(h).second) skip.push_back(literal(h));
      } else if (seen_subject.insert(h).second) {
        subjects.push_back(literal(h));
      }
    }
    // Caddy's own redirects are off because the public-http server gets explicit ones below.
    json automatic = {{"disable_redirects", true}};
    if (!skip.empty()) automatic["skip"] = skip;
    servers["public-https"] = {
        {"listen", one(net::to_string(*params.https))}, {"routes", std::move(routes)}, {"automatic_https", automatic}};
    if (params.http) {
      have_redirects = true;
      std::set<std::string> hosts;
      for (const auto* s : pub_tls) hosts.insert(s->route.host);
      std::string suffix = params.https->port == 443 ? "" : fmt::format(":{}", params.https->port);
      for (const auto& h : hosts) {
        redirects.push_back(
            {{"match", one({{"host", one(literal(h))}})},
             {"handle", one(redirect_handler(fmt::format("https://{{http.request.host}}{}{{http.request.uri}}", suffix)))},
             {"terminal", true}});
      }
    }
  }
  if (params.http) {
    // The redirects come first, so a host with both TLS and plain routes is sent to https for
    // every path.
    json routes = have_redirects ? redirects : json::array();
    for (const auto* s : sorted(pub_plain)) routes.push_back(proxy_route(*s));
    servers["public-http"] = {{"listen", one(net::to_string(*params.http))}, {"routes", std::move(routes)}};
  }
  for (const auto& t : tunnels) {
    std::vector<const Served*> mine;
    for (const auto& s : served) {
      if (s.tunnel == t.org) mine.push_back(&s);
    }
    json routes = json::array();
    for (const auto* s : sorted(mine)) {
      // The listener itself speaks plain HTTP, so the visitor's scheme is known only from the
      // header. Matching on "http" sends just those visitors to https; redirecting without the
      // check would loop. It has to precede the proxy route for the same host and path.
      if (s->route.tls && !s->route.redirect) {
        json m = matcher(*s);
        m["header"] = {{"X-Forwarded-Proto", one("http")}};
        routes.push_back({{"match", one(std::move(m))},
                          {"handle", one(redirect_handler("https://{http.request.host}{http.request.uri}"))},
                          {"terminal", true}});
      }
      routes.push_back(proxy_route(*s));
    }
    json server = {
        {"listen", one(net::to_string(t.listen))},
        {"routes", std::move(routes)},
        {"automatic_https", {{"disable", true}}},
    };
    if (params.trusted_proxies) server["trusted_proxies"] = {{"source", "static"}, {"ranges", one(t.trusted)}};
    servers[fmt::format("tunnel-{}", t.org)] = std::move(server);
  }

  json http = {{"servers", std::move(servers)}, {"grace_period", "10s"}};
  if (params.http) http["http_port"] = params.http->port;
  if (params.https) http["https_port"] = params.https->port;

  json issuer;
  if (params.ca.kind == Ca::Kind::Internal) {
    issuer = {{"module", "internal"}};
  } else {
    issuer = {{"module", "acme"}, {"ca", params.ca.directory}};
    if (params.email) issuer["email"] = *params.email;
  }
  // install_trust is off so that caddy does not add its local root certificate to the machine's
  // trust store.
  json apps = {{"http", std::move(http)},
               {"pki", {{"certificate_authorities", {{"local", {{"install_trust", false}}}}}}}};
  if (!subjects.empty()) {
    apps["tls"] = {{"automation", {{"policies", one({{"subjects", subjects}, {"issuers", one(std::move(issuer))}})}}}};
  }
  return {
      {"admin", {{"listen", fmt::format("unix/{}", params.admin_socket.string())}, {"config", {{"persist", false}}}}},
      {"logging",
       {{"logs", {{"default", {{"writer", {{"output", "stderr"}}}, {"encoder", {{"format", "json"}}}, {"level", "INFO"}}}}}}},
      {"storage", {{"module", "file_system"}, {"root", params.storage.string()}}},
      {"apps", std::move(apps)},
  };
}

// Follows caddy's storage layout, where a star is spelled out: "*.example.com" is looked up as
// wildcard_.example.com/wildcard_.example.com.crt below the issuer's directory.
bool cert_in_storage(const std::filesystem::path& storage, std::string_view issuer_key, std::string_view host) {
  std::string name;
  for (char c : host) {
    if (c == '*') {
      name += "wildcard_";
    } else {
      name += c;
    }
  }
  std::error_code ec;
  auto path = storage / "certificates" / std::string(issuer_key) / name / fmt::format("{}.crt", name);
  // With the error code overload, a path that is missing or cannot be read gives false instead of
  // an exception.
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace kyv_core::ingress::caddy
