/*
 * Measures what each guest uses: CPU time, memory, processes, disk blocks and network interfaces.
 * CPU and memory figures come from cgroups made below the simulator's own group, which is worked
 * out once and then shared by the sweep of old groups and by each new guest's groups. A Cgroups
 * object makes its directories, records in files_ which of them can be read, and removes them when
 * it is destroyed. Readings that cannot be had become -1, an empty result or zero instead of an
 * error, so a host without usable cgroups still gets process figures from a walk over /proc.
 */
#include "usage.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <climits>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "guest/net.h"
#include "kyv_core/fd.h"

namespace incusd_sim::usage {

namespace fs = std::filesystem;
using kyv_core::fd::UniqueFd;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives -1 for a file that is missing, empty or does not start with a number, so callers can tell
// "unknown" from a real 0. stoll stops at the trailing newline these kernel files end with.
std::int64_t read_number(const fs::path& p) {
  std::string t = read_text(p);
  if (t.empty()) return -1;
  try {
    return std::stoll(t);
  } catch (...) {
    return -1;
  }
}

// The simulator's own groups from /proc/self/cgroup, by v1 controller ("" for
// the v2 hierarchy).
std::map<std::string, std::string> own_groups() {
  std::map<std::string, std::string> g;
  std::istringstream in(read_text("/proc/self/cgroup"));
  for (std::string line; std::getline(in, line);) {
    // A line is "id:controllers:path". "4:cpu,cpuacct:/a" stores "/a" under both "cpu" and
    // "cpuacct"; "0::/b" has an empty middle field and stores "/b" under "".
    auto a = line.find(':');
    auto b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string path = line.substr(b + 1);
    // own_bases() cuts the first character off each path, so only paths with a leading slash are
    // kept.
    if (!path.starts_with('/')) continue;
    std::stringstream cs(line.substr(a + 1, b - a - 1));
    bool any = false;
    for (std::string c; std::getline(cs, c, ',');) {
      g.emplace(c, path);
      any = true;
    }
    // getline yields no item at all from an empty controller list, which is how the v2 line gets
    // here.
    if (!any) g.emplace("", path);
  }
  return g;
}

// Where the simulator's groups go: its own group of the v2 hierarchy for
// both, or its own cpuacct and memory groups of v1; none where its group is
// not known. Read once, at the first sweep: a guest starting later with no
// descriptor left must not find them unknown.
struct OwnBases {
  bool v2 = false;
  std::optional<fs::path> cpu, mem;
};

const OwnBases& own_bases() {
  static const OwnBases bases = [] {
    const auto groups = own_groups();
    auto below = [&](const fs::path& root, const std::string& controller) -> std::optional<fs::path> {
      auto it = groups.find(controller);
      if (it == groups.end()) return std::nullopt;
      // The leading slash has to go: joining an absolute path with "/" would replace the root
      // instead of extending it.
      return root / it->second.substr(1);
    };
    OwnBases b;
    std::error_code ec;
    // This file is at the top of the mount only when /sys/fs/cgroup is itself the v2 hierarchy; a
    // host mixing v1 and v2 takes the v1 branch.
    b.v2 = fs::exists("/sys/fs/cgroup/cgroup.controllers", ec);
    if (b.v2) {
      b.cpu = b.mem = below("/sys/fs/cgroup", "");
    } else {
      b.cpu = below("/sys/fs/cgroup/cpuacct", "cpuacct");
      b.mem = below("/sys/fs/cgroup/memory", "memory");
    }
    return b;
  }();
  return bases;
}

// Makes base/incusd-sim-PID/name, for example incusd-sim-4321/web, and returns an empty path on
// any failure. The PID in the upper directory is what sweep_stale_cgroups() later reads to see
// whether its owner still runs, so the two must keep the same prefix.
fs::path make_group(const std::optional<fs::path>& base, const std::string& name) {
  if (!base) return {};
  fs::path top = *base / fmt::format("incusd-sim-{}", ::getpid());
  fs::path dir = top / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The kernel fills a new cgroup with its control files, so a missing cgroup.procs means that a
  // plain directory was made and nothing could be measured there.
  if (ec || !fs::exists(dir / "cgroup.procs", ec)) return {};
  return dir;
}

}  // namespace

// Removes groups left by simulators that have ended. Errors are ignored throughout: a base that
// cannot be opened gives an empty iteration, and a group that still holds processes makes rmdir
// fail and stays.
void sweep_stale_cgroups() {
  const OwnBases& own = own_bases();
  std::vector<fs::path> bases;
  if (own.cpu) bases.push_back(*own.cpu);
  // On v2 both bases are the same directory, which needs only one pass.
  if (own.mem && own.mem != own.cpu) bases.push_back(*own.mem);
  std::error_code ec;
  for (const fs::path& base : bases) {
    for (const auto& e : fs::directory_iterator(base, ec)) {
      std::string n = e.path().filename().string();
      if (!n.starts_with("incusd-sim-") || !e.is_directory(ec)) continue;
      // 11 is the length of "incusd-sim-"; a suffix that is not a number gives 0 and is skipped.
      long pid = std::atol(n.c_str() + 11);
      // Signal 0 only tests for existence. Success means the process lives, and so does EPERM,
      // where it belongs to another user; only ESRCH shows that it is gone.
      if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
      // The guests' groups go first, because a cgroup with child groups cannot be removed.
      for (const auto& child : fs::directory_iterator(e.path(), ec)) {
        if (child.is_directory(ec)) ::rmdir(child.path().c_str());
      }
      ::rmdir(e.path().c_str());
    }
  }
}

