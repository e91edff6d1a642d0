// The applier: one pass at a time turns the stacks, rotations and workspace
// routes the ingress knows into what the edge serves, keeps the claims,
// reports conflicts and refusals, and hands the served routes to the
// tunnels. Also the edge's certificate events.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/ingress/applier.h"
#include "kyv_core/ingress/claims.h"
#include "kyv_core/ingress/extra.h"
#include "kyv_core/ingress/manager.h"
#include "kyv_core/org.h"
#include "kyv_core/stack/def.h"

namespace kyv_core::ingress {

using error::Error;
using nlohmann::json;

namespace {

// The default org's stacks go by their bare name and other orgs' as "org/stack", so web in acme
// becomes "acme/web". apply_once keys refusals by StackDef::qualified() in one place and by this
// text in another, so the two spellings have to agree.
std::string qualified(const std::string& org, const std::string& stack) {
  return org == "default" ? stack : fmt::format("{}/{}", org, stack);
}

}  // namespace

namespace applier {

json hold_upstreams(json doc, const std::vector<net::SocketAddr>& draining) {
  if (draining.empty()) return doc;
  // Looks before it descends, because operator[] on a mutable json object would create a missing
  // key as null and so change the document.
  auto* servers = doc.contains("apps") && doc["apps"].contains("http") && doc["apps"]["http"].contains("servers")
                      ? &doc["apps"]["http"]["servers"]
                      : nullptr;
  if (!servers || !servers->is_object() || servers->empty()) return doc;
  json ups = json::array();
  for (const auto& a : draining) ups.push_back({{"dial", net::to_string(a)}});
  // An empty matcher set matches every request, so "not" around one matches none. The upstreams
  // are then part of the configuration without ever being given a request by this route.
  json route = {{"match", json::array({{{"not", json::array({json::object()})}}})},
                {"handle", json::array({{{"handler", "reverse_proxy"}, {"upstreams", ups}}})}};
  // One server is enough: caddy counts an upstream's requests across servers.
  json& first = servers->begin().value();
  if (!first.contains("routes")) first["routes"] = json::array();
  first["routes"].insert(first["routes"].begin(), route);
  return doc;
}

std::optional<caddy::TunnelListener> tunnel_listener(std::string_view org, std::string_view subnet,
                                                     std::uint16_t port) {
  auto slash = subnet.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = net::parse_ip(subnet.substr(0, slash));
  if (!ip) return std::nullopt;
  const auto* v4 = std::get_if<net::Ipv4Addr>(&*ip);
  if (!v4) return std::nullopt;
  std::string_view len = subnet.substr(slash + 1);
  // from_chars takes no leading plus, so one is dropped here; a second one still makes the text
  // unusable.
  if (!len.empty() && len.front() == '+') len.remove_prefix(1);
  if (len.empty() || len.size() > 3) return std::nullopt;
  unsigned prefix = 0;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), prefix);
  // The number has to use up the whole text: "24x" stops early and gives nothing, as do "33" and
  // an address without a prefix length.
  if (ec != std::errc() || end != len.data() + len.size() || prefix > 32) return std::nullopt;
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask directly. Prefix 24
  // shifts by 8 and gives 0xFFFFFF00.
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  net::Ipv4Addr network{v4->value & mask};
  return caddy::TunnelListener{std::string(org), fmt::format("{}/{}", net::to_string(net::IpAddr{network}), prefix),
                               net::SocketAddr{net::IpAddr{*v4}, port}};
}

}  // namespace applier

// The loop of the applier thread. A pass starts when the generation differs from the one last
// taken or when pass_interval has gone by, and its outcome is stored before the waiters are woken.
void Manager::applier() {
  std::uint64_t seen = 0;
  // The document the edge last accepted. It lives across passes so that apply_once can tell
  // whether a reload is needed.
  std::optional<json> last;
  for (;;) {
    {
      std::unique_lock lk(state_mu_);
      auto until = std::chrono::steady_clock::now() + options_.pass_interval;
      // A timeout runs a pass as well, which is how drains that have expired leave the document
      // when nothing else changes.
      wake_.wait_until(lk, until, [&] { return stopping_ || state_.generation != seen; });
      if (stopping_) return;
      // Taken before the pass copies the state. A change that arrives during the pass makes the
      // generation differ from seen again, so the next wait returns at once and the change is not
      // lost.
      seen = state_.generation;
    }
    std::optional<std::string> failure;
    try {
      apply_once(last);
    } catch (const Error& e) {
      failure = e.message();
    }
    {
      std::lock_guard lk(state_mu_);
      // A failure that lasts is printed once, not on each pass. A good pass clears last_error, so
      // the same failure coming back later is printed again.
      if (failure && state_.last_error != failure) print(fmt::format("kyv serve: ingress: {}\n", *failure));
      state_.last_error = failure;
    }
    {
      std::lock_guard lk(applied_mu_);
      // Moves on after a failed pass too, so nobody waits forever for a generation that could not
      // be applied. last_error is stored first, so it is already up to date when applied_ changes.
      applied_ = seen;
    }
    done_.notify_all();
  }
}

