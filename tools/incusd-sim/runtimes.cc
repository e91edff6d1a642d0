#include "runtimes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "block_disks.h"
#include "envelope.h"
#include "exec.h"
#include "guest/dhcp.h"
#include "guest/net.h"
#include "guest/proxy.h"
#include "networks.h"
#include "usage.h"
#include "systemd/hook.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/text.h"

namespace incusd_sim::runtime {

namespace {

using kyv_core::fd::UniqueFd;
using kyv_core::text::quote;

struct RunningProxy {
  Json props;  // the device as configured when it started
  std::unique_ptr<guest::Proxy> proxy;
};

struct Nic {
  std::string device;
  Json props;
  guest::net::Interface iface;
  guest::dhcp::Lease lease;
  std::filesystem::path host_entry;  // its dhcp-host file, removed at the end
};

struct Entry {
  std::string project, name;
  std::shared_ptr<guest::Runtime> rt;
  std::optional<guest::Process> entrypoint;
  // The guest's network namespace while it is wired, until its runtime
  // holds it; then opened again from the runtime when needed.
  UniqueFd netns;
  bool wired = false;  // interfaces on the bridge; else loopback only
  std::vector<Nic> nics;
  std::map<std::string, RunningProxy> proxies;  // by device name
  std::vector<guest::Mount> mounts;  // the disks bound in now
  usage::Cgroups cgroups;
  std::filesystem::path rootfs;
  std::vector<block_disks::Loop> disks;  // a virtual machine's block volumes
  // An OCI instance stops when its entrypoint ends, as its container's
  // init does; this thread watches for that. `wake` tells it to go.
  std::thread watcher;
  UniqueFd wake;
};

struct Registry {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Entry>> by_instance;
};
Registry& registry() {
  static Registry r;
  return r;
}

std::shared_ptr<Entry> find(const std::string& project, const std::string& name) {
  std::lock_guard lk(registry().mu);
  auto it = registry().by_instance.find({project, name});
  return it == registry().by_instance.end() ? nullptr : it->second;
}

// Ends what an entry runs, in the order that lets nothing linger: the
// guest's processes, then the entrypoint's helper.
void teardown(Entry& e) {
  if (e.watcher.joinable()) {
    if (e.watcher.get_id() == std::this_thread::get_id()) {
      e.watcher.detach();  // the watcher itself is stopping the instance; it ends next
    } else {
      std::uint64_t one = 1;
      (void)!::write(e.wake.get(), &one, sizeof one);
      e.watcher.join();
    }
  }
  e.proxies.clear();
  // The leases are given back from the guest's side once its processes are
  // gone: the namespace is held open for that past the init's end.
  UniqueFd netns = std::move(e.netns);
  const bool leased = std::any_of(e.nics.begin(), e.nics.end(), [](const Nic& n) { return !n.lease.address.empty(); });
  if (!netns && leased && e.rt) {
    try {
      netns = e.rt->netns();
    } catch (const kyv_core::error::Error&) {
      // the guest is gone, and its namespace with it
    }
  }
  if (e.rt) e.rt->stop();
  e.entrypoint.reset();
  e.disks.clear();  // detached once the guest's mounts of them are gone
  for (const auto& nic : e.nics) {
    if (netns && !nic.lease.address.empty()) guest::dhcp::release(netns.get(), nic.iface.name, nic.iface.hwaddr, nic.lease);
    guest::net::Host::shared().release(nic.iface);
    std::error_code ec;
    if (!nic.host_entry.empty()) std::filesystem::remove(nic.host_entry, ec);
  }
  bool had_nics = !e.nics.empty();
  e.nics.clear();
  netns.reset();
  if (had_nics) netlive::refresh_firewall();
}

// The guest's resolver: the nameserver and search domain its DHCP lease
// gave, as a guest's network configuration writes them. /etc must be the
// guest's own directory; a link at resolv.conf is replaced, never followed.
void write_resolv_conf(const std::filesystem::path& root, const guest::dhcp::Lease& lease, const std::string& domain) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::symlink_status(root / "etc", ec).type() != fs::file_type::directory) return;
  std::string text;
  for (const auto& ns : lease.dns) text += "nameserver " + ns + "\n";
  std::string search = lease.domain.empty() ? domain : lease.domain;
  if (!search.empty()) text += "search " + search + "\n";
  fs::path tmp = root / "etc" / ".resolv.conf.incusd-sim";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return;
  (void)!::write(fd.get(), text.data(), text.size());
  fd.reset();
  fs::rename(tmp, root / "etc" / "resolv.conf", ec);
}

