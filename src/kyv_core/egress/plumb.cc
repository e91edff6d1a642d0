#include "kyv_core/egress/plumb.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <chrono>

#include <fmt/format.h>

#include "kyv_core/egress/ca.h"
#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv_core::egress::plumb {

namespace {

using error::Error;
using Json = nlohmann::json;

std::string network_path(std::string_view name) { return "/1.0/networks/" + client::encode_query(name); }
std::string acl_path(std::string_view name) { return "/1.0/network-acls/" + client::encode_query(name); }
std::string project_path(std::string_view name) { return "/1.0/projects/" + client::encode_query(name); }

std::int64_t now_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : s.count();
}

std::optional<std::string> config_string(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto c = obj.find("config");
  if (c == obj.end() || !c->is_object()) return std::nullopt;
  auto it = c->find(key);
  if (it == c->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json member_or_null(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

bool is_status(const Error& e, std::uint16_t status) {
  const auto* a = e.get<error::Api>();
  return a && a->status == status;
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = text::trim(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

constexpr int kProjectAttempts = 5;

}  // namespace

std::string digest8(std::string_view project, std::string_view instance) {
  std::string input = "kyv-egress";
  input.push_back('\0');
  input.append(project);
  input.push_back('\0');
  input.append(instance);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(input.data(), input.size(), d, &n, EVP_sha256(), nullptr);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", d[0], d[1], d[2], d[3]);
}

Plumbing Plumbing::make(std::string_view project, std::string_view instance, policy::Policy policy) {
  const std::string d = digest8(project, instance);
  return Plumbing{std::string(project), std::string(instance), "kyvbrx" + d, "kyvx-" + d, std::move(policy)};
}

std::string Plumbing::owner() const { return fmt::format("{}/{}", project, instance); }

Config Plumbing::network_config(const std::optional<std::string>& address, std::int64_t created) const {
  Config c{{"ipv4.address", policy.entries.empty() ? "none" : "auto"},
           {"ipv4.nat", "false"},
           {"ipv4.routing", "false"},
           {"ipv6.address", "none"},
           {"user.kyv.egress-for", owner()},
           {"user.kyv.egress", policy_json()},
           {"user.kyv.egress-created", std::to_string(created < 0 ? 0 : created)}};
  if (address && !policy.entries.empty()) c["raw.dnsmasq"] = dnsmasq(*address);
  return c;
}

std::string Plumbing::dnsmasq(std::string_view address) const {
  if (policy.entries.empty()) return "";
  std::string out = "no-resolv\nno-hosts\naddress=/#/";
  for (const auto& name : policy.dns_names()) out += fmt::format("\naddress=/{}/{}", name, address);
  return out;
}

Json Plumbing::acl_body(std::string_view address) const {
  Json egress = Json::array();
  const auto ports = policy.ports();
  if (!ports.empty()) {
    egress.push_back({{"action", "allow"},
                      {"state", "enabled"},
                      {"protocol", "tcp"},
                      {"destination", fmt::format("{}/32", address)},
                      {"destination_port", fmt::format("{}", fmt::join(ports, ","))},
                      {"description", "the egress proxy"}});
  }
  return {{"description", fmt::format("kyv egress for {}", owner())},
          {"egress", std::move(egress)},
          {"ingress", Json::array()},
          {"config", {{"user.kyv.egress-for", owner()}}}};
}

Config Plumbing::nic() const {
  return {{"type", "nic"},
          {"name", "eth0"},
          {"network", network},
          {"security.acls", acl},
          {"security.acls.default.egress.action", "drop"},
          {"security.acls.default.ingress.action", "allow"}};
}

std::string Plumbing::policy_json() const {
  Json j = policy.to_json();
  j["project"] = project;
  j["instance"] = instance;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> bridge_ip(const Json& network) {
  auto a = config_string(network, "ipv4.address");
  if (!a) return std::nullopt;
  std::string ip = a->substr(0, a->find('/'));
  unsigned char buf[4];
  if (ip.size() >= 16 || ::inet_pton(AF_INET, ip.c_str(), buf) != 1) return std::nullopt;
  return ip;
}

std::optional<int> bridge_prefix(const Json& network) {
  if (!bridge_ip(network)) return std::nullopt;
  const std::string a = *config_string(network, "ipv4.address");
  const auto slash = a.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string p = a.substr(slash + 1);
  if (p.empty() || p.size() > 2 || p.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const int n = std::stoi(p);
  if (n > 32) return std::nullopt;
  return n;
}

namespace {

// A rule as compared: incusd fills the fields a writer left out with empty
// strings, which mean the same as absent.
Json rule_shape(const Json& rule) {
  if (!rule.is_object()) return rule;
  Json out = Json::object();
  for (const auto& [k, v] : rule.items()) {
    if (v.is_string() && v.get_ref<const std::string&>().empty()) continue;
    out[k] = v;
  }
  return out;
}

Json rules_shape(const Json& rules) {
  Json out = Json::array();
  if (!rules.is_array()) return rules.is_null() ? out : rules;
  for (const auto& r : rules) out.push_back(rule_shape(r));
  return out;
}

}  // namespace

bool acl_differs(const Json& have, const Json& want) {
  auto member = [](const Json& j, const char* key) {
    if (!j.is_object()) return Json();
    auto it = j.find(key);
    return it == j.end() ? Json() : *it;
  };
  auto text = [&](const Json& j, const char* key) {
    Json v = member(j, key);
    return v.is_null() ? Json("") : v;
  };
  auto config = [&](const Json& j) {
    Json v = member(j, "config");
    return v.is_null() ? Json::object() : v;
  };
  return text(have, "description") != text(want, "description") ||
         rules_shape(member(have, "egress")) != rules_shape(member(want, "egress")) ||
         rules_shape(member(have, "ingress")) != rules_shape(member(want, "ingress")) ||
         config(have) != config(want);
}

std::string prepare(const client::Client& client, const Plumbing& pl, const Progress& progress) {
  const client::Client d = client.in_project("default");
  const std::string owner = pl.owner();
  const std::string path = network_path(pl.network);
  // Callers that show nothing pass no callback.
  auto say = [&](const std::string& line) {
    if (progress) progress(line);
  };
  std::optional<Json> net = d.get_opt(path);
  if (net) {
    if (config_string(*net, "user.kyv.egress-for") != owner) {
      throw Error::invalid(fmt::format("network {} exists and is not the egress network of {}", pl.network, owner));
    }
  } else {
    say(fmt::format("{}: creating egress network {}", pl.instance, pl.network));
    const Json body{{"name", pl.network},
                    {"type", "bridge"},
                    {"description", fmt::format("kyv egress for {}", owner)},
                    {"config", pl.network_config(std::nullopt, now_seconds())}};
    d.mutate("POST", "/1.0/networks", &body, fmt::format("create network {}", pl.network), d.op_timeout);
    net = d.get(path);
  }
  const bool has_entries = !pl.policy.entries.empty();
  if (has_entries && !bridge_ip(*net)) {
    const Json body{{"config", {{"ipv4.address", "auto"}}}};
    d.mutate("PATCH", path, &body, fmt::format("give network {} an address", pl.network), d.op_timeout);
    net = d.get(path);
  }
  const std::optional<std::string> address = bridge_ip(*net);
  if (!address && has_entries) throw Error::invalid(fmt::format("network {} has no IPv4 address", pl.network));
  // Without entries the address is being taken away (ipv4.address "none"
  // below): nothing may be pointed at it.
  const std::string addr = has_entries ? *address : "";

  Config wanted = pl.network_config(address, now_seconds());
  wanted.erase("user.kyv.egress-created");
  if (has_entries) wanted.erase("ipv4.address");

  Json config = net->is_object() ? net->value("config", Json::object()) : Json::object();
  if (!config.is_object()) config = Json::object();
  bool changed = false;
  for (const auto& [k, v] : wanted) {
    auto it = config.find(k);
    if (it == config.end() || !it->is_string() || *it != v) {
      config[k] = v;
      changed = true;
    }
  }
  if (!wanted.contains("raw.dnsmasq") && config.contains("raw.dnsmasq")) {
    config.erase("raw.dnsmasq");
    changed = true;
  }
  if (changed) {
    say(fmt::format("{}: updating egress network {}", pl.instance, pl.network));
    const Json body{{"description", member_or_null(*net, "description")}, {"config", std::move(config)}};
    d.mutate("PUT", path, &body, fmt::format("update network {}", pl.network), d.op_timeout);
  }

  Json acl = pl.acl_body(addr);
  if (auto have = d.get_opt(acl_path(pl.acl))) {
    // A 32-bit name can collide: another sandbox's ACL is not ours to change.
    if (config_string(*have, "user.kyv.egress-for") != owner) {
      throw Error::invalid(fmt::format("ACL {} exists and is not the egress ACL of {}", pl.acl, owner));
    }
    // Written only when it differs: a re-apply that changes nothing costs
    // incusd no rewrite of the firewall.
    if (acl_differs(*have, acl)) {
      d.mutate("PUT", acl_path(pl.acl), &acl, fmt::format("update ACL {}", pl.acl), d.op_timeout);
    }
  } else {
    acl["name"] = pl.acl;
    d.mutate("POST", "/1.0/network-acls", &acl, fmt::format("create ACL {}", pl.acl), d.op_timeout);
  }

  allow_in_project(client, pl.network, true);
  ca::kick();
  return addr;
}

void teardown(const client::Client& client, std::string_view instance) {
  const std::string project = client.project_or_default();
  const Plumbing pl = Plumbing::make(project, instance, policy::Policy{});
  const std::string owner = pl.owner();
  const client::Client d = client.in_project("default");
  if (auto net = d.get_opt(network_path(pl.network))) {
    if (config_string(*net, "user.kyv.egress-for") != owner) return;
    allow_in_project(client, pl.network, false);
    d.mutate("DELETE", network_path(pl.network), nullptr, fmt::format("delete network {}", pl.network), d.op_timeout);
  }
  if (auto acl = d.get_opt(acl_path(pl.acl))) {
    if (config_string(*acl, "user.kyv.egress-for") == owner) {
      d.mutate("DELETE", acl_path(pl.acl), nullptr, fmt::format("delete ACL {}", pl.acl), d.op_timeout);
    }
  }
  ca::forget(pl.network);
}

std::vector<Json> list(const client::Client& client) {
  const client::Client d = client.in_project("default");
  const Json all = d.get("/1.0/networks?recursion=1");
  std::vector<Json> out;
  if (!all.is_array()) return out;
  for (const auto& n : all) {
    if (config_string(n, "user.kyv.egress-for")) out.push_back(n);
  }
  return out;
}

void allow_in_project(const client::Client& client, std::string_view network, bool add) {
  const std::string project = client.project_or_default();
  const client::Client d = client.in_project("default");
  const std::string path = project_path(project);
  for (int attempt = 1;; ++attempt) {
    std::pair<client::Reply, std::optional<std::string>> got;
    try {
      got = d.request_etag("GET", path, nullptr, nullptr, d.request_timeout);
    } catch (const Error& e) {
      if (e.is_not_found()) return;
      throw;
    }
    const Json& obj = got.first.metadata;
    if (config_string(obj, "restricted") != "true") return;
    std::vector<std::string> names = split_list(config_string(obj, "restricted.networks.access").value_or(""));
    const bool present = std::find(names.begin(), names.end(), network) != names.end();
    if (present == add) return;
    if (add) {
      names.emplace_back(network);
    } else {
      std::erase(names, std::string(network));
    }
    Json config = obj.value("config", Json::object());
    config["restricted.networks.access"] = fmt::format("{}", fmt::join(names, ","));
    const Json body{{"description", member_or_null(obj, "description")}, {"config", std::move(config)}};
    const std::string step = fmt::format("allow network {} in project {}", network, project);
    try {
      if (got.second) {
        d.mutate_if_match("PUT", path, &body, *got.second, step, d.op_timeout);
      } else {
        d.mutate("PUT", path, &body, step, d.op_timeout);
      }
      return;
    } catch (const Error& e) {
      // Another writer changed the project since the read: read again.
      if (!is_status(e, 412) || attempt == kProjectAttempts) throw;
    }
  }
}

}  // namespace kyv_core::egress::plumb
