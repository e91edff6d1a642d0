// Guest networking: network namespaces, and the simulator's own bridge
// (in a network namespace of its own, so the host's network is never
// touched) that guests are wired to with veth pairs.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kyv_core/fd.h"

namespace incusd_sim::guest::net {

// Runs `fn` on a thread of its own inside the network namespace `netns`:
// sockets it opens belong to that namespace. Rethrows what `fn` throws.
void in_namespace(int netns, const std::function<void()>& fn);

// A new network namespace with its loopback device up. Throws Error when
// namespaces cannot be made here.
kyv_core::fd::UniqueFd new_namespace();

// One guest interface wired to the bridge.
struct Interface {
  std::string name;       // inside the guest ("eth0")
  std::string address;    // IPv4, on the bridge's subnet
  int prefix = 24;
  std::string gateway;    // the bridge's address
  std::string hwaddr;
  std::string host_name;  // the bridge's end of the pair
};

class Bridge {
 public:
  // The simulator's bridge, made on first use.
  static Bridge& shared();

  // Empty when guests can be wired; otherwise why not (guests then have
  // their loopback device only).
  const std::string& problem() const { return problem_; }

  // Adds interface `name` to the namespace `netns`, wired to the bridge,
  // with a free address (the same one for the same key while it is free),
  // and, with `default_route`, the default route through the bridge.
  Interface connect(int netns, const std::string& name, const std::string& key, bool default_route);
  // Gives the interface's address back and removes its bridge end.
  void release(const Interface& iface);

 private:
  Bridge();
  std::mutex mu_;
  kyv_core::fd::UniqueFd ns_;
  std::string ip_;  // the ip program
  std::string problem_;
  std::set<int> used_;  // host parts of the addresses given out
  unsigned serial_ = 0;
};

}  // namespace incusd_sim::guest::net
