// Managed networks (bridges) and network ACLs. Writes are synchronous, as
// incusd's are: 201 with Location for creations, else 200.
#include <arpa/inet.h>

#include <fmt/format.h>

#include "config_keys.h"
#include "envelope.h"
#include "handlers.h"
#include "kyv_core/text.h"
#include "networks.h"

namespace incusd_sim {

using kyv_core::text::quote;

namespace {

// A network's config: a map of strings; none is an empty one.
Json network_config(const Json& j) {
  // An explicit null counts as no config, while a list, string or number is refused here, before
  // string_map sees it. ACL configs go through the same check.
  if (!j.is_null() && !j.is_object()) throw HttpError{400, "Config must be a map"};
  return string_map(j);
}


// The ETag covers just what an update can change; name, type and project stay out. network_get and
// the If-Match check in network_update must both hash these same fields, or a tag handed out by a
// GET would never match.
Json network_etag_fields(const Network& n) { return Json{{"config", n.config}, {"description", n.description}}; }
Json acl_etag_fields(const NetworkAcl& a) {
  return Json{{"config", a.config}, {"description", a.description}, {"ingress", a.ingress}, {"egress", a.egress}};
}

// Interface names: what the kernel takes for a bridge.
bool valid_network_name(const std::string& n) {
  // Linux interface names hold at most 15 bytes, as IFNAMSIZ is 16 with the terminating NUL.
  if (n.empty() || n.size() > 15 || n == "." || n == ".." || n == "none") return false;
  // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
  // bytes above 127.
  for (char ch : n) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_' && ch != '.') return false;
  }
  return std::isalpha(static_cast<unsigned char>(n.front())) != 0;
}

// ACL names never become interfaces, so they may run to 63 characters, but unlike network names
// they take no dots and may not end in a dash.
bool valid_acl_name(const std::string& n) {
  if (n.empty() || n.size() > 63 || n.front() == '-' || n.back() == '-') return false;
  for (char ch : n) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') return false;
  }
  return std::isalpha(static_cast<unsigned char>(n.front())) != 0;
}

