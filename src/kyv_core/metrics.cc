#include "kyv_core/metrics.h"

#include <algorithm>
#include <map>

#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>

#include "kyv_core/client.h"

namespace kyv_core::metrics {

namespace {

using Json = nlohmann::json;

std::optional<std::uint64_t> counter(const Json& j, std::initializer_list<std::string_view> path) {
  const Json* at = &j;
  for (auto k : path) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(std::string(k));
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  if (at->is_number_unsigned()) return at->get<std::uint64_t>();
  if (at->is_number_integer()) {
    auto v = at->get<std::int64_t>();
    return v < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
  }
  if (at->is_number_float()) {
    auto v = at->get<double>();
    return v < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
  }
  return std::nullopt;
}

std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void push_capped(std::vector<float>& h, float v) {
  if (h.size() >= kCpuHistory) h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(h.size() - kCpuHistory + 1));
  h.push_back(v);
}

double seconds(Sampler::Time a, Sampler::Time b) { return std::chrono::duration<double>(b - a).count(); }

std::optional<double> rate(std::optional<std::uint64_t> before, std::optional<std::uint64_t> now, double secs) {
  if (!before || !now || secs <= 0) return std::nullopt;
  return *now >= *before ? static_cast<double>(*now - *before) / secs : 0.0;
}

// An instance's address: the first global IPv4 of an interface other than
// loopback, else its first global IPv6.
std::optional<std::string> address_of(const Json& network) {
  if (!network.is_object()) return std::nullopt;
  std::optional<std::string> v6;
  for (const auto& [ifname, nic] : network.items()) {
    if (ifname == "lo" || !nic.is_object()) continue;
    auto addrs = nic.find("addresses");
    if (addrs == nic.end() || !addrs->is_array()) continue;
    for (const auto& a : *addrs) {
      if (text(a, "scope") != "global") continue;
      auto fam = text(a, "family");
      if (fam == "inet") return text(a, "address");
      if (fam == "inet6" && !v6) v6 = text(a, "address");
    }
  }
  return v6;
}

std::uint64_t sum_counters(const Json& network, const char* key, bool& any) {
  std::uint64_t n = 0;
  if (!network.is_object()) return 0;
  for (const auto& [ifname, nic] : network.items()) {
    if (ifname == "lo") continue;
    if (auto c = counter(nic, {"counters", key})) {
      n += *c;
      any = true;
    }
  }
  return n;
}

std::vector<std::vector<std::uint64_t>> proc_stat() {
  std::ifstream in("/proc/stat");
  std::vector<std::vector<std::uint64_t>> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("cpu", 0) != 0) break;
    std::istringstream ls(line);
    std::string name;
    ls >> name;
    std::vector<std::uint64_t> v;
    std::uint64_t x;
    while (ls >> x) v.push_back(x);
    out.push_back(std::move(v));
  }
  return out;
}

std::map<std::string, std::uint64_t> meminfo() {
  std::ifstream in("/proc/meminfo");
  std::map<std::string, std::uint64_t> out;
  std::string key;
  std::uint64_t kb;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (ls >> key >> kb) {
      if (!key.empty() && key.back() == ':') key.pop_back();
      out[key] = kb * 1024;
    }
  }
  return out;
}

}  // namespace

namespace {
template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
}  // namespace

Json InstanceSample::to_json() const {
  return {{"cpu_history", cpu_history},
          {"cpu_pct", opt(cpu_pct)},
          {"created_at", created_at},
          {"disk_bytes", opt(disk_bytes)},
          {"disk_read_bytes", opt(disk_read_bytes)},
          {"disk_read_rate", opt(disk_read_rate)},
          {"disk_write_bytes", opt(disk_write_bytes)},
          {"disk_write_rate", opt(disk_write_rate)},
          {"image", image},
          {"ip", opt(ip)},
          {"kind", kind},
          {"labels", labels},
          {"mem_bytes", opt(mem_bytes)},
          {"name", name},
          {"net_rx_bytes", opt(net_rx_bytes)},
          {"net_rx_rate", opt(net_rx_rate)},
          {"net_tx_bytes", opt(net_tx_bytes)},
          {"net_tx_rate", opt(net_tx_rate)},
          {"project", project},
          {"status", status}};
}

