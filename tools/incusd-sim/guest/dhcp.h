// The guest's DHCP client: what a guest's network configuration does at
// boot, run by the simulator inside the guest's network namespace, so that
// addresses and the names DNS answers come from the network's dnsmasq
// (its leases), as on a real bridge.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace incusd_sim::guest::dhcp {

struct Lease {
  std::string address;
  int prefix = 24;
  std::string router;  // empty when the server gives none
  std::vector<std::string> dns;
  std::string domain;
  std::string server;  // the server identifier
};

// DISCOVER, OFFER, REQUEST, ACK over interface `ifname` of `netns` (up,
// without an address), retried until `timeout`. Throws Error when no
// server answers or the server refuses.
Lease acquire(int netns, const std::string& ifname, const std::string& hwaddr, const std::string& hostname,
              std::chrono::milliseconds timeout);

// Gives the lease back (DHCPRELEASE to the server), so its name leaves DNS.
// Never fails.
void release(int netns, const std::string& ifname, const std::string& hwaddr, const Lease& lease);

}  // namespace incusd_sim::guest::dhcp