// A NIC's MAC: what volatile.DEV.hwaddr keeps, else the device's, else a new one.
std::string hwaddr_of(const Instance& inst, const std::string& device, const Json& props) {
  std::string v = inst.config.value("volatile." + device + ".hwaddr", std::string());
  if (v.empty()) v = props.value("hwaddr", std::string());
  if (v.empty()) v = guest::net::mac_for(fmt::format("{}/{}/{}/{}", inst.project, inst.name, device, random_uuid()));
  return v;
}

// Wires one NIC: its veth on the network's bridge, its dhcp-host entry,
// then the guest's DHCP exchange with the network's dnsmasq.
Nic wire_nic(State& st, Entry& e, const Instance& inst, const std::string& device, const Json& props, bool first) {
  Nic nic;
  nic.device = device;
  nic.props = props;
  const std::string ifname = props.value("name", device);
  std::string net_name = props.value("network", "");
  Network* net = net_name.empty() ? nullptr : st.find_network(inst.project, net_name);
  std::string bridge = net ? net->name : props.value("parent", "");
  if (!net_name.empty() && !net) {
    throw HttpError{400, fmt::format("Failed to start device {}: Failed loading network {}: Network not found",
                                     quote(device), quote(net_name))};
  }
  std::string hwaddr = hwaddr_of(inst, device, props);
  if (Instance* rec = st.find_instance(inst.project, inst.name)) rec->config["volatile." + device + ".hwaddr"] = hwaddr;
  nic.iface = guest::net::Host::shared().connect(e.netns.get(), ifname, bridge, hwaddr);
  if (!net || netlive::bridge_cidr(*net).empty()) return nic;
  std::string wanted = props.value("ipv4.address", "");
  if (wanted == "none") return nic;
  std::string key = fmt::format("{}_{}.{}", inst.project, inst.name, device);
  netlive::set_host_entry(st, *net, key, hwaddr, wanted, inst.name);
  nic.host_entry = netlive::dir(st, *net) / "dnsmasq.hosts" / key;
  try {
    nic.lease = guest::dhcp::acquire(e.netns.get(), ifname, hwaddr, inst.name, std::chrono::seconds(10));
  } catch (const kyv_core::error::Error& err) {
    guest::net::Host::shared().release(nic.iface);
    throw HttpError{400, fmt::format("Failed to start device {}: {}", quote(device), err.message())};
  }
  guest::net::Host::shared().configure(e.netns.get(), nic.iface, nic.lease.address, nic.lease.prefix,
                                       nic.lease.router, first);
  if (first) write_resolv_conf(st.rootfs(inst.project, inst.name), nic.lease, netlive::dns_domain(*net));
  return nic;
}

bool is_proxy(const Json& d) { return d.is_object() && d.value("type", "") == "proxy"; }

// The NIC devices of an instance in device-name order: (device, interface name).
std::vector<std::pair<std::string, std::string>> nics(const Json& devs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = devs.begin(); it != devs.end(); ++it) {
    if (!it.value().is_object() || it.value().value("type", "") != "nic") continue;
    out.emplace_back(it.key(), it.value().value("name", it.key()));
  }
  return out;
}

// Starts one proxy device, worded as incusd words a failure.
std::unique_ptr<guest::Proxy> start_proxy(const std::string& device, const Json& props, int guest_ns,
                                          const std::string& root) {
  auto fail = [&](const std::string& why) {
    return HttpError{400, fmt::format("Failed to start device {}: Error occurred when starting proxy device: {}",
                                      quote(device), why)};
  };
  std::string listen = props.value("listen", "");
  std::string connect = props.value("connect", "");
  guest::Endpoint l, c;
  try {
    l = guest::Endpoint::parse(listen);
    c = guest::Endpoint::parse(connect);
  } catch (const kyv_core::error::Error& e) {
    throw fail(e.message());
  }
  // bind=host (the default): listen on the host, connect inside the guest.
  bool in_guest = props.value("bind", "host") == "instance";
  if (props.value("nat", "false") == "true") {
    // NAT mode: no forwarder; the host side's nftables sends the listen
    // address to the instance, keeping the client's address.
    if (in_guest) throw fail("Error: NAT mode requires bind \"host\"");
    if (l.unix_socket || c.unix_socket) throw fail("Error: NAT mode only supports TCP and UDP");
    if (l.udp != c.udp) throw fail("Error: NAT mode requires the same protocol on both ends");
    return nullptr;
  }
  try {
    if (c.unix_socket && in_guest) throw fail("Error: a unix connect address needs bind host");
    return guest::Proxy::start(l, in_guest ? guest_ns : -1, c, in_guest ? -1 : guest_ns, in_guest ? "" : root);
  } catch (const kyv_core::error::Error& e) {
    throw fail(fmt::format("Error: Failed to listen on {}: {}", l.address(), e.message()));
  }
}

