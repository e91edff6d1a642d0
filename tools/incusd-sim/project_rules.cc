#include "project_rules.h"

#include <arpa/inet.h>

#include <charconv>
#include <map>

#include <fmt/format.h>

#include "kyv_core/text.h"
#include "networks.h"

namespace incusd_sim {

using kyv_core::text::quote;

namespace {

bool is_true(const std::string& v) { return v == "true" || v == "1" || v == "yes" || v == "on"; }

std::uint32_t v4(const std::string& s, bool& ok) {
  in_addr a{};
  ok = ::inet_pton(AF_INET, s.c_str(), &a) == 1;
  return ntohl(a.s_addr);
}

// The instances of a project with the candidate in place of its stored self.
std::vector<const Instance*> members(const State& st, const std::string& project, const Instance& candidate) {
  std::vector<const Instance*> out;
  bool placed = false;
  for (const auto& [key, inst] : st.instances()) {
    if (inst.project != project) continue;
    if (inst.name == candidate.name) {
      out.push_back(&candidate);
      placed = true;
    } else {
      out.push_back(&inst);
    }
  }
  if (!placed && candidate.project == project && !candidate.name.empty()) out.push_back(&candidate);
  return out;
}

std::string root_size(const State& st, const Instance& i) {
  Json devs = st.expanded_devices(i);
  for (auto it = devs.begin(); it != devs.end(); ++it) {
    const Json& d = it.value();
    if (d.is_object() && d.value("type", "") == "disk" && d.value("path", "") == "/") return d.value("size", "");
  }
  return {};
}

void check_limits(const State& st, const std::string& project, const Json& config,
                  const std::vector<const Instance*>& all) {
  auto limit_of = [&](const char* key) { return config.value(key, std::string()); };
  auto count_limit = [&](const char* key, const char* type) {
    std::string l = limit_of(key);
    if (l.empty()) return;
    long max = std::atol(l.c_str());
    long n = 0;
    for (const Instance* i : all) n += type == nullptr || i->type == type;
    if (n > max) {
      if (type) {
        throw HttpError{400, fmt::format("Reached maximum number of instances of type {} in project {}", quote(type),
                                         quote(project))};
      }
      throw HttpError{400, fmt::format("Reached maximum number of instances in project {}", quote(project))};
    }
  };
  count_limit("limits.instances", nullptr);
  count_limit("limits.containers", "container");
  count_limit("limits.virtual-machines", "virtual-machine");
  struct Aggregate {
    const char* key;
    bool bytes;
  };
  for (const Aggregate& a : {Aggregate{"limits.cpu", false}, Aggregate{"limits.memory", true},
                             Aggregate{"limits.processes", false}, Aggregate{"limits.disk", true}}) {
    std::string l = limit_of(a.key);
    if (l.empty()) continue;
    std::int64_t max = a.bytes ? parse_size(l).value_or(-1) : std::atoll(l.c_str());
    std::int64_t sum = 0;
    const bool disk = std::string_view(a.key) == "limits.disk";
    for (const Instance* i : all) {
      std::string v = disk ? root_size(st, *i) : st.expanded_config(*i).value(a.key, std::string());
      if (v.empty()) {
        throw HttpError{400, fmt::format("Instance {} in project {} has no {} config, either directly or via a profile",
                                         quote(i->name), quote(project), quote(disk ? "size" : a.key))};
      }
      std::int64_t n = a.bytes ? parse_size(v).value_or(-1) : std::atoll(v.c_str());
      if (n < 0 || (!a.bytes && v.find_first_not_of("0123456789") != std::string::npos)) {
        throw HttpError{400, fmt::format("Invalid value {} for {} of instance {}", quote(v), quote(a.key), quote(i->name))};
      }
      sum += n;
    }
    if (disk) {
      for (const auto& [key, vol] : st.volumes) {
        if (vol.project == project) sum += std::max<std::int64_t>(0, parse_size(vol.config.value("size", "0")).value_or(-1));
      }
    }
    if (sum > max) {
      throw HttpError{400, fmt::format("Reached maximum aggregate value {} for {} in project {}", quote(l), quote(a.key),
                                       quote(project))};
    }
  }
}

}  // namespace

void check_instance_nics(State& st, const Instance& candidate) {
  const Project& proj = st.project(candidate.project);
  const bool restricted = is_true(proj.config.value("restricted", "false"));
  const std::string nic_rule = proj.config.value("restricted.devices.nic", std::string("managed"));
  const std::string access = proj.config.value("restricted.networks.access", std::string());
  Json devs = st.expanded_devices(candidate);
  for (auto it = devs.begin(); it != devs.end(); ++it) {
    const Json& d = it.value();
    if (!d.is_object() || d.value("type", "") != "nic") continue;
    const std::string& dev = it.key();
    auto bad = [&](const std::string& why) {
      return HttpError{400, fmt::format("Invalid devices: Device validation failed for {}: {}", quote(dev), why)};
    };
    std::string net_name = d.value("network", "");
    if (restricted) {
      if (nic_rule == "block") throw bad(fmt::format("Network devices are forbidden in project {}", quote(proj.name)));
      if (nic_rule == "managed" && net_name.empty()) {
        throw bad(fmt::format("Only managed network devices are allowed in project {}", quote(proj.name)));
      }
      if (!net_name.empty() && !access.empty()) {
        bool allowed = false;
        for (const auto& n : netlive::names(access)) allowed = allowed || n == net_name;
        if (!allowed) throw bad(fmt::format("Network {} is not allowed in project {}", quote(net_name), quote(proj.name)));
      }
    }
    if (net_name.empty()) continue;
    Network* net = st.find_network(candidate.project, net_name);
    if (!net) {
      throw bad(fmt::format("Failed loading network {} for project {}: Network not found", quote(net_name),
                            quote(st.network_project(candidate.project))));
    }
    for (const auto& acl : netlive::names(d.value("security.acls", ""))) {
      if (!st.find_acl(candidate.project, acl)) throw bad(fmt::format("Network ACL {} not found", quote(acl)));
    }
    for (const char* dir : {"egress", "ingress"}) {
      std::string v = d.value(fmt::format("security.acls.default.{}.action", dir), "");
      if (!v.empty() && v != "allow" && v != "drop" && v != "reject") {
        throw bad(fmt::format("Invalid security.acls.default.{}.action {}", dir, quote(v)));
      }
    }
    std::string addr = d.value("ipv4.address", "");
    if (addr.empty() || addr == "none") continue;
    bool ok = false;
    std::uint32_t a = v4(addr, ok);
    if (!ok) throw bad(fmt::format("Invalid IPv4 address {}", quote(addr)));
    auto [gw, prefix] = netlive::gateway(*net);
    bool gok = false;
    std::uint32_t g = v4(gw, gok);
    std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
    if (!gok || (a & mask) != (g & mask) || a == g || (a & ~mask) == 0 || (a | mask) == 0xffffffffu) {
      throw bad(fmt::format("Device IP address {} not within network {} subnet", quote(addr), quote(net->name)));
    }
    for (const auto& [key, other] : st.instances()) {
      if (other.project == candidate.project && other.name == candidate.name) continue;
      if (st.network_project(other.project) != net->project) continue;
      Json odevs = st.expanded_devices(other);
      for (auto ot = odevs.begin(); ot != odevs.end(); ++ot) {
        const Json& od = ot.value();
        if (od.is_object() && od.value("type", "") == "nic" && od.value("network", "") == net->name &&
            od.value("ipv4.address", "") == addr) {
          throw bad(fmt::format("IP address {} already defined on another NIC", quote(addr)));
        }
      }
    }
  }
}

void check_restricted_features(State& st, const Instance& candidate) {
  const Project& proj = st.project(candidate.project);
  if (!is_true(proj.config.value("restricted", "false"))) return;
  auto rule = [&](const char* key, const char* dflt) { return proj.config.value(key, std::string(dflt)); };
  auto refuse = [](const std::string& why) {
    return HttpError{400, fmt::format("Failed checking if instance creation allowed: {}", why)};
  };
  Json config = st.expanded_config(candidate);
  if (candidate.type == "container") {
    if (is_true(config.value("security.nesting", "false")) && rule("restricted.containers.nesting", "block") != "allow") {
      throw refuse("Container nesting is forbidden");
    }
    for (auto it = config.begin(); it != config.end(); ++it) {
      if (it.key().starts_with("security.syscalls.intercept.") && it.value().is_string() &&
          is_true(it.value().get<std::string>()) && rule("restricted.containers.interception", "block") == "block") {
        throw refuse("Container syscall interception is forbidden");
      }
    }
  }
  const std::string disk_rule = rule("restricted.devices.disk", "managed");
  const auto paths = netlive::names(rule("restricted.devices.disk.paths", ""));
  Json devs = st.expanded_devices(candidate);
  for (auto it = devs.begin(); it != devs.end(); ++it) {
    const Json& d = it.value();
    if (!d.is_object()) continue;
    const std::string type = d.value("type", "");
    if (type == "proxy" && rule("restricted.devices.proxy", "block") != "allow") {
      throw refuse("Proxy devices are forbidden");
    }
    if (type != "disk" || d.value("path", "") == "/") continue;
    if (disk_rule == "block") throw refuse("Disk devices are forbidden");
    if (disk_rule == "managed" && d.value("pool", "").empty()) {
      throw refuse("Attaching disks not backed by a pool is forbidden");
    }
    const std::string source = d.value("source", "");
    if (disk_rule == "allow" && d.value("pool", "").empty() && !paths.empty()) {
      bool ok = false;
      for (const auto& p : paths) {
        std::string prefix = p;
        while (prefix.size() > 1 && prefix.ends_with('/')) prefix.pop_back();
        ok = ok || source == prefix || source.starts_with(prefix == "/" ? prefix : prefix + "/");
      }
      if (!ok) throw refuse(fmt::format("Disk source path {} not allowed", quote(source)));
    }
  }
}

void check_project_limits(State& st, const Instance& candidate) {
  const Project& proj = st.project(candidate.project);
  check_limits(st, proj.name, proj.config, members(st, proj.name, candidate));
}

void check_project_usage(State& st, const std::string& project, const Json& new_config) {
  Instance none;
  std::vector<const Instance*> all;
  for (const auto& [key, inst] : st.instances()) {
    if (inst.project == project) all.push_back(&inst);
  }
  check_limits(st, project, new_config, all);
  std::string l = new_config.value("limits.networks", std::string());
  if (!l.empty()) {
    long n = 0;
    for (const auto& [key, net] : st.networks) n += net.project == project;
    if (n > std::atol(l.c_str())) {
      throw HttpError{400, fmt::format("Reached maximum number of networks in project {}", quote(project))};
    }
  }
}

}  // namespace incusd_sim
