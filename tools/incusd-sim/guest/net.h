// Guest networking: network namespaces, and the simulator's host side (a
// network namespace of its own, so the host's network is never touched)
// holding one bridge per managed network, which guests are wired to with
// veth pairs.
//
// Guests on a bridge reach each other through the host side: every guest
// port is isolated and the bridge answers ARP for the subnet (private VLAN
// proxy ARP), so their traffic is routed by the host side, where nftables
// sees it with connection tracking and can reject.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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

// What a program run to its end printed and how it ended.
struct RunResult {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string output;  // stdout and stderr together
};

// Runs `argv` (argv[0] an absolute path) with a fixed PATH inside `netns`,
// `input` on its stdin; `extra`, when not negative, is its descriptor 3.
RunResult run_in(int netns, const std::vector<std::string>& argv, const std::string& input = {}, int extra = -1);

// A long-running program inside a network namespace, alone in a PID
// namespace whose first process dies with the simulator, so nothing it
// starts outlives the simulator. Dropping it kills it.
class Daemon {
 public:
  Daemon() = default;
  Daemon(Daemon&&) noexcept;
  Daemon& operator=(Daemon&&) noexcept;
  ~Daemon();
  // Output goes to `log_fd` (appended).
  static Daemon start(int netns, const std::vector<std::string>& argv, int log_fd);
  bool running();
  void stop();

 private:
  static pid_t spawn(int netns, const std::vector<std::string>& argv, int log_fd);
  pid_t pid_ = -1;
};

// One guest interface wired to a bridge.
struct Interface {
  std::string name;       // inside the guest ("eth0")
  std::string bridge;     // the bridge it is a port of
  std::string hwaddr;
  std::string host_name;  // the bridge's end of the pair
  // Set once it has one (DHCP).
  std::string address;
  int prefix = 24;
  std::string gateway;
};

class Host {
 public:
  // The simulator's host side, made on first use.
  static Host& shared();

  // Empty when guests can be wired; otherwise why not (guests then have
  // their loopback device only).
  const std::string& problem() const { return problem_; }
  // The namespace (-1 without one); its path for nsenter --net=.
  int netns() const { return ns_.get(); }
  std::string netns_path() const;
  const std::string& ip_program() const { return ip_; }

  // Runs the ip program with fixed arguments in the host side; throws
  // Error with its output when it fails.
  void ip(const std::vector<std::string>& args) const;
  // Runs the ip program inside another namespace.
  void ip_in(int netns, const std::vector<std::string>& args) const;

  // Makes (or reconfigures) the bridge with `cidr` ("10.1.2.1/24") as its
  // address ("" for none) and `hwaddr` as its MAC. The MAC is always set:
  // a bridge left to pick its own takes its lowest port's, which changes
  // as guests come and go and strands every guest's cached gateway entry.
  void set_bridge(const std::string& name, const std::string& cidr, const std::string& hwaddr);
  void remove_bridge(const std::string& name);
  std::vector<std::string> bridges();

  // Adds interface `name` to `netns` with that MAC, its other end a port of
  // `bridge`; the guest end is up, without an address yet.
  Interface connect(int netns, const std::string& name, const std::string& bridge, const std::string& hwaddr);
  // Gives the guest end its address and, with `default_route`, the default route.
  void configure(int netns, Interface& iface, const std::string& address, int prefix, const std::string& gateway,
                 bool default_route);
  // Removes the bridge's end.
  void release(const Interface& iface);

 private:
  Host();
  std::mutex mu_;
  kyv_core::fd::UniqueFd ns_;
  std::string ip_;  // the ip program
  std::string problem_;
  struct Bridge {
    std::string cidr;
    std::string hwaddr;
  };
  std::map<std::string, Bridge> bridges_;
  unsigned serial_ = 0;
};

// A stable MAC in incusd's range (00:16:3e) for a key.
std::string mac_for(const std::string& key);

}  // namespace incusd_sim::guest::net