std::uint32_t id_of(const Json& cfg, const char* key) {
  std::string v = cfg.value(key, std::string());
  if (v.empty()) return 0;
  if (v.size() > 10 || v.find_first_not_of("0123456789") != std::string::npos || std::stoull(v) > 0xffffffffULL) {
    throw HttpError{400, fmt::format("Invalid {} {}", key, quote(v))};
  }
  return static_cast<std::uint32_t>(std::stoull(v));
}

// The OCI entrypoint, when the instance has one, as a process of the guest
// writing to the console log.
std::optional<guest::Process> start_entrypoint(State& st, const Instance& inst, guest::Runtime& rt) {
  Json cfg = st.expanded_config(inst);
  std::string line = cfg.value("oci.entrypoint", std::string());
  std::vector<std::string> words;
  try {
    words = guest::split_command_line(line);
  } catch (const kyv_core::error::Error& e) {
    throw HttpError{400, fmt::format("Invalid oci.entrypoint: {}", e.message())};
  }
  if (words.empty()) return std::nullopt;
  guest::Command cmd;
  cmd.argv = std::move(words);
  cmd.uid = id_of(cfg, "oci.uid");
  cmd.gid = id_of(cfg, "oci.gid");
  cmd.cwd = cfg.value("oci.cwd", std::string("/"));
  cmd.env = guest_environment(cfg, Json(nullptr), cmd.uid);
  UniqueFd log(::open(st.console_log(inst.project, inst.name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!log) throw HttpError{500, fmt::format("Failed to open the console log of {}", quote(inst.name))};
  cmd.output_fd = log.get();
  try {
    return rt.run(cmd);
  } catch (const kyv_core::error::Error& e) {
    throw HttpError{400, fmt::format("Failed to run the entrypoint: {}", e.message())};
  }
}

// Waits for the entrypoint's end, then stops the instance as incusd does
// when a container's init exits: Stopped, its runtime gone, an
// "instance-shutdown" event, an ephemeral one deleted. A stop that holds
// the state lock may be joining this thread, so the lock is only tried
// while nobody has told the watcher to go.
void watch_entrypoint(State* st, const Entry* e, int status_fd, int wake_fd) {
  const std::string project = e->project, name = e->name;
  for (;;) {
    pollfd fds[2] = {{status_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) break;
  }
  std::unique_lock lk(st->mu, std::defer_lock);
  while (!lk.try_lock()) {
    pollfd w{wake_fd, POLLIN, 0};
    if (::poll(&w, 1, 10) > 0) return;
  }
  {
    std::lock_guard r(registry().mu);
    auto it = registry().by_instance.find({project, name});
    if (it == registry().by_instance.end() || it->second.get() != e) return;  // being stopped already
  }
  Instance* i = st->find_instance(project, name);
  if (!i || (i->status != "Running" && i->status != "Frozen")) return;
  instance_stopped(*st, *i, "instance-shutdown");  // `e` is gone after this
}

}  // namespace

std::vector<guest::Mount> disk_mounts(const State& st, const Instance& inst) {
  // Read-only where the device says so.
  std::map<std::string, bool> readonly;
  Json devs = st.expanded_devices(inst);
  for (auto it = devs.begin(); it != devs.end(); ++it) {
    const Json& d = it.value();
    if (!d.is_object() || d.value("type", "") != "disk") continue;
    std::string ro = d.value("readonly", "false");
    readonly[d.value("path", "")] = ro == "true" || ro == "1" || ro == "yes" || ro == "on";
  }
  std::vector<guest::Mount> out;
  for (const auto& [host, path] : st.disk_mounts(inst)) out.push_back({host, path, readonly[path]});
  return out;
}

// The backing files of the block custom volumes a virtual machine's disk
// devices attach, by device name.
static std::vector<std::pair<std::string, std::filesystem::path>> block_volumes(State& st, const Instance& inst, const Json& devs) {
  std::vector<std::pair<std::string, std::filesystem::path>> out;
  const std::string project = st.volume_project(inst.project);
  for (auto it = devs.begin(); it != devs.end(); ++it) {
    const Json& d = it.value();
    if (!d.is_object() || d.value("type", "") != "disk" || !d.value("path", "").empty()) continue;
    auto vol = st.volumes.find({d.value("pool", ""), project, d.value("source", "")});
    if (vol == st.volumes.end() || vol->second.content_type != "block") continue;
    out.emplace_back(it.key(), st.volume_dir(vol->second) / block_disks::kBackingFile);
  }
  return out;
}

namespace {

// Descriptors kept free for everything but starts: the listener's next
// connections, their exchanges, exec sessions and a start's own while it
// runs.
constexpr std::size_t kDescriptorReserve = 256;

// Descriptors this process has open; the limit when they cannot be listed.
std::size_t open_descriptors(std::size_t limit) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return limit;
  std::size_t n = 0;
  while (const dirent* f = ::readdir(d)) n += f->d_name[0] != '.';
  ::closedir(d);
  return n > 0 ? n - 1 : 0;  // the listing's own
}

// A start near the descriptor limit fails with the kernel's refusal as
// incusd words it, before it takes what the listener needs to accept the
// next requests: the other requests go on being answered.
void check_descriptor_room(const Instance& inst) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return;
  const auto limit = static_cast<std::size_t>(lim.rlim_cur);
  if (open_descriptors(limit) + kDescriptorReserve <= limit) return;
  throw HttpError{400, fmt::format("Failed to start instance {}: too many open files", quote(inst.name))};
}

}  // namespace