Json HostSample::to_json() const {
  Json pools_json = Json::array();
  for (const auto& p : pools) {
    pools_json.push_back({{"driver", p.driver}, {"name", p.name}, {"total", p.total}, {"used", p.used}});
  }
  Json ifs = Json::array();
  for (const auto& i : interfaces) {
    ifs.push_back({{"addresses", i.addresses},
                   {"name", i.name},
                   {"rx_bytes", i.rx_bytes},
                   {"rx_rate", opt(i.rx_rate)},
                   {"tx_bytes", i.tx_bytes},
                   {"tx_rate", opt(i.tx_rate)},
                   {"up", i.up}});
  }
  return {{"cpu_cores", cpu_cores},
          {"cpu_history", cpu_history},
          {"cpu_pct", opt(cpu_pct)},
          {"cpus", cpus},
          {"disk_read_rate", opt(disk_read_rate)},
          {"disk_total", disk_total},
          {"disk_used", disk_used},
          {"disk_write_rate", opt(disk_write_rate)},
          {"hostname", hostname},
          {"interfaces", ifs},
          {"load1", load1},
          {"load15", opt(load15)},
          {"load5", opt(load5)},
          {"mem_total", mem_total},
          {"mem_used", mem_used},
          {"net_rx_rate", opt(net_rx_rate)},
          {"net_tx_rate", opt(net_tx_rate)},
          {"pools", pools_json},
          {"swap_total", opt(swap_total)},
          {"swap_used", opt(swap_used)},
          {"uptime_secs", opt(uptime_secs)}};
}

std::vector<InstanceSample> Sampler::instances(const nlohmann::json& listing, Time now) {
  std::vector<InstanceSample> out;
  std::map<std::string, Counters> next;
  if (!listing.is_array()) return out;
  for (const auto& j : listing) {
    if (!j.is_object()) continue;
    InstanceSample s;
    s.name = text(j, "name");
    s.project = text(j, "project");
    if (s.project.empty()) s.project = "default";
    s.status = text(j, "status");
    s.kind = text(j, "type");
    s.created_at = text(j, "created_at");
    if (auto cfg = j.find("config"); cfg != j.end() && cfg->is_object()) {
      for (const auto& [k, v] : cfg->items()) {
        if (k.rfind("user.", 0) != 0 || k == "user.kyv.create-token") continue;
        s.labels[k.substr(5)] = v.is_string() ? v.get<std::string>() : std::string();
      }
      auto image = cfg->find("image.description");
      if (image == cfg->end()) image = cfg->find("volatile.base_image");
      if (image != cfg->end() && image->is_string()) s.image = image->get<std::string>();
    }
    Counters c{now, std::nullopt, std::nullopt, std::nullopt, {}};
    const std::string key = s.project + "/" + s.name;
    auto before = prev_.find(key);
    if (before != prev_.end()) c.history = before->second.history;
    if (auto st = j.find("state"); st != j.end() && st->is_object()) {
      c.cpu_ns = counter(*st, {"cpu", "usage"});
      s.mem_bytes = counter(*st, {"memory", "usage"});
      s.disk_bytes = counter(*st, {"disk", "root", "usage"});
      if (auto net = st->find("network"); net != st->end()) {
        s.ip = address_of(*net);
        bool any = false;
        auto rx = sum_counters(*net, "bytes_received", any);
        auto tx = sum_counters(*net, "bytes_sent", any);
        if (any) {
          s.net_rx_bytes = c.rx = rx;
          s.net_tx_bytes = c.tx = tx;
        }
      }
    }
    if (before != prev_.end()) {
      double secs = seconds(before->second.at, now);
      if (auto cpu = rate(before->second.cpu_ns, c.cpu_ns, secs)) {
        float pct = static_cast<float>(*cpu / 1e9 * 100.0);
        s.cpu_pct = pct;
        push_capped(c.history, pct);
      }
      s.net_rx_rate = rate(before->second.rx, c.rx, secs);
      s.net_tx_rate = rate(before->second.tx, c.tx, secs);
    }
    s.cpu_history = c.history;
    next[key] = std::move(c);
    out.push_back(std::move(s));
  }
  prev_ = std::move(next);
  return out;
}

