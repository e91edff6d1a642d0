// What the stack controller tells the ingress, and the check it asks for
// before a deploy. The hooks only change the state and wake the applier;
// none of them calls the controller, since they run on its threads, some
// under its deploy lock.
#include <algorithm>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/ingress/hooks.h"
#include "kyv_core/ingress/manager.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/def.h"

namespace kyv_core::ingress {

using error::Error;

namespace {

// Whether the route's owner is (stack, service), the stack qualified;
// compared in place, since the hooks scan every served route.
bool belongs(const domain::Route& r, const std::string& stack, const std::string& service) {
  // `stack` is the plain name for the default org and "ORG/STACK" for others. For org "acme" and
  // stack "shop" the length must be 4 + 1 + 4 = 9; that test comes first, so the index of the
  // slash is in range and the two parts cannot overlap.
  if (r.service != service) return false;
  if (r.org == "default") return stack == r.stack;
  return stack.size() == r.org.size() + 1 + r.stack.size() && stack.starts_with(r.org) &&
         stack[r.org.size()] == '/' && stack.ends_with(r.stack);
}

// The controller's names for the hooks.
class Observer final : public stack::controller::Observer {
 public:
  explicit Observer(std::shared_ptr<Manager> m) : m_(std::move(m)) {}

  void rotation(const std::string& stack, const std::string& service,
                const std::vector<std::string>& addresses) override {
    std::vector<net::IpAddr> ips;
    ips.reserve(addresses.size());
    for (const auto& a : addresses) {
      // Text that does not parse as an address is dropped, and the remaining addresses are still
      // passed on.
      if (auto ip = net::parse_ip(a)) ips.push_back(*ip);
    }
    m_->rotation(stack, service, ips);
  }
  void drain(const std::string& stack, const std::string& service, const std::string& address,
             clock::Duration limit) override {
    auto ip = net::parse_ip(address);
    if (ip) m_->drain(stack, service, *ip, limit);
  }
  void stacks_changed(std::vector<std::shared_ptr<const stack::StackDef>> definitions) override {
    m_->stacks_changed(std::move(definitions));
  }
  std::vector<nlohmann::json> domains(const std::string& stack, const std::string& service) override {
    std::vector<nlohmann::json> out;
    for (const auto& d : m_->domains(stack, service)) out.push_back(d.serialize());
    return out;
  }