void start(State& st, const Instance& inst) {
  stop(inst);
  check_descriptor_room(inst);
  auto e = std::make_shared<Entry>();
  try {
    const Json devs = st.expanded_devices(inst);
    guest::Guest g(st.rootfs(inst.project, inst.name), inst.name);
    guest::RuntimeOptions o;
    o.mounts = disk_mounts(st, inst);
    e->mounts = o.mounts;
    e->project = inst.project;
    e->name = inst.name;
    e->rootfs = st.rootfs(inst.project, inst.name);
    e->netns = guest::net::new_namespace();
    e->wired = guest::net::Host::shared().problem().empty();
    if (e->wired) {
      bool first = true;
      for (const auto& [device, ifname] : nics(devs)) {
        e->nics.push_back(wire_nic(st, *e, inst, device, devs[device], first));
        first = false;
      }
    }
    e->cgroups = usage::Cgroups(fmt::format("{}_{}", inst.project, inst.name));
    o.cgroups = e->cgroups.dirs();
    o.netns.reset(::fcntl(e->netns.get(), F_DUPFD_CLOEXEC, 0));
    if (!o.netns) throw kyv_core::error::Error::last_os_error();
    if (inst.type == "virtual-machine") {
      for (const auto& [device, file] : block_volumes(st, inst, devs)) {
        e->disks.push_back(block_disks::attach(file));
        o.devices.emplace_back(e->disks.back().node, block_disks::guest_path(device));
      }
    }
    e->rt = guest::Runtime::start(g, std::move(o));
    for (auto it = devs.begin(); it != devs.end(); ++it) {
      if (!is_proxy(it.value())) continue;
      e->proxies[it.key()] = RunningProxy{it.value(), start_proxy(it.key(), it.value(), e->netns.get(), e->rootfs.string())};
    }
    // The runtime's init holds the namespace from here on.
    e->netns.reset();
    e->entrypoint = start_entrypoint(st, inst, *e->rt);
    systemd::boot(st.rootfs(inst.project, inst.name), *e->rt);
    if (e->entrypoint) {
      e->wake.reset(::eventfd(0, EFD_CLOEXEC));
      if (!e->wake) throw HttpError{500, "Failed to watch the entrypoint: eventfd failed"};
      e->watcher = std::thread(watch_entrypoint, &st, e.get(), e->entrypoint->status_fd(), e->wake.get());
    }
  } catch (const kyv_core::error::Error& err) {
    teardown(*e);
    throw HttpError{400, fmt::format("Failed to start instance {}: {}", quote(inst.name), err.message())};
  } catch (...) {
    teardown(*e);
    throw;
  }
  {
    std::lock_guard lk(registry().mu);
    registry().by_instance[{inst.project, inst.name}] = e;
  }
  if (!e->nics.empty()) netlive::refresh_firewall(st);
}

