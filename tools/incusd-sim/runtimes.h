// The running side of instances: each running instance has a guest runtime
// (an init over its root, in namespaces of its own), its custom volumes
// bound inside, its network namespace wired to the simulator's bridge, its
// proxy devices forwarding from the host, and the OCI entrypoint running.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "guest/guest.h"
#include "guest/net.h"
#include "guest/runtime.h"
#include "state.h"
#include "usage.h"

namespace incusd_sim::runtime {

// The directories an instance's disk devices bind into it (custom volumes
// and host directories, as State::disk_mounts finds them).
std::vector<guest::Mount> disk_mounts(const State& st, const Instance& inst);

// Starts the instance's runtime (replacing one left over). Throws HttpError
// (400, incusd's wording) when a device cannot start; nothing runs then.
// Callers hold the state lock.
void start(State& st, const Instance& inst);

// Ends everything running in the instance: its commands end as killed,
// proxies stop listening. Nothing when it has no runtime. Safe with or
// without the state lock.
void stop(const Instance& inst);
void stop(const std::string& project, const std::string& name);

// A guest to run commands in: joined to the instance's runtime, which an
// instance marked running without one (put in place by test control) gets
// now. Callers hold the state lock.
guest::Guest guest_for(State& st, const Instance& inst);

// The devices of a running instance changed (callers hold the state lock,
// the instance already shows the new devices): proxies are started and
// stopped to match. Throws HttpError when a new proxy cannot listen; the
// proxies then stay as they were.
void devices_changed(State& st, const Instance& inst);

// A PUT or PATCH giving a proxy device a listen port that a "proxy_refuse"
// fault names is refused as a port in use would be (400). Callers hold the
// state lock; `inst` still shows the old devices.
void refuse_faulted_proxies(State& st, const Request& req, const Instance& inst, const Json& new_devices);

// The instance's interfaces as GET .../state shows them ("network"): the
// guest's own, whatever it added too; null when it has no runtime. The
// init's process id, -1 without one.
Json network_json(const State& st, const Instance& inst);
pid_t init_pid(const Instance& inst);

// What a running instance uses, filled into its state record: pid,
// processes, cpu.usage (ns), memory.usage and usage_peak, disk.root.usage
// and the network. Nothing for an instance without a runtime.
void fill_usage(const State& st, const Instance& inst, Json& state);

// The same in two steps: what the reading needs, taken while the caller
// holds the state lock, then the reading of the guest's processes,
// groups, root and interfaces without it, so that a listing of thousands
// of instances holds the lock no longer than their records take. A guest
// that stops in between reads as it was when it stopped, or as unused.
struct UsageProbe {
  bool running = false;
  pid_t pid = -1;
  usage::CgroupFiles groups;
  std::filesystem::path rootfs;
  // The guest's running side, kept for the read of its interfaces (which
  // waits for a stop going on, and finds none after it).
  std::shared_ptr<void> entry;
  std::vector<std::pair<std::string, std::string>> host_names;
  Json down = Json::object();  // interfaces shown down (no bridge here)
};
UsageProbe usage_probe(const State& st, const Instance& inst);
void fill_usage(const UsageProbe& probe, Json& state);

// A NIC of a running instance, as the firewall needs it.
struct RunningNic {
  std::string project, instance, device;
  Json props;  // the device as it started
  guest::net::Interface iface;
};
std::vector<RunningNic> running_nics();

// A NAT proxy of a running instance: listen address to the instance's.
struct RunningNat {
  std::string protocol;  // tcp or udp
  std::string listen_host;
  int listen_port = 0;
  std::string to_host;
  int to_port = 0;
};
std::vector<RunningNat> running_nats();

// The host side's address for NAT proxies (on its loopback device).
inline constexpr const char* kNatAddress = "203.0.113.7";

}  // namespace incusd_sim::runtime
