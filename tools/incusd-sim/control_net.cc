// Test control of the simulator's host side: its network namespace (for
// nsenter --net=), its bridges, its nftables ruleset and the networks'
// dnsmasq logs.
#include <fstream>
#include <sstream>

#include "envelope.h"
#include "guest/net.h"
#include "handlers.h"
#include "networks.h"

namespace incusd_sim {

namespace {

Response netns_get(Ctx&) {
  auto& host = guest::net::Host::shared();
  return sync_response(Json{{"path", host.netns_path()}, {"problem", host.problem()}});
}

Response bridges_get(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  Json out = Json::array();
  // The list comes from the host and not from the state, so it shows the bridges that really
  // exist.
  auto live = guest::net::Host::shared().bridges();
  for (const auto& name : live) {
    // These defaults stay for a bridge that no network is named after: an empty address and a null
    // network.
    Json b{{"name", name}, {"address", ""}, {"network", nullptr}};
    for (const auto& [key, n] : c.state.networks) {
      if (n.name == name) {
        b["address"] = netlive::bridge_cidr(n);
        b["network"] = n.name;
      }
    }
    out.push_back(b);
  }
  return sync_response(out);
}

Response nft_get(Ctx&) { return sync_response(Json{{"ruleset", netlive::ruleset()}}); }

Response dnsmasq_get(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  // Only networks of the "default" project are found by this route.
  Network* n = c.state.find_network("default", c.param("name"));
  if (!n) throw HttpError{404, "Network not found"};
  std::ifstream in(netlive::dir(c.state, *n) / "dnsmasq.log");
  std::stringstream ss;
  // A log that does not exist yet gives an empty string, not an error.
  ss << in.rdbuf();
  std::ifstream leases(netlive::dir(c.state, *n) / "dnsmasq.leases");
  // A second stream is needed: inserting from an empty or missing log sets the fail bit on `ss`,
  // and leases written to it afterwards would be lost.
  std::stringstream ls;
  ls << leases.rdbuf();
  return sync_response(Json{{"log", ss.str()}, {"leases", ls.str()}, {"dir", netlive::dir(c.state, *n).string()}});
}

}  // namespace

void register_control_net(Router& r) {
  r.add("GET", "/sim/netns", netns_get);
  r.add("GET", "/sim/bridges", bridges_get);
  r.add("GET", "/sim/nft", nft_get);
  r.add("GET", "/sim/dnsmasq/{name}", dnsmasq_get);
}

}  // namespace incusd_sim