void stop(const std::string& project, const std::string& name) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lk(registry().mu);
    auto it = registry().by_instance.find({project, name});
    if (it == registry().by_instance.end()) return;
    e = std::move(it->second);
    registry().by_instance.erase(it);
  }
  teardown(*e);
}

void stop(const Instance& inst) { stop(inst.project, inst.name); }

guest::Guest guest_for(State& st, const Instance& inst) {
  guest::Guest g(st.rootfs(inst.project, inst.name), inst.name);
  std::shared_ptr<Entry> e = find(inst.project, inst.name);
  if (!e || !e->rt->running()) {
    // A running guest's root was prepared at its start; preparing it again
    // for each command (under the state lock) was most of an exec's cost.
    g.prepare();
    start(st, inst);
    e = find(inst.project, inst.name);
  }
  if (e) g.attach(e->rt);
  return g;
}

namespace {

bool same_mount(const guest::Mount& a, const guest::Mount& b) {
  return a.source == b.source && a.path == b.path && a.readonly == b.readonly;
}

// The disk device mounted at `path`, for messages.
std::string disk_device(const Json& devs, const std::string& path) {
  for (auto it = devs.begin(); it != devs.end(); ++it)
    if (it.value().is_object() && it.value().value("type", "") == "disk" && it.value().value("path", "") == path)
      return it.key();
  return path;
}

// Binds the disks a running guest gained and takes out those it lost (a
// changed one goes, then comes back), deepest paths out first and
// shallowest in first. A disk that cannot be bound undoes this call's
// changes and fails as incusd's hot-plug does (400).
void sync_disks(Entry& e, const std::vector<guest::Mount>& want, const Json& devs) {
  auto held = [](const std::vector<guest::Mount>& in, const guest::Mount& m) {
    return std::any_of(in.begin(), in.end(), [&](const guest::Mount& o) { return same_mount(o, m); });
  };
  std::vector<guest::Mount> gone, added;
  for (const auto& m : e.mounts)
    if (!held(want, m)) gone.push_back(m);
  for (const auto& m : want)
    if (!held(e.mounts, m)) added.push_back(m);
  if (gone.empty() && added.empty()) return;
  auto depth = [](const guest::Mount& a, const guest::Mount& b) { return a.path.size() > b.path.size(); };
  std::sort(gone.begin(), gone.end(), depth);
  std::sort(added.begin(), added.end(), [&](const auto& a, const auto& b) { return depth(b, a); });
  std::vector<guest::Mount> undone, done;
  try {
    for (const auto& m : gone) {
      e.rt->detach(m.path);
      undone.push_back(m);
    }
    for (const auto& m : added) {
      e.rt->attach(m);
      done.push_back(m);
    }
  } catch (const kyv_core::error::Error& err) {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      try {
        e.rt->detach(it->path);
      } catch (const kyv_core::error::Error&) {
      }
    }
    for (auto it = undone.rbegin(); it != undone.rend(); ++it) {
      try {
        e.rt->attach(*it);
      } catch (const kyv_core::error::Error&) {
      }
    }
    const std::string path = added.size() > done.size() ? added[done.size()].path : gone[undone.size()].path;
    throw HttpError{400, fmt::format("Failed to start device {}: {}", quote(disk_device(devs, path)), err.message())};
  }
  e.mounts = want;
}

}  // namespace

