#include "kyv_core/stack/controller/instances.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <limits>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/ports.h"
#include "kyv_core/stack/secrets.h"

namespace kyv_core::stack::controller::instances {

namespace {

std::uint32_t read_slot(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(v);
}

// A key of the instance's own configuration, as incusd lists it (a value
// that is not a string in its JSON text).
std::optional<std::string> config(const nlohmann::json& cfg, const char* key) {
  if (!cfg.is_object()) return std::nullopt;
  auto it = cfg.find(key);
  if (it == cfg.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::vector<Inst> list_instances(const kyv_core::client::Client& client, std::string_view stack,
                                 const std::optional<std::string>& service, bool with_state) {
  std::string filter = fmt::format("config.user.{} eq {}", "kyv.stack", stack);
  if (service) filter += fmt::format(" and config.user.{} eq {}", "kyv.service", *service);
  auto answer = client.get(fmt::format("/1.0/instances?recursion={}&filter=", with_state ? 2 : 1) +
                           kyv_core::client::encode_query(filter));
  std::vector<Inst> out;
  if (!answer.is_array()) return out;
  // Only the few keys a worker reads are taken from each item, and its
  // devices and state are moved out of the answer: a pass lists every pass.
  static const nlohmann::json kNone;
  for (auto& item : answer) {
    if (!item.is_object()) continue;
    auto cfg_it = item.find("config");
    const nlohmann::json& cfg = cfg_it != item.end() ? *cfg_it : kNone;
    if (config(cfg, "user.kyv.stack") != std::string(stack)) continue;
    std::string svc = config(cfg, "user.kyv.service").value_or("");
    if (service && svc != *service) continue;
    Inst i;
    if (auto n = item.find("name"); n != item.end() && n->is_string()) i.name = n->get<std::string>();
    i.slot = read_slot(config(cfg, "user.kyv.slot").value_or(""));
    i.rev = config(cfg, "user.kyv.rev").value_or("");
    if (auto st = item.find("status"); st != item.end() && st->is_string()) i.status = st->get<std::string>();
    i.versions = secrets::parse_versions_label(config(cfg, "user.kyv.secrets"));
    if (auto d = item.find("expanded_devices"); d != item.end() && d->is_object()) i.devices = std::move(*d);
    if (with_state) {
      // An instance whose state could not be read comes without one; it is
      // read on its own then.
      if (auto st = item.find("state"); st != item.end() && st->is_object()) i.state = std::move(*st);
    }
    out.push_back(std::move(i));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Inst& a, const Inst& b) { return a.slot != b.slot ? a.slot < b.slot : a.name < b.name; });
  return out;
}

namespace {

struct Ip {
  int family = 0;
  unsigned char bytes[16] = {};
};

std::optional<Ip> read_ip(std::string_view text) {
  std::string t(text);
  Ip ip;
  if (inet_pton(AF_INET, t.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, t.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

std::optional<std::string> text_of(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool in_subnet(std::string_view address, std::string_view cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  auto net = read_ip(cidr.substr(0, slash));
  auto ip = read_ip(address);
  if (!net || !ip || net->family != ip->family) return false;
  auto len_text = cidr.substr(slash + 1);
  if (len_text.empty() || len_text.size() > 3) return false;
  unsigned len = 0;
  for (char c : len_text) {
    if (c < '0' || c > '9') return false;
    len = len * 10 + static_cast<unsigned>(c - '0');
  }
  unsigned max = net->family == AF_INET ? 32 : 128;
  if (len > max) return false;
  for (unsigned bit = 0; bit < len; ++bit) {
    unsigned char m = static_cast<unsigned char>(0x80u >> (bit % 8));
    if ((net->bytes[bit / 8] & m) != (ip->bytes[bit / 8] & m)) return false;
  }
  return true;
}

InstanceState instance_state(const kyv_core::client::Client& client, std::string_view name) {
  Subnets subnets;
  return instance_state(client, name, nullptr, subnets);
}

InstanceState instance_state(const kyv_core::client::Client& client, std::string_view name,
                             const nlohmann::json& listed_devices, Subnets& subnets) {
  return instance_state(client, name, listed_devices, nullptr, subnets);
}

InstanceState instance_state(const kyv_core::client::Client& client, std::string_view name,
                             const nlohmann::json& listed_devices, const nlohmann::json& listed_state,
                             Subnets& subnets) {
  std::string path = "/1.0/instances/" + kyv_core::client::encode_query(name);
  // Interface name -> the subnets of the network its nic attaches to.
  std::map<std::string, std::vector<std::string>> allowed;
  nlohmann::json devices = listed_devices;
  if (devices.is_null()) {
    auto record = client.get(path);
    if (record.is_object() && record.contains("expanded_devices")) devices = record["expanded_devices"];
  }
  if (devices.is_object()) {
    for (const auto& [key, dev] : devices.items()) {
      if (!dev.is_object() || text_of(dev, "type") != std::string("nic")) continue;
      auto network = text_of(dev, "network");
      if (!network || network->empty()) continue;
      if (!subnets.count(*network)) {
        std::vector<std::string> found;
        auto net = client.get_opt("/1.0/networks/" + kyv_core::client::encode_query(*network));
        if (net && net->is_object() && net->contains("config") && (*net)["config"].is_object()) {
          for (const char* k : {"ipv4.address", "ipv6.address"}) {
            auto v = text_of((*net)["config"], k);
            if (v && v->find('/') != std::string::npos) found.push_back(*v);
          }
        }
        subnets[*network] = std::move(found);
      }
      std::string ifname = text_of(dev, "name").value_or(key);
      if (ifname.empty()) ifname = key;
      auto& list = allowed[ifname];
      list.insert(list.end(), subnets[*network].begin(), subnets[*network].end());
    }
  }
  nlohmann::json read;
  if (listed_state.is_null()) read = client.get(path + "/state");
  const nlohmann::json& state = listed_state.is_null() ? read : listed_state;
  InstanceState out;
  if (!state.is_object()) return out;
  if (auto it = state.find("pid"); it != state.end() && it->is_number_integer()) out.pid = it->get<std::int64_t>();
  auto net = state.find("network");
  if (net == state.end() || !net->is_object()) return out;
  std::optional<std::string> v4, v6;
  // nlohmann's object keeps its keys sorted: interfaces in name order.
  for (const auto& [ifname, iface] : net->items()) {
    if (ifname == "lo") continue;
    auto ok = allowed.find(ifname);
    if (ok == allowed.end() || !iface.is_object()) continue;
    auto addrs = iface.find("addresses");
    if (addrs == iface.end() || !addrs->is_array()) continue;
    for (const auto& a : *addrs) {
      if (!a.is_object() || text_of(a, "scope") != std::string("global")) continue;
      auto text = text_of(a, "address");
      if (!text) continue;
      auto ip = read_ip(*text);
      if (!ip) continue;
      bool inside = false;
      for (const auto& cidr : ok->second) inside = inside || in_subnet(*text, cidr);
      if (!inside) continue;
      if (ip->family == AF_INET && !v4) v4 = *text;
      if (ip->family == AF_INET6 && !v6) v6 = *text;
    }
  }
  out.address = v4 ? v4 : v6;
  return out;
}

}  // namespace kyv_core::stack::controller::instances

namespace kyv_core::stack::controller {

std::uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace kyv_core::stack::controller

namespace kyv_core::stack::controller {

std::map<std::string, std::uint64_t> live_versions(const StackDef& def, std::string_view service) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& [name, policy_version] : def.live_secrets(service)) out[name] = policy_version.second;
  return out;
}

spec::SandboxSpec instance_spec(const StackDef& def, std::string_view service, const spec::SandboxSpec& spec,
                                std::uint32_t slot, std::string_view rev) {
  spec::SandboxSpec out = spec;
  out.image = def.instance_image(service, spec.image);
  out.restart = spec::RestartMode::Always;
  bool udp = false;
  out.ports = ports::instance_ports(spec, &udp);
  out.allow_udp = udp;
  out.domains.clear();
  if (out.deploy) {
    for (const auto& [k, v] : out.deploy->labels) out.labels[k] = v;
  }
  out.allow_kyv_labels = true;
  out.labels["kyv.stack"] = def.name;
  out.labels["kyv.service"] = std::string(service);
  out.labels["kyv.slot"] = std::to_string(slot);
  out.labels["kyv.rev"] = std::string(rev);
  auto live = live_versions(def, service);
  if (!live.empty()) out.labels["kyv.secrets"] = secrets::versions_label(live);
  return out;
}

}  // namespace kyv_core::stack::controller