HostSample Sampler::host(Time now) {
  HostSample h;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0) h.hostname = name;
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  h.cpus = n > 0 ? static_cast<std::uint32_t>(n) : 0;

  auto stat = proc_stat();
  std::vector<CpuTimes> times;
  for (const auto& v : stat) {
    CpuTimes t;
    for (std::size_t i = 0; i < v.size() && i < 8; ++i) t.total += v[i];
    t.busy = t.total - (v.size() > 3 ? v[3] : 0) - (v.size() > 4 ? v[4] : 0);  // less idle and iowait
    times.push_back(t);
  }
  auto pct = [](const CpuTimes& a, const CpuTimes& b) -> std::optional<float> {
    if (b.total <= a.total) return std::nullopt;
    auto busy = b.busy >= a.busy ? b.busy - a.busy : 0;
    return static_cast<float>(100.0 * static_cast<double>(busy) / static_cast<double>(b.total - a.total));
  };
  if (host_cpu_ && host_cpu_->size() == times.size() && !times.empty()) {
    h.cpu_pct = pct((*host_cpu_)[0], times[0]);
    for (std::size_t i = 1; i < times.size(); ++i) h.cpu_cores.push_back(pct((*host_cpu_)[i], times[i]).value_or(0));
  }
  host_cpu_ = times;
  if (h.cpu_pct) push_capped(host_history_, *h.cpu_pct);
  h.cpu_history = host_history_;

  auto mem = meminfo();
  h.mem_total = mem["MemTotal"];
  auto avail = mem.count("MemAvailable") ? mem["MemAvailable"] : mem["MemFree"];
  h.mem_used = h.mem_total >= avail ? h.mem_total - avail : 0;
  if (mem.count("SwapTotal")) {
    h.swap_total = mem["SwapTotal"];
    h.swap_used = *h.swap_total >= mem["SwapFree"] ? *h.swap_total - mem["SwapFree"] : 0;
  }
  struct statvfs fs;
  if (statvfs("/", &fs) == 0) {
    h.disk_total = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
    h.disk_used = static_cast<std::uint64_t>(fs.f_blocks - fs.f_bfree) * fs.f_frsize;
  }
  {
    std::ifstream in("/proc/loadavg");
    float l1, l5, l15;
    if (in >> l1 >> l5 >> l15) {
      h.load1 = l1;
      h.load5 = l5;
      h.load15 = l15;
    }
  }
  {
    std::ifstream in("/proc/uptime");
    double up;
    if (in >> up) h.uptime_secs = static_cast<std::uint64_t>(up);
  }
  {
    // Interfaces and their byte counters; the host's rates leave loopback out.
    std::ifstream in("/proc/net/dev");
    std::string line;
    std::uint64_t rx_all = 0, tx_all = 0;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> seen;
    std::optional<double> secs;
    if (host_net_) secs = seconds(host_net_->first, now);
    while (std::getline(in, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string ifname = line.substr(0, colon);
      ifname.erase(0, ifname.find_first_not_of(' '));
      std::istringstream ls(line.substr(colon + 1));
      std::uint64_t f[16] = {};
      for (auto& x : f) ls >> x;
      InterfaceSample i;
      i.name = ifname;
      i.rx_bytes = f[0];
      i.tx_bytes = f[8];
      std::ifstream oper("/sys/class/net/" + ifname + "/operstate");
      std::string os;
      i.up = (oper >> os) && (os == "up" || os == "unknown");
      if (auto p = if_prev_.find(ifname); p != if_prev_.end() && secs) {
        i.rx_rate = rate(p->second.first, i.rx_bytes, *secs);
        i.tx_rate = rate(p->second.second, i.tx_bytes, *secs);
      }
      seen[ifname] = {i.rx_bytes, i.tx_bytes};
      if (ifname != "lo") {
        rx_all += i.rx_bytes;
        tx_all += i.tx_bytes;
      }
      h.interfaces.push_back(std::move(i));
    }
    if (host_net_ && secs) {
      if (auto r = rate(host_net_->second.first, rx_all, *secs)) h.net_rx_rate = static_cast<float>(*r);
      if (auto r = rate(host_net_->second.second, tx_all, *secs)) h.net_tx_rate = static_cast<float>(*r);
    }
    host_net_ = std::make_pair(now, std::make_pair(rx_all, tx_all));
    if_prev_ = std::move(seen);
  }
  return h;
}