void devices_changed(State& st, const Instance& inst) {
  std::shared_ptr<Entry> e = find(inst.project, inst.name);
  if (!e || !e->rt->running()) return;
  const Json devs = st.expanded_devices(inst);
  // Disk devices are bound in and taken out at once, as incusd hot-plugs
  // them; the proxies below put them back as they were on a refusal.
  const std::vector<guest::Mount> mounted = e->mounts;
  sync_disks(*e, disk_mounts(st, inst), devs);
  // ACL settings of NICs apply at once.
  bool nics_changed = false;
  {
    std::lock_guard lk(registry().mu);
    for (auto& nic : e->nics) {
      if (devs.contains(nic.device) && devs[nic.device] != nic.props) {
        const Json& now = devs[nic.device];
        // A changed fixed address is written into dnsmasq's host entry at
        // once, as incusd does; the lease held stays until it is renewed.
        const std::string wanted = now.value("ipv4.address", "");
        if (!nic.host_entry.empty() && wanted != nic.props.value("ipv4.address", "") && wanted != "none") {
          if (Network* net = st.find_network(inst.project, now.value("network", ""))) {
            netlive::set_host_entry(st, *net, nic.host_entry.filename().string(), nic.iface.hwaddr, wanted, inst.name);
          }
        }
        nic.props = now;
        nics_changed = true;
      }
    }
  }
  if (nics_changed) netlive::refresh_firewall(st);
  // Proxies that went or changed stop first (a changed one may keep its
  // port); the new ones start; on a refusal the old set comes back.
  std::map<std::string, RunningProxy> removed;
  for (auto it = e->proxies.begin(); it != e->proxies.end();) {
    bool same = devs.contains(it->first) && devs[it->first] == it->second.props;
    if (same) {
      ++it;
      continue;
    }
    it->second.proxy.reset();
    removed.emplace(it->first, RunningProxy{std::move(it->second.props), nullptr});
    it = e->proxies.erase(it);
  }
  std::vector<std::string> added;
  UniqueFd netns;
  // The guest's namespace, opened at the first proxy that needs it.
  auto guest_ns = [&](const std::string& device) {
    if (!netns) {
      try {
        netns = e->rt->netns();
      } catch (const kyv_core::error::Error& err) {
        throw HttpError{400, fmt::format("Failed to start device {}: {}", quote(device), err.message())};
      }
    }
    return netns.get();
  };
  try {
    for (auto it = devs.begin(); it != devs.end(); ++it) {
      if (!is_proxy(it.value()) || e->proxies.contains(it.key())) continue;
      e->proxies[it.key()] = RunningProxy{it.value(), start_proxy(it.key(), it.value(), guest_ns(it.key()), e->rootfs.string())};
      added.push_back(it.key());
    }
  } catch (const HttpError&) {
    try {
      sync_disks(*e, mounted, devs);
    } catch (const HttpError&) {
      // the proxy's refusal is the one to report
    }
    for (const std::string& name : added) e->proxies.erase(name);
    for (auto& [name, old] : removed) {
      try {
        e->proxies[name] = RunningProxy{old.props, start_proxy(name, old.props, guest_ns(name), e->rootfs.string())};
      } catch (const HttpError&) {
        e->proxies.erase(name);
      }
    }
    throw;
  }
  // NAT proxies live in the host side's nftables.
  netlive::refresh_firewall(st);
}

void refuse_faulted_proxies(State& st, const Request& req, const Instance& inst, const Json& new_devices) {
  const Json old_devices = st.expanded_devices(inst);
  std::map<int, std::pair<std::string, std::string>> wanted;  // port -> (device, listen)
  for (auto it = new_devices.begin(); it != new_devices.end(); ++it) {
    if (!is_proxy(it.value())) continue;
    if (old_devices.contains(it.key()) && old_devices[it.key()] == it.value()) continue;
    std::string listen = it.value().value("listen", "");
    try {
      wanted[guest::Endpoint::parse(listen).port] = {it.key(), listen};
    } catch (const kyv_core::error::Error&) {
    }
  }
  if (wanted.empty()) return;
  auto f = st.faults.take(req, {"proxy_refuse"}, [&](const Fault& f) { return wanted.contains(f.port); });
  if (!f) return;
  const auto& [device, listen] = wanted.at(f->port);
  guest::Endpoint l = guest::Endpoint::parse(listen);
  throw HttpError{400, fmt::format("Failed to start device {}: Error occurred when starting proxy device: Error: "
                                   "Failed to listen on {}: listen {} {}: bind: address already in use",
                                   quote(device), l.address(), l.protocol(), l.address())};
}

