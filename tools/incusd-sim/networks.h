// The running side of managed networks: each bridge is a real bridge in
// the simulator's host side with a dnsmasq of its own (DHCP for the guests,
// DNS for their names, from its leases), and the ACLs of networks and NICs
// are one nftables table there.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "state.h"

namespace incusd_sim::netlive {

// The comma-separated names of a list key ("a, b").
std::vector<std::string> names(const std::string& list);

// A free /24 for a new bridge ("10.X.Y.1/24"), unlike every other network's.
std::string free_subnet(const State& st, const std::string& name);

// Where a network's dnsmasq keeps its files (hosts, leases, raw config, log).
std::filesystem::path dir(const State& st, const Network& n);

// The bridge's address as a CIDR, "" when it has none (ipv4.address none).
std::string bridge_cidr(const Network& n);
// Its gateway address and prefix length ("" and 0 when none).
std::pair<std::string, int> gateway(const Network& n);
std::string dns_domain(const Network& n);

// Makes the bridge and its dnsmasq match the network's configuration
// (dnsmasq restarted when what it is given changed). A raw.dnsmasq that
// dnsmasq refuses throws HttpError(400) and leaves the running one alone.
// Callers hold the state lock.
void apply(State& st, const Network& n);
// Checks a new configuration's raw.dnsmasq with dnsmasq itself; throws HttpError(400).
void check_dnsmasq(const State& st, const Network& n);
// Ends its dnsmasq and removes the bridge.
void remove(State& st, const Network& n);
// Starts every network at the simulator's start.
void start_all(State& st);

// incusd's dhcp-host entry for an instance's NIC ("MAC[,IP],NAME"),
// or its removal.
void set_host_entry(const State& st, const Network& n, const std::string& key, const std::string& hwaddr,
                    const std::string& ipv4, const std::string& name);
void remove_host_entry(const State& st, const Network& n, const std::string& key);

// The ACL rules of a network's or NIC's security.acls checked as incusd
// checks them (HttpError 400).
void check_rules(const State& st, const std::string& project, const Json& rules, const char* direction);

// Rewrites the simulator's nftables table from the networks, ACLs and
// running NICs. Callers hold the state lock; the second form (for NICs
// going away, with or without the lock) uses the networks and ACLs the
// first one saw last.
void refresh_firewall(State& st);
void refresh_firewall();
// `nft list ruleset` of the host side.
std::string ruleset();

}  // namespace incusd_sim::netlive