bool parse_cidr(const std::string& s, std::uint32_t& addr, int& prefix) {
  auto slash = s.find('/');
  if (slash == std::string::npos) return false;
  in_addr a{};
  if (::inet_pton(AF_INET, s.substr(0, slash).c_str(), &a) != 1) return false;
  std::string p = s.substr(slash + 1);
  // At most two digits and nothing else, so stoi below can neither throw nor overflow, and signs
  // or spaces are refused.
  if (p.empty() || p.size() > 2 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  prefix = std::stoi(p);
  addr = ntohl(a.s_addr);
  // Callers shift by 32 - prefix. This range keeps the shift between 2 and 24; a shift by 32, as
  // for /0, would be undefined.
  return prefix >= 8 && prefix <= 30;
}

const std::set<std::string> kDefaultActions = {"allow", "drop", "reject"};

// Checks a bridge's configuration and fills in what incusd generates.
void settle_network_config(State& st, Network& n) {
  // Edits n.config in place and throws on the first problem, so callers pass a copy that is not
  // yet in the state. They also hold the state's mutex, as the other networks and the ACLs are
  // read here.
  check_network_config(n.type, n.config);
  // A missing key means auto too, so a PUT that leaves out the address asks free_subnet for one
  // again.
  std::string a = n.config.value("ipv4.address", std::string("auto"));
  if (a == "auto") {
    // The chosen subnet replaces "auto" in the config, so what is stored and reported is the
    // concrete address. NAT is turned on only where the client said nothing about it.
    n.config["ipv4.address"] = netlive::free_subnet(st, n.name);
    if (!n.config.contains("ipv4.nat")) n.config["ipv4.nat"] = "true";
  } else if (a != "none") {
    std::uint32_t addr = 0;
    int prefix = 0;
    if (!parse_cidr(a, addr, prefix)) throw HttpError{400, fmt::format("Invalid value for network {} option \"ipv4.address\": Not an IPv4 CIDR address", quote(n.name))};
    std::uint32_t mask = ~std::uint32_t(0) << (32 - prefix);
    if ((addr & ~mask) == 0 || (addr | mask) == 0xffffffffu) {
      throw HttpError{400, fmt::format("Invalid value for network {} option \"ipv4.address\": Not a usable IPv4 address", quote(n.name))};
    }
    for (const auto& [key, other] : st.networks) {
      // On an update the old version of this network is still in the map; without the name test it
      // would clash with itself.
      if (other.name == n.name || other.project != n.project) continue;
      std::uint32_t oa = 0;
      int op = 0;
      if (!parse_cidr(netlive::bridge_cidr(other), oa, op)) continue;
      int p = std::min(prefix, op);
      std::uint32_t m = ~std::uint32_t(0) << (32 - p);
      if ((oa & m) == (addr & m)) throw HttpError{400, fmt::format("Subnet {} is already used by network {}", a, quote(other.name))};
    }
  }
  if (!n.config.contains("ipv6.address")) n.config["ipv6.address"] = "none";
  for (const char* k : {"ipv4.routing", "ipv4.nat", "ipv4.dhcp", "ipv4.firewall"}) {
    // A missing key is tested as "true" and so passes; nothing is stored for it.
    std::string v = n.config.value(k, std::string("true"));
    if (v != "true" && v != "false" && v != "1" && v != "0" && v != "yes" && v != "no" && v != "on" && v != "off") {
      throw HttpError{400, fmt::format("Invalid value for network {} option {}: Invalid value for a boolean {}", quote(n.name), quote(k), quote(v))};
    }
  }
  // ACLs are looked up in the network's own project, which need not be the project of the request.
  for (const auto& acl : netlive::names(n.config.value("security.acls", std::string()))) {
    if (!st.acls.contains({n.project, acl})) {
      throw HttpError{400, fmt::format("Failed loading network ACL {}: Network ACL not found", quote(acl))};
    }
  }
  for (const char* dir : {"egress", "ingress"}) {
    std::string k = fmt::format("security.acls.default.{}.action", dir);
    std::string v = n.config.value(k, std::string());
    // An unset or empty default action is accepted as it is.
    if (!v.empty() && !kDefaultActions.contains(v)) {
      throw HttpError{400, fmt::format("Invalid value for network {} option {}: Invalid action {}", quote(n.name), quote(k), quote(v))};
    }
  }
}

std::string network_url(const Network& n) { return State::url("/1.0/networks/" + n.name, n.project); }
std::string acl_url(const NetworkAcl& a) { return State::url("/1.0/network-acls/" + a.name, a.project); }

Response networks_list(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  std::string project = c.req.project();
  c.state.project(project);
  // Networks are filed under the project that network_project returns, which can differ from the
  // requested one, so the filter below uses that.
  std::string np = c.state.network_project(project);
  Json out = Json::array();
  for (const auto& [key, n] : c.state.networks) {
    if (n.project != np) continue;
    out.push_back(c.req.recursion() > 0 ? c.state.network_json(n) : Json(network_url(n)));
  }
  return sync_response(out);
}

// Returns a reference to the stored network, not a copy. Call it with the mutex held and keep
// holding it while the reference is in use.
Network& network_of(Ctx& c) {
  std::string project = c.req.project();
  c.state.project(project);
  Network* n = c.state.find_network(project, c.param("name"));
  if (!n) throw HttpError{404, "Network not found"};
  return *n;
}

Response network_create(Ctx& c) {
  // The body is parsed before the lock is taken, so other requests do not wait on it.
  Json body = c.req.json_body();
  std::lock_guard lk(c.state.mu);
  std::string project = c.req.project();
  Project& proj = c.state.project(project);
  Network n;
  n.project = c.state.network_project(project);
  n.name = body.value("name", std::string());
  if (n.name.empty()) throw HttpError{400, "No name provided"};
  if (!valid_network_name(n.name)) throw HttpError{400, fmt::format("Invalid network name {}", quote(n.name))};
  n.type = body.value("type", std::string());
  if (n.type.empty()) n.type = "bridge";
  if (n.type != "bridge") throw HttpError{400, fmt::format("Network type {} is not supported", quote(n.type))};
  if (n.project != "default") {
    // The metadata ties project networks to OVN; bridges stay in default.
    throw HttpError{400, fmt::format("Network type {} does not support non-default projects", quote(n.type))};
  }
  // Only networks kept in default get this far, but the request may have come through another
  // project that shares them. A restricted project may not add to that shared set.
  if (proj.config.value("restricted", "false") == "true" && project != "default") {
    throw HttpError{403, "Forbidden"};
  }
  if (c.state.networks.contains({n.project, n.name})) throw HttpError{409, "The network already exists"};
  std::string limit = c.state.project(n.project).config.value("limits.networks", std::string());
  if (!limit.empty()) {
    long count = 0;
    for (const auto& [key, other] : c.state.networks) count += other.project == n.project;
    // The new network is not in the map yet, hence the + 1: with a limit of 2 and two networks
    // present, 3 > 2 refuses it.
    if (count + 1 > std::atol(limit.c_str())) {
      throw HttpError{400, fmt::format("Reached maximum number of networks in project {}", quote(n.project))};
    }
  }
  n.description = body.value("description", std::string());
  n.config = network_config(body.value("config", Json::object()));
  // This must precede check_dnsmasq, which needs the config with its generated address filled in.
  settle_network_config(c.state, n);
  netlive::check_dnsmasq(c.state, n);
  // The network is entered in the state before apply runs, so a refusal from apply has to be
  // undone by hand below.
  c.state.networks[{n.project, n.name}] = n;
  try {
    netlive::apply(c.state, n);
  } catch (const HttpError&) {
    // n is the local copy, so it stays valid for building the key after the host side has been
    // removed.
    netlive::remove(c.state, n);
    c.state.networks.erase({n.project, n.name});
    throw;
  }
  c.state.lifecycle("network-created", network_url(n), n.project);
  return created_response(network_url(n));
}

Response network_get(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  Network& n = network_of(c);
  Response r = sync_response(c.state.network_json(n));
  r.headers.emplace_back("ETag", etag_of(network_etag_fields(n)));
  return r;
}

// Serves PUT (replace) and PATCH (merge). All changes are made on a copy, so a refusal at any
// check leaves the stored network as it was.
Response network_update(Ctx& c, bool replace) {
  Json body = c.req.json_body();
  std::lock_guard lk(c.state.mu);
  Network& n = network_of(c);
  // The tag is computed from the stored network, before anything in it changes.
  check_if_match(c.req, etag_of(network_etag_fields(n)));
  Network next = n;
  Json cfg = network_config(body.value("config", Json::object()));
  if (replace) {
    next.config = cfg;
  } else {
    // PATCH overwrites the keys sent and keeps the rest: ipv4.dhcp sent alone leaves a stored
    // ipv4.nat in place.
    for (auto it = cfg.begin(); it != cfg.end(); ++it) next.config[it.key()] = it.value();
  }
  // Even on PUT, a missing description keeps the old one.
  if (body.contains("description") && body["description"].is_string()) next.description = body["description"];
  settle_network_config(c.state, next);
  // Compared after settling, so "auto" has already become a concrete address on both sides. The
  // search through the instances is made only if the address differs and something uses the
  // network.
  if (next.config.value("ipv4.address", "") != n.config.value("ipv4.address", "") &&
      !c.state.network_used_by(n).empty()) {
    for (const auto& [key, inst] : c.state.instances()) {
      if (inst.status == "Running" && c.state.network_project(inst.project) == n.project) {
        // Expanded devices are searched rather than the instance's own, so a NIC that comes from
        // elsewhere, such as a profile, counts as well.
        Json devs = c.state.expanded_devices(inst);
        for (auto it = devs.begin(); it != devs.end(); ++it) {
          if (it.value().value("type", "") == "nic" && it.value().value("network", "") == n.name) {
            throw HttpError{400, "Cannot change the address of a network with running instances"};
          }
        }
      }
    }
  }
  // dnsmasq checks the new configuration first; on a refusal the running
  // one stays as it is.
  netlive::check_dnsmasq(c.state, next);
  // n refers to the entry in the state, so this assignment is what publishes the change; apply
  // then works from it.
  n = next;
  netlive::apply(c.state, n);
  c.state.lifecycle("network-updated", network_url(n), n.project);
  return sync_response(Json::object());
}

Response network_delete(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  Network& n = network_of(c);
  if (!c.state.network_used_by(n).empty()) throw HttpError{400, "The network is currently in use"};
  // The erase destroys what n refers to, so the teardown, the event and its URL use this copy.
  Network gone = n;
  c.state.networks.erase({n.project, n.name});
  netlive::remove(c.state, gone);
  c.state.lifecycle("network-deleted", network_url(gone), gone.project);
  return sync_response(Json::object());
}

// --- ACLs ---

Response acls_list(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  std::string project = c.req.project();
  c.state.project(project);
  // ACLs follow the same project mapping as networks, which is what lets a network find its ACLs
  // under its own project.
  std::string np = c.state.network_project(project);
  Json out = Json::array();
  for (const auto& [key, a] : c.state.acls) {
    if (a.project != np) continue;
    out.push_back(c.req.recursion() > 0 ? c.state.acl_json(a) : Json(acl_url(a)));
  }
  return sync_response(out);
}

// Like network_of: a reference into the state, valid only under the mutex and until the entry is
// erased.
NetworkAcl& acl_of(Ctx& c) {
  std::string project = c.req.project();
  c.state.project(project);
  NetworkAcl* a = c.state.find_acl(project, c.param("name"));
  if (!a) throw HttpError{404, "Network ACL not found"};
  return *a;
}

Json rules_of(const Json& body, const char* key) {
  // The default covers only a missing key; an explicit null comes back as null and is turned into
  // an empty list below. Other types pass through unchanged.
  Json r = body.value(key, Json::array());
  return r.is_null() ? Json::array() : r;
}

Response acl_create(Ctx& c) {
  Json body = c.req.json_body();
  std::lock_guard lk(c.state.mu);
  std::string project = c.req.project();
  c.state.project(project);
  NetworkAcl a;
  a.project = c.state.network_project(project);
  a.name = body.value("name", std::string());
  if (a.name.empty()) throw HttpError{400, "No name provided"};
  if (!valid_acl_name(a.name)) throw HttpError{400, fmt::format("Invalid network ACL name {}", quote(a.name))};
  if (c.state.acls.contains({a.project, a.name})) throw HttpError{409, "The network ACL already exists"};
  a.description = body.value("description", std::string());
  a.config = network_config(body.value("config", Json::object()));
  check_acl_config(a.config);
  a.ingress = rules_of(body, "ingress");
  a.egress = rules_of(body, "egress");
  // A rule may name the ACL itself.
  c.state.acls[{a.project, a.name}] = a;
  // Whatever the checks throw, the provisional entry is taken out again. The mutex is held
  // throughout, so no other handler here sees it meanwhile.
  try {
    netlive::check_rules(c.state, project, a.ingress, "ingress");
    netlive::check_rules(c.state, project, a.egress, "egress");
  } catch (...) {
    c.state.acls.erase({a.project, a.name});
    throw;
  }
  netlive::refresh_firewall(c.state);
  c.state.lifecycle("network-acl-created", acl_url(a), a.project);
  return created_response(acl_url(a));
}

Response acl_get(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  NetworkAcl& a = acl_of(c);
  Response r = sync_response(c.state.acl_json(a));
  r.headers.emplace_back("ETag", etag_of(acl_etag_fields(a)));
  return r;
}

Response acl_update(Ctx& c, bool replace) {
  Json body = c.req.json_body();
  std::lock_guard lk(c.state.mu);
  NetworkAcl& a = acl_of(c);
  check_if_match(c.req, etag_of(acl_etag_fields(a)));
  NetworkAcl next = a;
  Json cfg = network_config(body.value("config", Json::object()));
  // Only the keys sent are checked; on PATCH the stored ones passed this check when they were set.
  check_acl_config(cfg);
  if (replace) {
    next.config = cfg;
    // On PUT, leaving out a direction clears its rules; on PATCH the rules of a direction stay
    // unless it is sent, and a list that is sent replaces the old one whole.
    next.ingress = rules_of(body, "ingress");
    next.egress = rules_of(body, "egress");
  } else {
    for (auto it = cfg.begin(); it != cfg.end(); ++it) next.config[it.key()] = it.value();
    if (body.contains("ingress")) next.ingress = rules_of(body, "ingress");
    if (body.contains("egress")) next.egress = rules_of(body, "egress");
  }
  if (body.contains("description") && body["description"].is_string()) next.description = body["description"];
  netlive::check_rules(c.state, c.req.project(), next.ingress, "ingress");
  netlive::check_rules(c.state, c.req.project(), next.egress, "egress");
  // Stored only after both directions pass, and before the firewall refresh, which is given the
  // state and not this ACL.
  a = next;
  // Running NICs take the change at once.
  netlive::refresh_firewall(c.state);
  c.state.lifecycle("network-acl-updated", acl_url(a), a.project);
  return sync_response(Json::object());
}

Response acl_delete(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  NetworkAcl& a = acl_of(c);
  if (!c.state.acl_used_by(a).empty()) throw HttpError{400, "Cannot delete an ACL that is in use"};
  // A copy for the event, since a is gone after the erase. The refresh comes after the erase so
  // that it works from a state without this ACL.
  NetworkAcl gone = a;
  c.state.acls.erase({a.project, a.name});
  netlive::refresh_firewall(c.state);
  c.state.lifecycle("network-acl-deleted", acl_url(gone), gone.project);
  return sync_response(Json::object());
}

}  // namespace

void register_networks(Router& r) {
  r.add("GET", "/1.0/networks", networks_list);
  r.add("POST", "/1.0/networks", network_create);
  r.add("GET", "/1.0/networks/{name}", network_get);
  // PUT and PATCH share one handler; the lambda fixes the replace flag, as the other handlers take
  // only the context.
  r.add("PUT", "/1.0/networks/{name}", [](Ctx& c) { return network_update(c, true); });
  r.add("PATCH", "/1.0/networks/{name}", [](Ctx& c) { return network_update(c, false); });
  r.add("DELETE", "/1.0/networks/{name}", network_delete);
  r.add("GET", "/1.0/network-acls", acls_list);
  r.add("POST", "/1.0/network-acls", acl_create);
  r.add("GET", "/1.0/network-acls/{name}", acl_get);
  r.add("PUT", "/1.0/network-acls/{name}", [](Ctx& c) { return acl_update(c, true); });
  r.add("PATCH", "/1.0/network-acls/{name}", [](Ctx& c) { return acl_update(c, false); });
  r.add("DELETE", "/1.0/network-acls/{name}", acl_delete);
}

}  // namespace incusd_sim