namespace {

// The guest's interfaces as the probe names them; null without a
// namespace (none, or closed by a stop since).
Json probe_network(const UsageProbe& p) {
  auto* e = static_cast<Entry*>(p.entry.get());
  if (!e || !e->rt) return nullptr;
  Json net;
  try {
    UniqueFd netns = e->rt->netns();
    net = usage::interfaces(netns.get(), p.host_names);
  } catch (const kyv_core::error::Error&) {
    return nullptr;  // stopped since
  }
  for (auto it = p.down.begin(); it != p.down.end(); ++it) net[it.key()] = it.value();
  return net;
}

// The probe's network part (the guest, bridge ends, interfaces shown
// down), under the state lock.
void probe_net(const State& st, const Instance& inst, const std::shared_ptr<Entry>& e, UsageProbe& p) {
  if (!e->rt) return;
  p.entry = e;
  for (const auto& nic : e->nics) p.host_names.emplace_back(nic.iface.name, nic.iface.host_name);
  if (!e->wired) {
    // No bridge here (no iproute2 or no right to make one): the guest's
    // interfaces are down, without addresses.
    for (const auto& [device, ifname] : nics(st.expanded_devices(inst))) {
      p.down[ifname] = Json{{"addresses", Json::array()}, {"state", "down"}, {"type", "broadcast"}, {"mtu", 1500},
                            {"hwaddr", ""}, {"host_name", ""}, {"counters", Json::object()}};
    }
  }
}

}  // namespace

Json network_json(const State& st, const Instance& inst) {
  std::shared_ptr<Entry> e = find(inst.project, inst.name);
  if (!e || !e->rt) return nullptr;
  UsageProbe p;
  probe_net(st, inst, e, p);
  return probe_network(p);
}

UsageProbe usage_probe(const State& st, const Instance& inst) {
  UsageProbe p;
  std::shared_ptr<Entry> e = find(inst.project, inst.name);
  if (!e || !e->rt || !e->rt->running()) return p;
  p.running = true;
  p.pid = e->rt->pid();
  p.groups = e->cgroups.files();
  p.rootfs = e->rootfs;
  probe_net(st, inst, e, p);
  return p;
}

void fill_usage(const UsageProbe& p, Json& state) {
  if (!p.running) return;
  usage::Processes procs = usage::processes_of(p.pid, p.groups);
  std::int64_t cpu = p.groups.cpu_ns();
  std::int64_t mem = p.groups.memory();
  std::int64_t peak = p.groups.memory_peak();
  state["pid"] = p.pid;
  state["processes"] = procs.count;
  state["cpu"] = Json{{"usage", cpu >= 0 ? cpu : procs.cpu_ns}};
  state["memory"] = Json{{"usage", mem >= 0 ? mem : procs.rss},
                         {"usage_peak", peak >= 0 ? peak : procs.rss},
                         {"swap_usage", 0},
                         {"swap_usage_peak", 0}};
  state["disk"] = Json{{"root", {{"usage", usage::disk_usage(p.rootfs)}, {"total", 0}}}};
  Json net = probe_network(p);
  if (!net.is_null()) state["network"] = std::move(net);
}

void fill_usage(const State& st, const Instance& inst, Json& state) { fill_usage(usage_probe(st, inst), state); }

std::vector<RunningNat> running_nats() {
  std::vector<RunningNat> out;
  std::lock_guard lk(registry().mu);
  for (const auto& [key, e] : registry().by_instance) {
    for (const auto& [device, p] : e->proxies) {
      if (p.proxy || p.props.value("nat", "false") != "true") continue;
      try {
        auto l = guest::Endpoint::parse(p.props.value("listen", ""));
        auto c = guest::Endpoint::parse(p.props.value("connect", ""));
        std::string to = c.host;
        if (to.empty() || to == "0.0.0.0") {
          // A wildcard connect address is the instance: its first address.
          to.clear();
          for (const auto& nic : e->nics) {
            if (!nic.iface.address.empty()) {
              to = nic.iface.address;
              break;
            }
          }
        }
        if (!to.empty()) out.push_back(RunningNat{l.protocol(), l.host, l.port, to, c.port});
      } catch (const kyv_core::error::Error&) {
      }
    }
  }
  return out;
}

std::vector<RunningNic> running_nics() {
  std::vector<RunningNic> out;
  std::lock_guard lk(registry().mu);
  for (const auto& [key, e] : registry().by_instance) {
    for (const auto& nic : e->nics) out.push_back(RunningNic{e->project, e->name, nic.device, nic.props, nic.iface});
  }
  return out;
}

pid_t init_pid(const Instance& inst) {
  std::shared_ptr<Entry> e = find(inst.project, inst.name);
  return e && e->rt ? e->rt->pid() : -1;
}

}  // namespace incusd_sim::runtime