// Copies the shared state under state_mu_, works on the copies without the lock, then takes it
// again to publish. Trouble with one org or service becomes a refusal and the rest goes on; a
// failed load is thrown only at the end.
void Manager::apply_once(std::optional<json>& last) {
  // Copy in.
  std::vector<std::shared_ptr<const stack::StackDef>> defs;
  std::map<StackService, std::vector<net::IpAddr>> rotation;
  std::vector<domain::Claim> old_claims;
  std::vector<domain::ExtraRoute> extras;
  bool extras_known = false;
  std::map<StackService, std::map<std::string, clock::TimePoint>> draining;
  {
    std::lock_guard lk(state_mu_);
    auto now = options_.clock->now();
    for (auto d = state_.draining.begin(); d != state_.draining.end();) {
      // Expired drains are removed from the shared state itself, and a service with none left
      // loses its key. The loop header has no increment because erase already gives the next
      // entry.
      std::erase_if(d->second, [&](const auto& e) { return e.second <= now; });
      d = d->second.empty() ? state_.draining.erase(d) : std::next(d);
    }
    draining = state_.draining;
    defs = state_.defs;
    rotation = state_.rotation;
    old_claims = state_.claims;
    extras = state_.extras;
    extras_known = state_.extras_known;
  }

  // The orgs to read.
  std::set<std::string> orgs;
  for (const auto& d : defs) {
    if (!d) continue;
    for (const auto& [name, svc] : d->file.services) {
      if (!svc.domains.empty()) {
        orgs.insert(d->org.str());
        break;
      }
    }
  }
  {
    std::lock_guard lk(state_mu_);
    // An org with tunnel state but no routes is read too, so tunnels::pass still gets its current
    // settings.
    for (const auto& [org, _] : state_.tunnels) orgs.insert(org);
  }
  for (const auto& e : extras) orgs.insert(e.route.org);

  // Their settings.
  std::map<std::string, OrgIngress> settings;
  std::map<std::string, std::string> failed;
  for (const auto& org : orgs) {
    try {
      settings.emplace(org, org_settings(org, false));
    } catch (const Error& e) {
      // Remembered, not thrown: this org's routes are refused and its claims held, while the other
      // orgs are served as usual.
      failed.emplace(org, e.message());
    }
  }
  // Stands in for orgs whose settings could not be read. It is static because settings_of returns
  // a reference to it.
  static const OrgIngress kNone;
  auto settings_of = [&](const std::string& org) -> const OrgIngress& {
    auto it = settings.find(org);
    return it == settings.end() ? kNone : it->second;
  };

  // Stack routes.
  std::vector<domain::Route> wanted;
  RefusedMap refused;
  for (const auto& d : defs) {
    if (!d) continue;
    const std::string org = d->org.str();
    const std::string stack = d->qualified();
    for (const auto& [service, svc] : d->file.services) {
      if (svc.domains.empty()) continue;
      // The entry is made up front so that each branch can append to it, and it is erased below if
      // nothing was refused. out refers into that entry and must not be used after the erase.
      auto& out = refused[{stack, service}];
      if (auto f = failed.find(org); f != failed.end()) {
        out.push_back({"", "", fmt::format("org settings: {}", f->second)});
        continue;
      }
      const OrgIngress& s = settings_of(org);
      std::vector<domain::Route> routes;
      try {
        routes = domain::routes_for(d->org, d->name, service, svc.domains, config_.public_ip);
      } catch (const Error& e) {
        out.push_back({"", "", e.message()});
        continue;
      }
      for (auto& r : routes) {
        // Automatic hosts skip the org's domain list. A refused route does not take the service's
        // other routes down with it.
        if (!r.is_auto && !domain::allowed(r.host, s.domains)) {
          out.push_back({r.host, r.path, domain::not_allowed(r.host, org, s.domains)});
        } else {
          wanted.push_back(std::move(r));
        }
      }
      if (out.empty()) refused.erase({stack, service});
    }
  }

  // Workspace routes.
  for (const auto& e : extras) {
    const auto& r = e.route;
    StackService key{qualified(r.org, r.stack), r.service};
    if (auto f = failed.find(r.org); f != failed.end()) {
      refused[key].push_back({r.host, r.path, fmt::format("org settings: {}", f->second)});
      continue;
    }
    const OrgIngress& s = settings_of(r.org);
    if (!r.is_auto && !domain::allowed(r.host, s.domains)) {
      refused[key].push_back({r.host, r.path, domain::not_allowed(r.host, r.org, s.domains)});
      continue;
    }
    wanted.push_back(r);
    // Replaces the addresses in this pass's copy only. A workspace without an address gets an
    // empty list, and its route then answers 503 instead of disappearing.
    rotation[key] = e.address ? std::vector<net::IpAddr>{*e.address} : std::vector<net::IpAddr>{};
  }

  // Resolve. The claims of orgs that could not be read this time, and
  // of workspace ports until the workspaces have spoken, are held.
  std::set<std::string> failed_orgs;
  for (const auto& [org, _] : failed) failed_orgs.insert(org);
  auto res = domain::resolve(wanted, old_claims, unix_now(), extra::held_claims(std::move(failed_orgs), extras_known));

  // Tunnel listeners.
  std::vector<caddy::TunnelListener> listeners;
  // Only orgs whose settings were read are in this map, so an org that failed gets no listener in
  // this pass.
  for (const auto& [org, s] : settings) {
    if (!s.tunnel || !s.subnet) continue;
    if (auto l = applier::tunnel_listener(org, *s.subnet, config_.tunnel_port)) listeners.push_back(std::move(*l));
  }

  // Served.
  std::vector<caddy::Served> served;
  std::vector<net::SocketAddr> held;
  served.reserve(res.routes.size());
  for (const auto& r : res.routes) {
    caddy::Served s;
    s.route = r;
    if (r.port) {
      StackService key{qualified(r.org, r.stack), r.service};
      auto it = rotation.find(key);
      if (it != rotation.end()) {
        for (const auto& ip : it->second) s.upstreams.push_back({ip, *r.port});
      }
      // Draining replicas go into held, not into this route's upstreams; hold_upstreams later
      // keeps them in the document. Two routes to the same service and port would name the same
      // address twice, hence the search before adding.
      if (auto d = draining.find(key); d != draining.end()) {
        for (const auto& [text, _] : d->second) {
          if (auto ip = net::parse_ip(text)) {
            net::SocketAddr a{*ip, *r.port};
            if (std::find(held.begin(), held.end(), a) == held.end()) held.push_back(a);
          }
        }
      }
    }
    // Marking a route with its org takes it off the public servers, as render puts it only on that
    // org's tunnel listener. If the org got no listener above, no server carries the route.
    if (settings_of(r.org).tunnel && settings.contains(r.org)) s.tunnel = r.org;
    served.push_back(std::move(s));
  }

  // Publish.
  struct Ev {
    std::string stack, service, message;
  };
  std::vector<Ev> events;
  {
    std::lock_guard lk(state_mu_);
    std::set<std::string> keys;
    for (const auto& c : res.conflicts) {
      std::string stack = qualified(c.route.org, c.route.stack);
      std::string key = fmt::format("{}|{}|{}|{}", stack, c.route.service, c.route.host, c.route.path);
      // Only what the previous pass had not reported becomes an event. The set is rebuilt each
      // time, so a conflict that goes away and comes back is reported again.
      if (!state_.reported.contains(key)) {
        events.push_back({stack, c.route.service, fmt::format("domain conflict: {}", c.message)});
      }
      keys.insert(std::move(key));
    }
    for (const auto& [k, list] : refused) {
      for (const auto& r : list) {
        // The suffix keeps a refusal apart from a conflict on the same route. A refusal of a whole
        // service has no host or path and gives a key like "acme/web|front|||refused".
        std::string key = fmt::format("{}|{}|{}|{}|refused", k.first, k.second, r.host, r.path);
        if (!state_.reported.contains(key)) {
          events.push_back({k.first, k.second, fmt::format("domain refused: {}", r.reason)});
        }
        keys.insert(std::move(key));
      }
    }
    state_.reported = std::move(keys);
    // The file is written only when the claims changed, and under the lock, so it follows the
    // order in which the state changes.
    if (res.claims != state_.claims) {
      state_.claims = res.claims;
      claims::save(dir_ / "claims.json", state_.claims,
                   [this](std::string_view line) { print(fmt::format("kyv serve: ingress: {}\n", line)); });
    }
    // Published before the load, so this is what the pass decided, whether or not the edge accepts
    // it.
    state_.served = served;
    state_.conflicts = std::move(res.conflicts);
    state_.refused = std::move(refused);
  }

  // Report.
  auto link = this->link();
  auto edge = this->edge();
  if (link) {
    for (const auto& e : events) {
      print(fmt::format("kyv serve: {}/{}: {}\n", e.stack, e.service, e.message));
      link->emit(std::nullopt, "warn", e.stack, e.service, e.message);
    }
  }

  // Render and load.
  std::optional<Error> failure;
  json doc = applier::hold_upstreams(caddy::render(params(), served, listeners), held);
  if (edge && (!last || *last != doc)) {
    try {
      edge->load(doc);
      // Set only after load returns. If load throws, last still differs from the document and the
      // next pass tries again.
      last = std::move(doc);
    } catch (const Error& e) {
      // Kept for the end of the pass so that a refused document does not stop the tunnels from
      // being handled.
      failure = e;
    }
  }

  // Tunnels, on this thread and with no ingress lock held.
  if (link) {
    std::map<std::string, tunnels::OrgTunnel> org_tunnels;
    for (const auto& [org, s] : settings) org_tunnels[org] = {s.tunnel, s.cloudflare_account, s.cloudflare_zone};
    std::map<std::string, TunnelStatus> copy;
    {
      std::lock_guard lk(state_mu_);
      copy = state_.tunnels;
    }
    tunnels::PassInput in{org_tunnels, failed, served, listeners, config_.cloudflare_api, dir_, options_.api_options};
    tunnels::pass(*link, copy, in);
    std::lock_guard lk(state_mu_);
    state_.tunnels = std::move(copy);
  }

  // applier() catches this and stores it as last_error.
  if (failure) throw *failure;
}