Cgroups::Cgroups(const std::string& name) {
  const OwnBases& own = own_bases();
  std::error_code ec;
  if (own.v2) {
    files_.v2 = true;
    fs::path d = make_group(own.cpu, name);
    if (!d.empty()) {
      dirs_.push_back(d);
      files_.cpu = d;
      // On v2 memory.current appears only where the memory controller is enabled for the group, so
      // CPU time may be readable while memory stays unknown.
      if (fs::exists(d / "memory.current", ec)) files_.mem = d;
    }
  } else {
    fs::path cpu = make_group(own.cpu, name);
    if (!cpu.empty()) {
      dirs_.push_back(cpu);
      files_.cpu = cpu;
    }
    fs::path mem = make_group(own.mem, name);
    if (!mem.empty()) {
      dirs_.push_back(mem);
      files_.mem = mem;
    }
  }
  // Processes are listed from one group only: on v1 the cpuacct group, or the memory group when
  // the first could not be made.
  if (!dirs_.empty()) files_.members = dirs_.front();
}

// rmdir removes a cgroup although its control files are still listed in it. The parent's rmdir
// fails while other guests have groups there, so the last one to go takes it along.
Cgroups::~Cgroups() {
  // Its processes have ended by now; an empty group can go.
  for (const auto& d : dirs_) {
    ::rmdir(d.c_str());
    ::rmdir(d.parent_path().c_str());  // the simulator's own, once it is empty
  }
}

// The v1 file already counts nanoseconds; v2 gives microseconds in the usage_usec line of
// cpu.stat, so 2500 there becomes 2500000.
std::int64_t CgroupFiles::cpu_ns() const {
  if (cpu.empty()) return -1;
  if (!v2) return read_number(cpu / "cpuacct.usage");
  std::istringstream in(read_text(cpu / "cpu.stat"));
  for (std::string k, v; in >> k >> v;) {
    if (k == "usage_usec") return std::stoll(v) * 1000;
  }
  return -1;
}

std::int64_t CgroupFiles::memory() const {
  if (mem.empty()) return -1;
  return read_number(mem / (v2 ? "memory.current" : "memory.usage_in_bytes"));
}

std::int64_t CgroupFiles::memory_peak() const {
  if (mem.empty()) return -1;
  return read_number(mem / (v2 ? "memory.peak" : "memory.max_usage_in_bytes"));
}

// No value means the list could not be read, which sends processes_of() to /proc; an empty list
// means a group without processes and is taken as the answer.
std::optional<std::vector<pid_t>> CgroupFiles::pids() const {
  if (members.empty()) return std::nullopt;
  std::ifstream in(members / "cgroup.procs");
  if (!in) return std::nullopt;
  std::vector<pid_t> out;
  for (long pid = 0; in >> pid;) {
    if (pid > 0) out.push_back(static_cast<pid_t>(pid));
  }
  return out;
}

namespace {

// Adds the process's counts when /proc still has it.
void count_process(const std::string& pid, Processes& out) {
  static const long tick = ::sysconf(_SC_CLK_TCK);
  static const long page = ::sysconf(_SC_PAGESIZE);
  std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
  // The name in parentheses may itself hold blanks and parentheses, so the fields are counted from
  // the last ")". Skipping two characters passes it and the blank after it.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string x; fields >> x;) f.push_back(x);
  // After the name: state(0) ... utime(11) stime(12) cutime(13) cstime(14) ... rss(21)
  if (f.size() < 22) return;
  ++out.count;
  // Adds user and system time of the process and of its children already waited for. With 100
  // ticks a second, one tick is 10000000 ns, so 250 ticks add 2.5 seconds.
  std::int64_t ticks = std::stoll(f[11]) + std::stoll(f[12]) + std::stoll(f[13]) + std::stoll(f[14]);
  out.cpu_ns += ticks * (1000000000LL / tick);
  out.rss += std::stoll(f[21]) * page;
}

}  // namespace

