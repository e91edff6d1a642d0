/*
 * Turns a copy of the manager's state into the JSON status document, without taking a lock of its
 * own. status_document filters the rows by readable org and has domain_status_of judge each served
 * route: who provides it, how its certificate stands and whether it serves. That verdict rests on
 * the listeners, recorded certificate events, tunnel states and, as a last resort, the certificate
 * storage on disk.
 */
#include "kyv_core/ingress/status.h"

#include <algorithm>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/stack/names.h"

namespace kyv_core::ingress {

namespace {

using nlohmann::json;

std::optional<std::uint16_t> port_of(const std::optional<net::SocketAddr>& a) {
  if (!a) return std::nullopt;
  return a->port;
}

json text_or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// The org a stored (qualified) stack key names; "default" for a bare name or
// one that does not parse.
std::string org_of_key(const std::string& stack) {
  try {
    return stack::split_qualified(stack).first.str();
  } catch (const error::Error&) {
    // A key that split_qualified rejects still gives the text before its first slash, so the org
    // filter can place the row; a key without a slash gives "default".
    auto slash = stack.find('/');
    return slash == std::string::npos ? "default" : stack.substr(0, slash);
  }
}

}  // namespace

json DomainStatus::serialize() const {
  json o = {{"host", host}, {"path", path}, {"https", https}, {"provider", provider}, {"state", state}, {"cert", cert}};
  // Absent optional values are left out rather than written as null, so a reader must expect
  // missing keys.
  if (url) o["url"] = *url;
  if (message) o["message"] = *message;
  if (!upstreams.empty()) o["upstreams"] = upstreams;
  if (origin) o["origin"] = *origin;
  return o;
}

// Fills the provider, URL and certificate by kind of route, then the state. A route whose listener
// is missing returns early as "off", even when it has replicas or is a redirect; its URL and
// upstreams are still reported.
DomainStatus domain_status_of(const StatusView& view, const caddy::Served& s) {
  const auto& r = s.route;
  const auto& cfg = view.settings;
  DomainStatus d;
  d.host = r.host;
  d.path = r.path;
  d.https = r.tls;
  for (const auto& u : s.upstreams) d.upstreams.push_back(net::to_string(u));
  if (s.tunnel) {
    d.provider = "cloudflare-tunnel";
    d.cert = r.tls ? "cloudflare" : "none";
    // A tunnel route's URL gets no ports, because the local listeners' ports do not apply to it.
    // The origin stays unset while the tunnels map has no entry for this key.
    d.url = r.url(std::nullopt, std::nullopt);
    if (auto it = view.tunnels.find(*s.tunnel); it != view.tunnels.end()) d.origin = it->second.origin;
  } else if (!r.tls) {
    d.provider = "caddy";
    d.cert = "none";
    d.url = r.url(port_of(cfg.https), port_of(cfg.http));
    if (!cfg.http) {
      d.message = "this server has no HTTP listener (kyv serve --ingress-http)";
      d.state = "off";
      return d;
    }
    d.origin = fmt::format("http://{}", net::to_string(*cfg.http));
  } else {
    d.provider = "caddy";
    d.url = r.url(port_of(cfg.https), port_of(cfg.http));
    if (!cfg.https) {
      d.cert = "none";
      d.message = "this server has no HTTPS listener (kyv serve --ingress-https)";
      d.state = "off";
      return d;
    }
    d.origin = fmt::format("https://{}", net::to_string(*cfg.https));
    // Events are kept by host, so two paths on one host show the same certificate state.
    auto cert = view.certs.find(r.host);
    // Tested first, so a wildcard host under ACME shows "unsupported" whatever event or stored
    // certificate exists. With the internal CA it goes through the ordinary checks below.
    if (r.host.starts_with("*.") && cfg.ca.kind == caddy::Ca::Kind::Acme) {
      d.cert = "unsupported";
      d.message =
          "a wildcard certificate needs a DNS challenge, which this ingress cannot do; use the cloudflare-tunnel "
          "provider";
    } else if (cert != view.certs.end() && cert->second.state == "failed") {
      d.cert = "failed";
      d.message = cert->second.error;
    } else if (cert != view.certs.end() && cert->second.state == "issued") {
      d.cert = "issued";
    } else {
      // Reached when no event says "failed" or "issued". A new manager starts without events while
      // storage may still hold a certificate from an earlier run, so the disk decides between
      // "issued" and "pending".
      d.cert = caddy::cert_in_storage(cfg.storage, cfg.ca.issuer_key(), r.host) ? "issued" : "pending";
    }
  }
  // Tested before the upstreams, so a redirect without replicas is not shown as "no-replicas". The
  // state is independent of the certificate: a route can be "serving" while its certificate is
  // "pending".
  if (r.redirect) {
    d.state = "redirect";
  } else {
    d.state = s.upstreams.empty() ? "no-replicas" : "serving";
  }
  return d;
}

json tunnel_json(const TunnelStatus& t) {
  // "origin" is present even when null, whereas "last_sync" and "error" appear only when they have
  // a value.
  json o = {{"org", t.org},
            {"origin", text_or_null(t.origin)},
            {"stack", t.stack},
            {"api_managed", t.api_managed},
            {"last_sync_at", t.last_sync_at}};
  if (t.last_sync) {
    const auto& s = *t.last_sync;
    o["last_sync"] = {{"ingress_rules", s.ingress_rules},
                      {"created", s.created},
                      {"updated", s.updated},
                      {"deleted", s.deleted},
                      {"skipped", s.skipped}};
  }
  if (t.error) o["error"] = *t.error;
  return o;
}

json status_document(const StatusView& view, const std::optional<std::vector<std::string>>& readable) {
  auto can_read = [&](const std::string& org) {
    // No list means no limit, while an empty list hides every row. The server-wide fields,
    // including the last error, are not filtered.
    return !readable || std::find(readable->begin(), readable->end(), org) != readable->end();
  };
  const auto& cfg = view.settings;
  json doc = {
      {"enabled", true},
      {"http", cfg.http ? json(net::to_string(*cfg.http)) : json(nullptr)},
      {"https", cfg.https ? json(net::to_string(*cfg.https)) : json(nullptr)},
      {"ca", cfg.ca.kind == caddy::Ca::Kind::Internal ? std::string("internal") : cfg.ca.directory},
      {"public_ip", cfg.public_ip ? json(net::to_string(*cfg.public_ip)) : json(nullptr)},
      {"tunnel_port", cfg.tunnel_port},
      {"caddy", view.edge ? *view.edge : json(nullptr)},
      {"error", text_or_null(view.last_error)},
  };
  json routes = json::array();
  for (const auto& s : view.served) {
    if (!can_read(s.route.org)) continue;
    routes.push_back({{"org", s.route.org},
                      {"stack", s.route.stack},
                      {"service", s.route.service},
                      {"domain", domain_status_of(view, s).serialize()}});
  }
  json conflicts = json::array();
  for (const auto& c : view.conflicts) {
    if (!can_read(c.route.org)) continue;
    conflicts.push_back({{"org", c.route.org},
                         {"stack", c.route.stack},
                         {"service", c.route.service},
                         {"host", c.route.host},
                         {"path", c.route.path},
                         {"reason", c.message}});
  }
  json refused = json::array();
  // Refusals are keyed by stack and service, so the org has to be worked out from the stack key.
  // One key can yield several rows, one per refused host and path.
  for (const auto& [key, list] : view.refused) {
    if (!can_read(org_of_key(key.first))) continue;
    for (const auto& r : list) {
      refused.push_back({{"stack", key.first},
                         {"service", key.second},
                         {"host", r.host},
                         {"path", r.path},
                         {"reason", r.reason}});
    }
  }
  json tunnels = json::array();
  for (const auto& [org, t] : view.tunnels) {
    if (can_read(org)) tunnels.push_back(tunnel_json(t));
  }
  // The four arrays are set even when empty, so a reader can iterate over them without checking
  // for the key.
  doc["routes"] = std::move(routes);
  doc["conflicts"] = std::move(conflicts);
  doc["refused"] = std::move(refused);
  doc["tunnels"] = std::move(tunnels);
  return doc;
}

}  // namespace kyv_core::ingress