 private:
  std::shared_ptr<Manager> m_;
};

}  // namespace

namespace hooks {

std::shared_ptr<stack::controller::Observer> observer_of(std::shared_ptr<Manager> manager) {
  return std::make_shared<Observer>(std::move(manager));
}

std::string upstream_prefix(const net::IpAddr& replica) {
  if (std::holds_alternative<net::Ipv6Addr>(replica)) return fmt::format("[{}]:", net::to_string(replica));
  return fmt::format("{}:", net::to_string(replica));
}

}  // namespace hooks

// shared_from_this needs the manager to be owned by a shared_ptr already. The observer shares that
// ownership and so keeps the manager alive.
std::shared_ptr<stack::controller::Observer> Manager::observer() { return hooks::observer_of(shared_from_this()); }

// Takes no lock itself; rotation and drain call it with state_mu_ held.
bool Manager::serves(const State& s, const std::string& stack, const std::string& service) const {
  for (const auto& r : s.served) {
    if (belongs(r.route, stack, service)) return true;
  }
  return false;
}

void Manager::stacks_changed(std::vector<std::shared_ptr<const stack::StackDef>> definitions) {
  std::lock_guard lk(state_mu_);
  state_.defs = std::move(definitions);
  kick_locked();
}

void Manager::rotation(const std::string& stack, const std::string& service,
                       const std::vector<net::IpAddr>& addresses) {
  std::lock_guard lk(state_mu_);
  StackService key{stack, service};
  auto it = state_.rotation.find(key);
  // The same list again changes nothing, so the applier is left asleep and existing deadlines are
  // not pushed back.
  if (it != state_.rotation.end() && it->second == addresses) return;
  if (it != state_.rotation.end()) {
    auto until = options_.clock->now() + options_.drain_hold;
    for (const auto& old : it->second) {
      if (std::find(addresses.begin(), addresses.end(), old) == addresses.end()) {
        state_.draining[key][net::to_string(old)] = until;
      }
    }
  }
  for (const auto& ip : addresses) {
    // An address that is back in rotation must not stay marked as draining.
    if (auto d = state_.draining.find(key); d != state_.draining.end()) d->second.erase(net::to_string(ip));
  }
  if (addresses.empty()) {
    state_.rotation.erase(key);
  } else {
    state_.rotation[key] = addresses;
  }
  // The applier is woken for a service that has served routes or whose definition lists domains.
  // The second test covers one whose routes are not served yet.
  bool matters = serves(state_, stack, service);
  for (std::size_t i = 0; !matters && i < state_.defs.size(); ++i) {
    const auto& d = state_.defs[i];
    if (!d || d->qualified() != stack) continue;
    auto svc = d->file.services.find(service);
    matters = svc != d->file.services.end() && !svc->second.domains.empty();
  }
  if (matters) kick_locked();
}

// Blocks the caller until the replica has had no requests for drain_quiet, or `limit` is used up.
// It first waits for the applier to reach the current generation, then polls the edge. `start` is
// taken before that wait, so the time spent there counts against the limit too. state_mu_ is
// released before the waiting begins, so the other hooks can go on.
void Manager::drain(const std::string& stack, const std::string& service, const net::IpAddr& replica,
                    clock::Duration limit) {
  clock::Clock& clk = *options_.clock;
  const auto start = clk.now();
  std::uint64_t target = 0;
  {
    std::lock_guard lk(state_mu_);
    if (!serves(state_, stack, service)) return;
    target = state_.generation;
  }
  {
    std::unique_lock lk(applied_mu_);
    // The outcome is not looked at: after a timeout the loop below finds the limit reached and
    // goes on to the clean-up.
    done_.wait_for(lk, limit, [&] { return applied_ >= target; });
  }
  auto edge = this->edge();
  if (!edge) return;
  const std::string prefix = hooks::upstream_prefix(replica);
  std::optional<clock::TimePoint> idle_since;
  for (;;) {
    if (clk.now() - start >= limit) break;
    std::vector<std::pair<std::string, std::uint64_t>> ups;
    try {
      ups = edge->upstreams();
    } catch (const Error&) {
      // An edge that cannot be asked ends the wait, and the replica's mark is still removed below.
      break;
    }
    bool busy = false;
    for (const auto& [address, requests] : ups) {
      if (requests != 0 && address.starts_with(prefix)) busy = true;
    }
    // One idle reading is not enough unless drain_quiet is zero. With a drain_quiet of 2 s, idle
    // at 1 s, busy at 2 s and idle from 3 s on ends the wait at about 5 s, because the busy
    // reading starts the window again.
    if (busy) {
      idle_since.reset();
    } else {
      if (!idle_since) idle_since = clk.now();
      if (clk.now() - *idle_since >= options_.drain_quiet) break;
    }
    // Sleeps no longer than the quiet window, even when drain_poll is set higher.
    clk.sleep_for(std::min<clock::Duration>(options_.drain_poll, options_.drain_quiet));
  }
  // Drained: the next pass lets caddy forget the replica.
  std::lock_guard lk(state_mu_);
  if (auto d = state_.draining.find({stack, service}); d != state_.draining.end()) {
    d->second.erase(net::to_string(replica));
    if (d->second.empty()) state_.draining.erase(d);
  }
}

// Lists the served routes first, then those that lost their host, then the refused entries. The
// settings are fetched before state_mu_ is taken; the rest is read under one lock, so the three
// parts belong to the same state.
std::vector<DomainStatus> Manager::domains(const std::string& stack, const std::string& service) {
  StatusSettings settings = status_settings();
  std::vector<DomainStatus> out;
  std::lock_guard lk(state_mu_);
  std::optional<nlohmann::json> none;
  StatusView view{settings,         none,           state_.last_error, state_.served,
                  state_.conflicts, state_.refused, state_.certs,      state_.tunnels};
  for (const auto& s : state_.served) {
    if (belongs(s.route, stack, service)) out.push_back(domain_status_of(view, s));
  }
  for (const auto& c : state_.conflicts) {
    if (!belongs(c.route, stack, service)) continue;
    DomainStatus d;
    d.host = c.route.host;
    d.path = c.route.path;
    d.state = "conflict";
    d.cert = "none";
    d.message = c.message;
    d.https = c.route.tls;
    out.push_back(std::move(d));
  }
  // Refused entries are filed under the qualified stack and service and never became routes, so
  // they are found by key and not through belongs.
  if (auto it = state_.refused.find({stack, service}); it != state_.refused.end()) {
    for (const auto& r : it->second) {
      DomainStatus d;
      d.host = r.host;
      d.path = r.path;
      d.state = "refused";
      d.cert = "none";
      d.message = r.reason;
      out.push_back(std::move(d));
    }
  }
  return out;
}

// Throws Invalid when the definition could not be served as a whole: a broken entry, a host
// outside the org's domains, or a host that an earlier claim or another stack wins. It returns
// normally otherwise and changes no state.
void Manager::check(const stack::StackDef& def) {
  std::vector<domain::Route> routes;
  for (const auto& [service, svc] : def.file.services) {
    if (svc.domains.empty()) continue;
    auto more = domain::routes_for(def.org, def.name, service, svc.domains, config_.public_ip);
    routes.insert(routes.end(), more.begin(), more.end());
  }
  // A stack without domains passes before the org's settings are asked for.
  if (routes.empty()) return;
  const std::string org = def.org.str();
  OrgIngress settings = org_settings(org, true);
  for (const auto& r : routes) {
    if (!r.is_auto && !domain::allowed(r.host, settings.domains)) {
      throw Error::invalid(domain::not_allowed(r.host, org, settings.domains));
    }
  }
  std::vector<std::shared_ptr<const stack::StackDef>> defs;
  std::vector<domain::Claim> claims;
  {
    // Copies under the lock and works on the copies afterwards. The shared pointers keep the
    // definitions alive if stacks_changed replaces the list meanwhile.
    std::lock_guard lk(state_mu_);
    defs = state_.defs;
    claims = state_.claims;
  }
  const std::string name = def.qualified();
  for (const auto& d : defs) {
    // The stored definition of this same stack is skipped; its old routes would otherwise compete
    // with the new ones for the same hosts and paths.
    if (!d || d->qualified() == name) continue;
    for (const auto& [service, svc] : d->file.services) {
      if (svc.domains.empty()) continue;
      try {
        auto more = domain::routes_for(d->org, d->name, service, svc.domains, config_.public_ip);
        routes.insert(routes.end(), more.begin(), more.end());
      } catch (const Error&) {
        // That stack's own refusal; it does not stand in this one's way.
      }
    }
  }
  // Claims are matched by owner, host and path, so a redeployed stack keeps the seniority of
  // unchanged entries, while its new ones rank behind the claimed routes.
  auto res = domain::resolve(routes, claims, unix_now());
  std::string lost;
  for (const auto& c : res.conflicts) {
    // Conflicts that fall on other stacks are passed over. This stack's own are gathered into one
    // message, so a single failed deploy names them all.
    if (c.route.org != org || c.route.stack != def.name) continue;
    if (!lost.empty()) lost += "; ";
    lost += fmt::format("service {}: {}", c.route.service, c.message);
  }
  if (!lost.empty()) throw Error::invalid(fmt::format("domain conflict: {}", lost));
}

}  // namespace kyv_core::ingress