// Records the latest certificate state of a host and tells the services served under it. The state
// is kept even when no service owns the host or there is no link to emit on.
void Manager::cert_event(const caddy::log::LogEvent& event) {
  const std::string key = config_.ca.issuer_key();
  std::string host;
  std::string message;
  CertState cert;
  cert.at = unix_now();
  bool issued = false;
  if (const auto* i = std::get_if<caddy::log::Issued>(&event)) {
    // A certificate from an issuer other than the configured one says nothing about the current
    // setup and is dropped; an event that names no issuer is accepted.
    if (!i->issuer.empty() && i->issuer != key) return;
    host = i->identifier;
    message = fmt::format("certificate issued for {} ({})", i->identifier, i->issuer);
    cert.state = "issued";
    cert.issuer = i->issuer;
    issued = true;
  } else {
    const auto& f = std::get<caddy::log::Failed>(event);
    host = f.identifier;
    message = fmt::format("certificate for {} failed: {}", f.identifier, f.error);
    cert.state = "failed";
    cert.issuer = key;
    cert.error = f.error;
  }
  std::set<StackService> owners;
  {
    std::lock_guard lk(state_mu_);
    auto it = state_.certs.find(host);
    // The same state with the same error counts as a repeat: the stored time is renewed but
    // nothing is emitted. Retries failing alike, and renewals after a success, therefore stay
    // quiet.
    bool repeat = it != state_.certs.end() && it->second.state == cert.state && it->second.error == cert.error;
    state_.certs[host] = cert;
    if (repeat) return;
    // A set, so a service with several paths on the host is told once.
    for (const auto& s : state_.served) {
      if (s.route.host == host) owners.insert({qualified(s.route.org, s.route.stack), s.route.service});
    }
  }
  auto link = this->link();
  if (!link) return;
  for (const auto& [stack, service] : owners) {
    print(fmt::format("kyv serve: {}: {}\n", stack, message));
    link->emit(issued ? "cert.issued" : "cert.failed", issued ? "info" : "warn", stack, service, message);
  }
}

}  // namespace kyv_core::ingress