Sampler::Sample Sampler::sample(const client::Client& base) {
  auto listing = base.in_project("").get("/1.0/instances?all-projects=true&recursion=2");
  auto now = std::chrono::steady_clock::now();
  Sample s;
  s.instances = instances(listing, now);
  s.host = host(now);
  HostPoint p;
  auto wall = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  p.t = wall.count() < 0 ? 0 : static_cast<std::uint64_t>(wall.count());
  p.cpu = s.host.cpu_pct;
  p.mem_used = s.host.mem_used;
  p.net_rx = s.host.net_rx_rate;
  p.net_tx = s.host.net_tx_rate;
  if (points_.size() >= kHostPoints) points_.pop_front();
  points_.push_back(p);
  return s;
}

std::pair<std::uint64_t, std::vector<HostPoint>> downsample(const std::vector<HostPoint>& points,
                                                            std::uint64_t window_secs, std::uint64_t end_secs,
                                                            std::size_t buckets) {
  const std::uint64_t n = buckets < 1 ? 1 : buckets;
  const std::uint64_t step = std::max<std::uint64_t>((window_secs + n - 1) / n, 2);
  const std::uint64_t start = end_secs > window_secs ? end_secs - window_secs : 0;
  struct Sum {
    double cpu = 0, rx = 0, tx = 0;
    long double mem = 0;
    std::size_t ncpu = 0, nmem = 0, nrx = 0, ntx = 0;
  };
  std::map<std::uint64_t, Sum> groups;
  for (const auto& p : points) {
    if (p.t <= start || p.t > end_secs) continue;
    Sum& g = groups[p.t / step * step];
    if (p.cpu) g.cpu += *p.cpu, ++g.ncpu;
    if (p.mem_used) g.mem += static_cast<long double>(*p.mem_used), ++g.nmem;
    if (p.net_rx) g.rx += *p.net_rx, ++g.nrx;
    if (p.net_tx) g.tx += *p.net_tx, ++g.ntx;
  }
  std::vector<HostPoint> out;
  out.reserve(groups.size());
  for (const auto& [t, g] : groups) {
    HostPoint p;
    p.t = t;
    if (g.ncpu) p.cpu = static_cast<float>(g.cpu / static_cast<double>(g.ncpu));
    if (g.nmem) p.mem_used = static_cast<std::uint64_t>(g.mem / static_cast<long double>(g.nmem));
    if (g.nrx) p.net_rx = static_cast<float>(g.rx / static_cast<double>(g.nrx));
    if (g.ntx) p.net_tx = static_cast<float>(g.tx / static_cast<double>(g.ntx));
    out.push_back(p);
  }
  return {step, std::move(out)};
}

}  // namespace kyv_core::metrics