Processes processes_of(pid_t init, const CgroupFiles& groups) {
  Processes out;
  if (init <= 0) return out;
  // The group lists its members: no walk over every process of the host,
  // which with thousands of guests is most of a state read.
  if (auto members = groups.pids()) {
    for (pid_t pid : *members) count_process(std::to_string(pid), out);
    return out;
  }
  char want[PATH_MAX] = {};
  // The link's text names the namespace, as in "pid:[4026531836]", so equal texts mean the same
  // PID namespace. When init has gone there is nothing to compare with and the result stays zero.
  ssize_t wn = ::readlink(fmt::format("/proc/{}/ns/pid", init).c_str(), want, sizeof want - 1);
  if (wn <= 0) return out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char got[PATH_MAX] = {};
    ssize_t gn = ::readlink(fmt::format("/proc/{}/ns/pid", e->d_name).c_str(), got, sizeof got - 1);
    // A failed readlink gives -1, which never equals the positive wn, so the length test also
    // keeps a negative size from reaching string_view.
    if (gn != wn || std::string_view(got, static_cast<std::size_t>(gn)) != std::string_view(want, static_cast<std::size_t>(wn))) {
      continue;
    }
    count_process(e->d_name, out);
  }
  ::closedir(d);
  return out;
}

// Adds up allocated blocks below root, without following symbolic links; the root directory's own
// blocks are not included. Pending directories are kept in a list instead of on the call stack, so
// depth is no limit.
std::int64_t disk_usage(const fs::path& root) {
  struct stat top {};
  if (::lstat(root.c_str(), &top) != 0) return 0;
  std::int64_t total = 0;
  std::vector<fs::path> todo = {root};
  while (!todo.empty()) {
    fs::path dir = std::move(todo.back());
    todo.pop_back();
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dfd) continue;
    // closedir() closes the descriptor the stream was given, so the stream gets a duplicate and
    // dfd stays valid for the fstatat calls.
    DIR* d = ::fdopendir(::dup(dfd.get()));
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st {};
      if (::fstatat(dfd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Anything on another device, such as a file system mounted inside the tree, is neither
      // counted nor entered.
      if (st.st_dev != top.st_dev) continue;
      // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are
      // 4096 bytes, and holes in sparse files cost nothing.
      total += static_cast<std::int64_t>(st.st_blocks) * 512;
      if (S_ISDIR(st.st_mode)) todo.push_back(dir / e->d_name);
    }
    ::closedir(d);
  }
  return total;
}

Json interfaces(int netns, const std::vector<std::pair<std::string, std::string>>& host_names) {
  Json out = Json::object();
  guest::net::in_namespace(netns, [&] {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return;
    // A socket belongs to the network namespace it is created in, so it has to be opened inside
    // this callback for the MTU query to see the guest's interfaces.
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_name || !a->ifa_addr) continue;
      std::string name = a->ifa_name;
      // getifaddrs gives an entry per address, plus a packet entry per link, so one interface
      // comes up several times; the first entry creates the object and later ones add to it.
      Json& j = out[name];
      if (!j.contains("addresses")) {
        j["addresses"] = Json::array();
        j["hwaddr"] = "";
        j["host_name"] = "";
        for (const auto& [n, h] : host_names) {
          if (n == name) j["host_name"] = h;
        }
      }
      const bool loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      j["state"] = (a->ifa_flags & IFF_UP) ? "up" : "down";
      j["type"] = loopback ? "loopback" : "broadcast";
      int family = a->ifa_addr->sa_family;
      if (family == AF_PACKET) {
        auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
        if (!loopback && ll->sll_halen == 6) {
          j["hwaddr"] = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", ll->sll_addr[0], ll->sll_addr[1],
                                    ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
        }
        if (a->ifa_data) {
          auto* s = static_cast<rtnl_link_stats*>(a->ifa_data);
          j["counters"] = Json{{"bytes_received", s->rx_bytes},        {"bytes_sent", s->tx_bytes},
                               {"packets_received", s->rx_packets},    {"packets_sent", s->tx_packets},
                               {"errors_received", s->rx_errors},      {"errors_sent", s->tx_errors},
                               {"packets_dropped_outbound", s->tx_dropped},
                               {"packets_dropped_inbound", s->rx_dropped}};
        }
        ifreq ifr{};
        std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", a->ifa_name);
        if (sock && ::ioctl(sock.get(), SIOCGIFMTU, &ifr) == 0) j["mtu"] = ifr.ifr_mtu;
        continue;
      }
      if (family != AF_INET && family != AF_INET6) continue;
      char buf[INET6_ADDRSTRLEN] = {};
      int prefix = 0;
      if (family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
        if (a->ifa_netmask) {
          prefix = __builtin_popcount(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
        }
      } else {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
        if (a->ifa_netmask) {
          const auto& m = reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr;
          for (unsigned char byte : m.s6_addr) prefix += __builtin_popcount(byte);
        }
      }
      std::string addr = buf;
      std::string scope = loopback ? "local" : (addr.starts_with("fe80") ? "link" : "global");
      j["addresses"].push_back(Json{{"family", family == AF_INET ? "inet" : "inet6"},
                                    {"address", addr},
                                    {"netmask", std::to_string(prefix)},
                                    {"scope", scope}});
    }
    ::freeifaddrs(list);
  });
  // Interfaces for which no packet entry or MTU was obtained still get both keys, so readers of
  // the result need not test for them.
  for (auto it = out.begin(); it != out.end(); ++it) {
    if (!it.value().contains("mtu")) it.value()["mtu"] = 0;
    if (!it.value().contains("counters")) it.value()["counters"] = Json::object();
  }
  return out;
}

}  // namespace incusd_sim::usage
