/*
 * Runs one monitor check and turns whatever happens into an Outcome. Plain HTTP and TCP monitors
 * are probed directly; app and service monitors are first resolved to a stack and service, then to
 * a view holding the public URL, the ingress origin and an internal endpoint. The public URL is
 * tried first, and only a "refusing " error or a stop by Cloudflare Access leads on to the
 * hop-by-hop check. That choice is made on the text of the error, so the wording produced here is
 * part of the control flow. No state is kept between checks; each one reads secrets, apps and
 * controller status again through the context.
 */
#include "kyv_apps/monitor/target.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_apps/apps.h"
#include "kyv_apps/monitor/health_path.h"
#include "kyv_core/error.h"
#include "kyv_core/ingress/config.h"
#include "kyv_core/secrets.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/text.h"

namespace kyv_apps::monitor::target {

namespace record = kyv_core::record;
namespace net = kyv_core::net;
namespace ctl = kyv_core::stack::controller;
using kyv_core::error::Error;
using Json = nlohmann::json;

// Only at and ok must be present in a stored record; the rest may be missing, and unknown keys are
// skipped. The table is a function-local static, built on the first call and shared afterwards.
const record::Table<Outcome>& Outcome::table() {
  static const record::Table<Outcome> t(
      "Outcome", record::Unknown::Skip,
      {record::field("at", &Outcome::at).require(), record::field("ok", &Outcome::ok).require(),
       record::field("latency_ms", &Outcome::latency_ms), record::field("status", &Outcome::status),
       record::field("error", &Outcome::error), record::field("url", &Outcome::url),
       record::field("via", &Outcome::via), record::field("cert_expires", &Outcome::cert_expires),
       record::field("note", &Outcome::note), record::field("hops", &Outcome::hops)});
  return t;
}

Outcome Outcome::failed(std::uint64_t at, std::string error) {
  Outcome o;
  o.at = at;
  o.error = std::move(error);
  return o;
}

// The default org keeps bare stack names, other orgs get a prefix: stack web of org acme becomes
// acme/web. The controller is asked with this form, while labels shown to users carry the bare
// stack.
std::string qualify(const OrgId& org, std::string_view stack) {
  if (org.str() == "default") return std::string(stack);
  return fmt::format("{}/{}", org.str(), stack);
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Either header of the pair is enough, in any letter case, since only the common prefix is
// compared. headers() uses this to avoid adding a second token, and run() to choose the wording of
// the hop-by-hop note.
bool sends_token(const Headers& headers) {
  return std::any_of(headers.begin(), headers.end(),
                     [](const auto& h) { return lower(h.first).starts_with("cf-access-client"); });
}

net::IpAddr loopback_for(const net::IpAddr& ip) {
  if (auto* v4 = std::get_if<net::Ipv4Addr>(&ip); v4 && v4->value == 0) return net::Ipv4Addr{0x7f000001};
  if (auto* v6 = std::get_if<net::Ipv6Addr>(&ip)) {
    if (*v6 == net::Ipv6Addr{}) {
      net::Ipv6Addr one;
      one.bytes[15] = 1;
      return one;
    }
  }
  return ip;
}

std::string origin_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto slash = url.find('/', scheme + 3);
  return std::string(url.substr(0, slash));
}

// A missing key and a value that is not a string both read as empty; use opt_of where absent and
// empty must be told apart.
std::string str_of(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> opt_of(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// No controller, a controller Error and a stack without this service all give nullopt, and run()
// reports each of them as "is not deployed".
std::optional<ctl::ServiceStatus> service_status(const CheckContext& ctx, const Followed& f) {
  if (!ctx.controller) return std::nullopt;
  try {
    auto status = ctx.controller->status(f.stack);
    for (auto& s : status.services) {
      if (s.service == f.service) return std::move(s);
    }
  } catch (const Error&) {
  }
  return std::nullopt;
}

// The value is trimmed, so a trailing newline in a stored secret doesn't end up in a header. A
// secret of nothing but whitespace yields an empty string, not an error.
std::expected<std::string, std::string> secret_text(const kyv_core::secrets::Secrets* secrets, const OrgId& org,
                                                    const std::string& name) {
  if (!secrets) return std::unexpected(fmt::format("secret {} is gone", name));
  try {
    auto s = secrets->get(org.str(), name);
    // The lossy conversion changes a value only when it holds invalid UTF-8, so any difference
    // means the secret is not text.
    if (kyv_core::text::lossy_utf8(s.value) != s.value) {
      return std::unexpected(fmt::format("secret {} is not UTF-8 text", name));
    }
    auto v = s.value;
    auto b = v.find_first_not_of(" \t\r\n");
    auto e = v.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
  } catch (const Error& e) {
    if (e.is_not_found()) return std::unexpected(fmt::format("secret {} is gone", name));
    return std::unexpected(fmt::format("secret {}: {}", name, e.message()));
  }
}

// The settings shared by all HTTP probes. The monitor's timeout is in seconds, the probe's in
// milliseconds: 10 becomes 10000. Callers that probe an internal address then set via and turn
// redirects off.
probe::HttpProbe base_probe(const CheckContext& ctx, const Monitor& m, std::string url, const Headers& headers) {
  probe::HttpProbe p;
  p.url = std::move(url);
  p.method = m.method;
  p.headers = headers;
  p.timeout = std::chrono::milliseconds(m.timeout * 1000);
  p.tls = ctx.tls;
  p.follow = m.follow_redirects;
  p.allow_private = ctx.allow_private;
  p.dialer = ctx.dialer;
  return p;
}

// A negative duration is clamped to 0, as the cast to unsigned would make it a huge latency.
std::uint64_t ms_of(std::chrono::milliseconds d) { return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count()); }

// Works out where the service can be checked from outside and inside. A missing internal endpoint
// is not a failure here: target then holds the message, which surfaces only if replica() is
// reached. refusal is set only when the monitor names a domain that is not served, and the view is
// then incomplete.
AppView view_of(const CheckContext& ctx, const Monitor& m, const Followed& f, const ctl::ServiceStatus& s,
                std::optional<std::string>& refusal) {
  AppView v;
  v.kind = f.kind;
  std::vector<const Json*> served;
  for (const auto& d : s.domains) {
    auto state = str_of(d, "state");
    // A domain without replicas still counts as served, so the check goes on to its public URL and
    // reports what a visitor gets there.
    if (opt_of(d, "url") && (state == "serving" || state == "no-replicas")) served.push_back(&d);
  }
  const Json* chosen = nullptr;
  if (m.domain) {
    for (auto* d : served) {
      if (str_of(*d, "host") == *m.domain) {
        chosen = d;
        break;
      }
    }
    if (!chosen) {
      refusal = fmt::format("{} does not serve {}", f.label, *m.domain);
      return v;
    }
  } else if (!served.empty()) {
    chosen = served.front();
  }
  // The health path: the declared entry and its healthcheck, when known.
  std::optional<kyv_core::spec::SandboxSpec> entry;
  if (ctx.controller) {
    try {
      auto def = ctx.controller->definition(f.stack);
      auto it = def.file.services.find(f.service);
      if (it != def.file.services.end()) {
        entry = it->second;
        // The service's own domains win; the definition's separate domain map is used only when it
        // has none.
        if (entry->domains.empty()) {
          if (auto d = def.domains.find(f.service); d != def.domains.end()) entry->domains = d->second;
        }
      }
    } catch (const Error&) {
    }
  }
  std::optional<kyv_core::spec::DomainSpec> spec;
  std::string chosen_path = chosen ? str_of(*chosen, "path") : std::string("/");
  if (chosen_path.empty()) chosen_path = "/";
  if (chosen && entry) spec = health_path::spec_of(entry->domains, str_of(*chosen, "host"), chosen_path);
  // The port matched against the healthcheck is looked for in order: the domain's spec, the first
  // upstream, then the port of the followed app.
  std::optional<std::uint16_t> hc_port;
  if (spec && spec->port) hc_port = spec->port;
  if (!hc_port && chosen) {
    auto ups = chosen->find("upstreams");
    if (ups != chosen->end() && ups->is_array() && !ups->empty() && (*ups)[0].is_string()) {
      if (auto a = kyv_core::ingress::config::parse_socket_addr((*ups)[0].get<std::string>())) hc_port = a->port;
    }
  }
  if (!hc_port) {
    if (auto* p = std::get_if<std::uint16_t>(&f.port)) hc_port = *p;
  }
  std::optional<std::string> health;
  // A path set on the monitor makes the healthcheck irrelevant, so it is read only without one. It
  // also needs a port, since from_healthcheck takes the test together with that port.
  if (!m.path && entry && entry->healthcheck && hc_port) {
    health = health_path::from_healthcheck(entry->healthcheck->test, *hc_port);
  }
  auto chosen_paths =
      health_path::choose(m.path, chosen_path, spec ? spec->strip_prefix : false, health, f.kind);
  v.own_path = chosen_paths.own_path;
  v.note = chosen_paths.note;
  if (chosen) {
    // The domain's own URL gives scheme and host only; the path comes from choose(). When there is
    // no domain path, public_url stays unset and run() probes the replica alone.
    if (auto url = opt_of(*chosen, "url"); url && chosen_paths.domain_path) {
      v.public_url = origin_of(*url) + *chosen_paths.domain_path;
    }
    v.host = opt_of(*chosen, "host");
    v.origin = opt_of(*chosen, "origin");
    v.https = chosen->value("https", false);
    v.tunnel = str_of(*chosen, "provider") == "cloudflare-tunnel";
  }
  // An app without a port carries a sentence in place of the number, ready to be used as the
  // reason why there is no endpoint.
  auto port_message = [&]() -> std::optional<std::string> {
    if (auto* msg = std::get_if<std::string>(&f.port)) return *msg;
    return std::nullopt;
  };
  if (f.kind == "app") {
    // For an app a published port beats a replica address. This also lets an app that declares no
    // port be checked, as f.port isn't looked at on this branch.
    if (!s.ports.empty()) {
      const auto& listen = s.ports.front().listen;
      if (auto a = kyv_core::ingress::config::parse_socket_addr(listen)) {
        v.target = Endpoint{net::SocketAddr{loopback_for(a->ip), a->port}, fmt::format("published port {}", listen)};
      } else {
        v.target = fmt::format("published port {} is not an address", listen);
      }
    } else {
      const ctl::InstanceStatus* rep = nullptr;
      for (const auto& i : s.instances) {
        if (i.in_rotation) {
          rep = &i;
          break;
        }
      }
      std::optional<net::IpAddr> ip;
      if (rep && rep->ip) ip = net::parse_ip(*rep->ip);
      // The port message takes precedence over the missing replica, so an app with no port reports
      // that even while nothing is in rotation.
      if (!ip) {
        v.target = port_message().value_or(fmt::format("{} has no replica in rotation", f.label));
      } else if (auto msg = port_message()) {
        v.target = *msg;
      } else {
        v.target = Endpoint{net::SocketAddr{*ip, std::get<std::uint16_t>(f.port)}, fmt::format("replica {}", rep->name)};
      }
    }
  } else {
    // A service is reached through the first upstream of the chosen domain, so without a served
    // domain it ends in the "no replica in rotation" message.
    std::optional<net::SocketAddr> up;
    if (chosen) {
      auto ups = chosen->find("upstreams");
      if (ups != chosen->end() && ups->is_array() && !ups->empty() && (*ups)[0].is_string()) {
        up = kyv_core::ingress::config::parse_socket_addr((*ups)[0].get<std::string>());
      }
    }
    if (!up) {
      v.target = fmt::format("{} has no replica in rotation", f.label);
    } else {
      std::string label = fmt::format("upstream {}", net::to_string(*up));
      auto ip_text = net::to_string(up->ip);
      // Only the label changes here: if an instance in rotation has the upstream's IP, its name is
      // shown instead of the bare address.
      for (const auto& i : s.instances) {
        if (i.in_rotation && i.ip && *i.ip == ip_text) {
          label = fmt::format("replica {}", i.name);
          break;
        }
      }
      v.target = Endpoint{*up, label};
    }
  }
  return v;
}

}  // namespace

// Resolves the monitor to a stack, a service and a label. The kind strings set here, "service" and
// "app", are compared again in view_of(), so the two must stay in step.
std::expected<Followed, std::string> followed(const kyv_apps::apps::Apps* apps, const OrgId& org,
                                              const Monitor& m) {
  Followed f;
  if (m.type == Kind::Service) {
    auto stack = m.stack.value_or("");
    f.service = m.service.value_or("");
    f.stack = qualify(org, stack);
    f.label = fmt::format("service {}/{}", stack, f.service);
    f.kind = "service";
    return f;
  }
  auto name = m.app.value_or("");
  if (!apps) return std::unexpected(fmt::format("app {} does not exist", name));
  kyv_apps::app::App a;
  try {
    a = apps->get(org, name);
  } catch (const Error&) {
    return std::unexpected(fmt::format("app {} does not exist", name));
  }
  try {
    f.stack = qualify(org, kyv_apps::app::stack_name(a.spec.project, a.spec.environment));
  } catch (const Error& e) {
    return std::unexpected(e.message());
  }
  f.service = a.spec.name;
  f.label = fmt::format("app {}", name);
  if (a.spec.port) {
    f.port = *a.spec.port;
  } else {
    // Not an error yet: a published port can still serve the check, so the message is kept in
    // place of the port number.
    f.port = fmt::format("app {} has no port to check", name);
  }
  f.kind = "app";
  return f;
}

// Builds the request headers. A secret named by the monitor must be readable or the whole check
// fails, while the org's default Access token is optional.
std::expected<Headers, std::string> headers(const kyv_core::secrets::Secrets* secrets, const OrgId& org,
                                            const Monitor& m) {
  Headers out;
  for (const auto& h : m.headers) {
    if (h.value) {
      out.emplace_back(h.name, *h.value);
    } else if (h.secret) {
      auto v = secret_text(secrets, org, *h.secret);
      if (!v) return std::unexpected(v.error());
      out.emplace_back(h.name, *v);
    }
  }
  // A token header set on the monitor itself wins; the org's token is not added beside it.
  if (sends_token(out)) return out;
  if (m.type == Kind::App || m.type == Kind::Service) {
    auto id = secret_text(secrets, org, "CF_ACCESS_CLIENT_ID");
    auto secret = secret_text(secrets, org, "CF_ACCESS_CLIENT_SECRET");
    // Half a token is of no use, so both secrets must be readable. Otherwise the request goes out
    // without them and no error is raised.
    if (id && secret) {
      out.emplace_back("CF-Access-Client-Id", *id);
      out.emplace_back("CF-Access-Client-Secret", *secret);
    }
  }
  return out;
}

// Both texts contain "Cloudflare Access", which run() searches for in the finished error and then
// uses to pick the reason of the edge hop. Changing the wording means changing run() too.
std::optional<std::string> access_stopped(const probe::HttpAnswer& a) {
  if (a.location && a.status >= 300 && a.status <= 399) {
    if (auto t = net::parse_url(*a.location)) {
      if (t->host.ends_with(fmt::format(".{}", kAccessTeamParent))) return "redirected to Cloudflare Access sign-in";
    }
  }
  if (a.access) return "refused by Cloudflare Access";
  return std::nullopt;
}

// Sends one probe and judges the answer in a fixed order: status range, Access, then keywords. An
// Outcome is ok exactly when none of these left an error. Status, latency and URL are filled in
// before judging, so a failed check that got an answer still shows them.
Outcome http_outcome(const Monitor& m, const probe::HttpProbe& p, std::uint64_t at, std::string_view via) {
  Outcome o;
  o.at = at;
  o.via = std::string(via);
  auto answer = probe::http(p);
  if (!answer) {
    o.error = answer.error();
    o.url = display_url(p.url);
    return o;
  }
  const auto& a = *answer;
  o.status = a.status;
  o.latency_ms = ms_of(a.elapsed);
  o.url = a.url;
  if (a.cert_not_after && *a.cert_not_after >= 0) o.cert_expires = static_cast<std::uint64_t>(*a.cert_not_after);
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ranges;
  try {
    ranges = parse_status(m.expected_status);
  } catch (const Error& e) {
    o.error = e.message();
    return o;
  }
  bool in_range = std::any_of(ranges.begin(), ranges.end(),
                              [&](const auto& r) { return a.status >= r.first && a.status <= r.second; });
  auto stopped = access_stopped(a);
  // A status outside the range is reported first, with the Access reason appended. With 200
  // expected, a refused 403 reads "HTTP 403 (expected 200): refused by Cloudflare Access", which
  // run() still recognises.
  if (!in_range) {
    o.error = fmt::format("HTTP {} (expected {})", a.status, m.expected_status);
    if (stopped) *o.error += fmt::format(": {}", *stopped);
  } else if (stopped) {
    o.error = fmt::format(
        "HTTP {}: {}; give the monitor a service token (headers CF-Access-Client-Id and CF-Access-Client-Secret "
        "from secrets)",
        a.status, *stopped);
  } else {
    auto body = kyv_core::text::lossy_utf8(a.body);
    if (m.keyword && body.find(*m.keyword) == std::string::npos) {
      o.error = fmt::format("HTTP {}: the body does not contain {}", a.status, kyv_core::text::quote(*m.keyword));
    } else if (m.keyword_absent && body.find(*m.keyword_absent) != std::string::npos) {
      o.error = fmt::format("HTTP {}: the body contains {}", a.status, kyv_core::text::quote(*m.keyword_absent));
    }
  }
  o.ok = !o.error;
  return o;
}

// Probes the internal endpoint directly. The URL names the domain when there is one, while via
// holds the address of the endpoint, so the request keeps the host the app is served under.
Outcome replica(const CheckContext& ctx, const Monitor& m, const AppView& v, const Headers& headers,
                std::uint64_t at) {
  const auto* ep = std::get_if<Endpoint>(&v.target);
  if (!ep) return Outcome::failed(at, std::get<std::string>(v.target));
  std::string host;
  if (v.host) {
    host = *v.host;
  } else {
    host = net::to_string(ep->addr.ip);
    if (host.find(':') != std::string::npos) host = fmt::format("[{}]", host);
  }
  auto p = base_probe(ctx, m, fmt::format("http://{}:{}{}", host, ep->addr.port, v.own_path), headers);
  p.via = ep->addr;
  // A redirect is judged as the answer itself. Following it could lead away from the endpoint
  // under test, for instance to the public domain.
  p.follow = false;
  return http_outcome(m, p, at, fmt::format("internal: {}", ep->label));
}

// Used when the public URL can't be checked end to end. It collects hops from the outside in: the
// edge, the tunnel, then the ingress or a replica in its place. The check is ok only if all hops
// are, and the first failed one supplies the error. Each path through the ingress and replica
// branches adds a hop, so the list is never empty.
Outcome hop_by_hop(const CheckContext& ctx, const OrgId& org, const Monitor& m, const Headers& headers,
                   std::uint64_t at, const Plan& plan) {
  std::vector<chain::Hop> hops;
  if (plan.first) hops.push_back(*plan.first);
  const auto& v = plan.view;
  if (v.tunnel) hops.push_back(chain::tunnel(ctx, org, m));
  std::optional<Outcome> last;
  std::optional<net::Target> public_target;
  if (v.public_url) {
    if (auto t = net::parse_url(*v.public_url)) public_target = *t;
  }
  bool has_replica = false;
  // The ingress can be probed only when its origin and the domain's host are both known; otherwise
  // the replica stands in for it.
  if (public_target && v.origin && v.host) {
    auto origin = net::parse_url(*v.origin);
    std::optional<net::IpAddr> ip;
    if (origin) ip = net::parse_ip(origin->host);
    if (!origin) {
      hops.push_back({"ingress", false, fmt::format("the origin {}: {}", *v.origin, origin.error())});
    } else if (!ip) {
      hops.push_back({"ingress", false, fmt::format("the origin {} is not an address", *v.origin)});
    } else {
      auto url = fmt::format("{}://{}{}", origin->tls ? "https" : "http", *v.host, public_target->path);
      auto h = headers;
      // The domain is https but this request reaches the ingress as plain http, without the tunnel
      // in front. The header states the scheme the visitor used.
      if (v.tunnel && v.https && url.starts_with("http://")) h.emplace_back("X-Forwarded-Proto", "https");
      auto p = base_probe(ctx, m, url, h);
      p.via = net::SocketAddr{loopback_for(*ip), origin->port};
      p.follow = false;
      last = http_outcome(m, p, at, fmt::format("ingress {}", *v.origin));
      hops.push_back(chain::Hop::of("ingress", *last, *v.origin));
    }
  } else {
    last = replica(ctx, m, v, headers, at);
    std::string what = last->via.value_or("");
    // The prefix is 10 characters long, so "internal: replica web-1" becomes "replica web-1" for
    // the hop's detail.
    if (what.starts_with("internal: ")) what = what.substr(10);
    hops.push_back(chain::Hop::of("replica", *last, what));
    has_replica = true;
  }
  std::string labels;
  bool edge = false;
  for (const auto& h : hops) {
    if (!labels.empty()) labels += ", ";
    labels += h.label();
    if (h.hop == "edge") edge = true;
  }
  std::string note;
  // The order matters: token_sent is set only together with an edge hop, so testing edge first
  // would advise adding a token that was already sent. With neither, the public probe was refused
  // before any answer, which is the private address case.
  if (plan.token_sent) {
    note = fmt::format(
        "checked hop by hop ({}): Access does not allow the org's service token (CF_ACCESS_CLIENT_ID), so the "
        "Access policy is not verified; allow the token in the Access application's policy for an end-to-end check",
        labels);
  } else if (edge) {
    note = fmt::format(
        "checked hop by hop ({}); the Access policy is not verified: add CF_ACCESS_CLIENT_ID and "
        "CF_ACCESS_CLIENT_SECRET secrets for an end-to-end check",
        labels);
  } else {
    note = fmt::format(
        "the domain resolves to a private address: checked hop by hop ({}) (a platform admin can allow private "
        "targets)",
        labels);
  }
  if (has_replica) {
    note += fmt::format("; the ingress has no listener address for the domain, so the {}'s own endpoint stands in for it",
                        plan.kind);
  }
  if (plan.health_note) note = fmt::format("{}; {}", *plan.health_note, note);
  Outcome o;
  o.at = at;
  // last is unset when the origin could not be used; the outcome then has no latency, status or
  // URL, only the hops and their error.
  if (last) {
    o.latency_ms = last->latency_ms;
    o.status = last->status;
    o.url = last->url;
    o.via = last->via;
    o.cert_expires = last->cert_expires;
  }
  o.note = note;
  o.hops = hops;
  o.ok = std::all_of(hops.begin(), hops.end(), [](const auto& h) { return h.ok; });
  if (!o.ok) {
    auto bad = std::find_if(hops.begin(), hops.end(), [](const auto& h) { return !h.ok; });
    o.error = fmt::format("{}: {}", bad->hop, bad->detail.value_or("did not answer"));
  }
  return o;
}

// The entry point for a check. Problems come back as failed outcomes carrying the given start
// time, including any std::exception thrown on the way, so one bad monitor doesn't throw into the
// caller.
Outcome run(const CheckContext& ctx, const OrgId& org, const Monitor& m, std::uint64_t at) {
  try {
    if (m.type == Kind::Http) {
      auto h = headers(ctx.secrets, org, m);
      if (!h) return Outcome::failed(at, h.error());
      return http_outcome(m, base_probe(ctx, m, m.url.value_or(""), *h), at, "public");
    }
    if (m.type == Kind::Tcp) {
      Outcome o;
      o.at = at;
      auto host = m.host.value_or("");
      auto port = m.port.value_or(0);
      o.url = fmt::format("{}:{}", host, port);
      auto began = std::chrono::steady_clock::now();
      // The deadline is counted from the same instant as the latency, so the monitor's timeout
      // bounds the whole connect.
      auto conn = probe::connect(host, port, ctx.allow_private, began + std::chrono::seconds(m.timeout), ctx.dialer);
      if (conn) {
        o.latency_ms = ms_of(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began));
        o.ok = true;
      } else {
        o.error = conn.error();
      }
      return o;
    }
    auto f = followed(ctx.apps, org, m);
    if (!f) return Outcome::failed(at, f.error());
    auto s = service_status(ctx, *f);
    if (!s) return Outcome::failed(at, fmt::format("{} is not deployed", f->label));
    std::optional<std::string> refusal;
    auto v = view_of(ctx, m, *f, *s, refusal);
    if (refusal) return Outcome::failed(at, *refusal);
    auto h = headers(ctx.secrets, org, m);
    if (!h) return Outcome::failed(at, h.error());
    // With no public URL the internal endpoint is the whole check, and its result is final.
    if (!v.public_url) {
      auto o = replica(ctx, m, v, *h, at);
      o.note = v.note;
      return o;
    }
    auto pub = http_outcome(m, base_probe(ctx, m, *v.public_url, *h), at, "public");
    auto err = pub.error.value_or("");
    bool access = err.find("Cloudflare Access") != std::string::npos;
    // Success and ordinary failures, such as HTTP 500 or a missing keyword, are final: the public
    // path was really tested. Only a refused target or a stop by Access says nothing about the app
    // and needs the hops.
    if (!pub.error || (!err.starts_with("refusing ") && !access)) {
      pub.note = v.note;
      return pub;
    }
    Plan plan;
    if (access) {
      auto reason = err.find("refused by Cloudflare Access") != std::string::npos
                        ? "refused by Cloudflare Access"
                        : "redirected to Cloudflare Access sign-in";
      // The hop counts as ok because an answer from Access shows that the edge is up; the app
      // behind it is judged by the later hops.
      plan.first = chain::Hop{"edge", true, fmt::format("HTTP {}: {}", pub.status.value_or(0), reason)};
      plan.token_sent = sends_token(*h);
    }
    plan.health_note = v.note;
    plan.kind = f->kind;
    // The view is moved into the plan last; its note was copied just above, and v must not be read
    // after this.
    plan.view = std::move(v);
    return hop_by_hop(ctx, org, m, *h, at, plan);
  } catch (const std::exception& e) {
    return Outcome::failed(at, e.what());
  }
}

// True only if the service reports a healthy count above zero and at least one instance is in
// rotation. An app or service that can't be resolved, or has no status, counts as not live. No
// probe is sent.
bool is_live(const CheckContext& ctx, const OrgId& org, const Monitor& m) {
  auto f = followed(ctx.apps, org, m);
  if (!f) return false;
  auto s = service_status(ctx, *f);
  if (!s || s->healthy == 0) return false;
  return std::any_of(s->instances.begin(), s->instances.end(), [](const auto& i) { return i.in_rotation; });
}

}  // namespace kyv_apps::monitor::target
