/*
 * Brings the incusd objects of an org to the wanted state in one pass. The options are checked
 * before the first request; then come the ACL, the bridge, the ACL again with the bridge's subnet,
 * the project, its default profile and last the project's settings and limits. Later steps name or
 * fill what earlier ones made, so the order matters. Settings travel as a map in which a value
 * sets a key, an empty optional erases it and an absent key leaves it alone. Lists kept under
 * "user.kyv." keys are read back from the project, so a later run with fewer options keeps them.
 */
#include "kyv_core/org/ensure.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/discovery.h"
#include "kyv_core/error.h"
#include "kyv_core/org/client.h"
#include "kyv_core/text.h"

namespace kyv_core::org::ensure {

namespace {

using Json = nlohmann::json;
using Changes = std::map<std::string, std::optional<std::string>>;

// An IPv4 block in host byte order. The bits of base beyond the prefix must be zero, since within
// compares an outer base unmasked.
struct Range {
  std::uint32_t base;
  unsigned prefix;
};

// An egress exception can still open addresses in these blocks, because acl_rules gives it an
// allow rule of its own.
constexpr Range kDenied[] = {
    {0x00000000, 8},   // this network
    {0x0a000000, 8},   // private, and every org's bridge
    {0x64400000, 10},  // shared address space
    {0x7f000000, 8},   // loopback
    {0xa9fe0000, 16},  // link-local, the metadata address among them
    {0xac100000, 12},  // private
    {0xc0a80000, 16},  // private
    {0xe0000000, 3},   // multicast and reserved
};

// Shifting a 32-bit value by 32 is undefined, so /0 has its own case. A /12 gives 0xfff00000.
std::uint32_t mask_of(unsigned prefix) { return prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix); }

bool within(const Range& inner, const Range& outer) {
  return inner.prefix >= outer.prefix && (inner.base & mask_of(outer.prefix)) == outer.base;
}

// CIDR blocks either nest or are disjoint, so testing both ways round finds each overlap.
bool overlaps(const Range& a, const Range& b) { return within(a, b) || within(b, a); }

std::string cidr(const Range& r) {
  const std::uint32_t v = r.base;
  return fmt::format("{}.{}.{}.{}/{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255, r.prefix);
}

void complement(const Range& r, std::vector<std::string>& out) {
  bool hit = false;
  for (const auto& d : kDenied) {
    if (within(r, d)) return;
    hit = hit || overlaps(r, d);
  }
  if (!hit) {
    out.push_back(cidr(r));
    return;
  }
  // A mixed block strictly contains a denied one, whose prefix is at most 16, so the recursion
  // ends and p stays well below 32.
  const unsigned p = r.prefix + 1;
  complement({r.base, p}, out);
  complement({r.base | (std::uint32_t(1) << (32 - p)), p}, out);
}

// "10.1.2.1/24" as its network, "10.1.2.0/24".
std::optional<std::string> subnet_of(const std::string& address) {
  try {
    // Parsing an egress entry already clears the host bits, so it serves here too. Text that is no
    // address, such as "none", yields nothing and so no subnet rule.
    return Egress::parse(address).cidr;
  } catch (const error::Error&) {
    return std::nullopt;
  }
}

// Digits followed directly by one of the listed units, or by none. "4GiB" passes; "4G" and
// "1.5GiB" fail on the unit, and an empty string or a number beyond 64 bits fails in from_chars.
bool valid_size(std::string_view s) {
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p == s.data()) return false;
  std::string_view unit(p, static_cast<std::size_t>(s.data() + s.size() - p));
  for (std::string_view u : {"", "B", "kB", "MB", "GB", "TB", "KiB", "MiB", "GiB", "TiB"}) {
    if (unit == u) return true;
  }
  return false;
}

// Leading zeros with no further digit: "0" and "00MiB" are zero, "05GiB" is not. Callers ask this
// before valid_size, which would accept a zero.
bool is_zero_size(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == '0') ++i;
  return i > 0 && (i == s.size() || !(s[i] >= '0' && s[i] <= '9'));
}

void check_count(const char* what, const std::optional<std::uint32_t>& n) {
  if (n && *n == 0) throw error::Error::invalid(fmt::format("{} must be at least 1 (\"none\" lifts the limit)", what));
}

// A size limit: "none" lifts it; nothing leaves it.
std::optional<std::optional<std::string>> size_change(const char* what, const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  // The outer optional says that there is a change, the empty inner one that the key is to be
  // erased.
  if (*v == "none") return std::optional<std::string>();
  if (is_zero_size(*v)) throw error::Error::invalid(fmt::format("{} must be at least 1 (\"none\" lifts the limit)", what));
  if (!valid_size(*v)) {
    throw error::Error::invalid(fmt::format("{} {}: want a size such as 4GiB, or \"none\"", what, text::quote(*v)));
  }
  return std::optional<std::string>(*v);
}

// Runs ahead of the first request, so a bad option leaves incusd untouched. The size_change calls
// are made for their errors alone; the values are worked out again where they are written.
void check_options(const OrgOptions& o) {
  check_count("cpus", o.cpus);
  check_count("instances", o.instances);
  check_count("default cpus", o.default_cpus);
  (void)size_change("memory", o.memory);
  (void)size_change("disk", o.disk);
  (void)size_change("default memory", o.default_memory);
  (void)size_change("default disk", o.default_disk);
  for (const auto& l : o.lift) {
    if (l != "cpus" && l != "memory" && l != "disk" && l != "instances") {
      throw error::Error::invalid(
          fmt::format("unknown limit {} (have: cpus, memory, disk, instances)", text::quote(l)));
    }
  }
  if (o.ingress && *o.ingress != "caddy" && *o.ingress != "cloudflare-tunnel") {
    throw error::Error::invalid(
        fmt::format("unknown ingress provider {} (have: caddy, cloudflare-tunnel)", text::quote(*o.ingress)));
  }
  // Bind roots are stored and handed to incusd as one comma-separated list, so a comma inside a
  // path would split it in two.
  for (const auto& r : o.bind_roots) {
    if (r.empty() || r.front() != '/' || r.find(',') != std::string::npos) {
      throw error::Error::invalid(fmt::format("bind root {}: an absolute path without commas", text::quote(r)));
    }
  }
  if (o.domains) {
    for (const auto& d : *o.domains) {
      std::string_view host = d;
      // Only one leading "*." is taken off, so "*.example.org" passes while "*", "*." and
      // "a.*.org" do not. Capitals are refused too.
      if (host.starts_with("*.")) host.remove_prefix(2);
      const bool ok = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
      });
      if (!ok) throw error::Error::invalid(fmt::format("domain {}: a hostname or *.hostname", text::quote(d)));
    }
  }
}

client::Client global(const client::Client& c) { return c.in_project("default"); }

std::string acl_path(const OrgId& org) { return "/1.0/network-acls/" + client::encode_query(org.project()); }
std::string network_path(const std::string& bridge) { return "/1.0/networks/" + client::encode_query(bridge); }

// Prefers the pool under the root disk of the default project's default profile, else takes the
// first pool incusd lists, and throws when there is neither.
std::string storage_pool(const client::Client& client) {
  const client::Client g = global(client);
  if (auto profile = g.get_opt("/1.0/profiles/default")) {
    const Json devices = profile->value("devices", Json::object());
    if (devices.contains("root") && devices["root"].is_object()) {
      std::string pool = devices["root"].value("pool", "");
      if (!pool.empty()) return pool;
    }
  }
  const Json pools = g.get("/1.0/storage-pools");
  if (pools.is_array() && !pools.empty() && pools[0].is_string()) {
    std::string s = pools[0].get<std::string>();
    // The list holds URLs such as "/1.0/storage-pools/local", of which the last part is the name.
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole string.
    return s.substr(s.rfind('/') + 1);
  }
  throw error::Error::invalid("incusd has no storage pool for the org's default profile");
}

// Reads back what project_changes stored, for a run that gives no egress option.
std::vector<Egress> stored_egress(const Json& config) {
  std::vector<Egress> out;
  auto it = config.find("user.kyv.egress");
  if (it == config.end() || !it->is_string()) return out;
  for (const auto& e : split_list(it->get<std::string>())) {
    try {
      out.push_back(Egress::parse(e));
    } catch (const error::Error&) {
      // An entry edited by hand into something else opens nothing.
    }
  }
  return out;
}

// Creates the ACL or replaces its rules as a whole, so the egress list passed in must be complete:
// an exception left out is closed.
void put_acl(const client::Client& client, const OrgId& org, const std::vector<Egress>& egress,
             const std::optional<std::string>& subnet, const Progress& progress) {
  const client::Client g = global(client);
  Json body{{"description", fmt::format("kyv org {}", org.str())},
            {"egress", acl_rules(egress, subnet)},
            {"ingress", Json::array()},
            {"config", {{"user.kyv.org", org.str()}}}};
  if (g.get_opt(acl_path(org))) {
    g.mutate("PUT", acl_path(org), &body, "update network ACL " + org.project(), g.op_timeout);
    return;
  }
  progress(fmt::format("{}: creating network ACL {}", org.str(), org.project()));
  // A PUT names the ACL in its path; only the POST needs the name in the body.
  body["name"] = org.project();
  g.mutate("POST", "/1.0/network-acls", &body, "create network ACL " + org.project(), g.op_timeout);
}

// The bridge's address once it exists (incusd picks it for "auto").
std::optional<std::string> put_network(const client::Client& client, const OrgId& org, const Progress& progress) {
  const client::Client g = global(client);
  const std::string bridge = bridge_name(org);
  auto existing = g.get_opt(network_path(bridge));
  // An existing bridge is left as it is; only its address is read.
  if (!existing) {
    progress(fmt::format("{}: creating network {}", org.str(), bridge));
    // The ACL holds only allow rules, so the default "reject" for egress is what closes the denied
    // ranges. Incoming traffic has no rules and falls to the default "allow".
    Json config{{"ipv4.address", "auto"},
                {"ipv4.nat", "true"},
                {"ipv6.address", "none"},
                {"dns.domain", org.str() + ".kyv"},
                {"security.acls", org.project()},
                {"security.acls.default.egress.action", "reject"},
                {"security.acls.default.ingress.action", "allow"},
                {"user.kyv.org", org.str()}};
    // When there is a hosts directory, dnsmasq on the bridge is pointed at it; hostsdir_of in
    // info.cc reads the path back from this key.
    if (auto dir = discovery::prepare_org(org)) config["raw.dnsmasq"] = "hostsdir=" + dir->string();
    Json body{{"name", bridge},
              {"type", "bridge"},
              {"description", fmt::format("kyv org {}", org.str())},
              {"config", config}};
    g.mutate("POST", "/1.0/networks", &body, "create network " + bridge, g.op_timeout);
    // Read again because "auto" becomes a real address only once incusd has made the bridge.
    existing = g.get(network_path(bridge));
  }
  const Json config = existing->value("config", Json::object());
  auto it = config.find("ipv4.address");
  if (it == config.end() || !it->is_string()) return std::nullopt;
  return subnet_of(it->get<std::string>());
}

// The union, in order, of what was there and what is added.
std::vector<std::string> merged(std::vector<std::string> have, const std::vector<std::string>& add) {
  // Entries already there are not added twice, so repeating a run with the same option leaves the
  // list unchanged.
  for (const auto& a : add) {
    if (std::find(have.begin(), have.end(), a) == have.end()) have.push_back(a);
  }
  return have;
}

// On a shared key the later map wins, also when its value is an empty optional that erases.
void merge_into(Changes& c, const Changes& more) {
  for (const auto& [k, v] : more) c[k] = v;
}

// Works out the config edits for the project from the options and the config it has now, which is
// an empty object for a new org. Nothing is sent from here: ensure uses the result for creation
// and hands it to update_project.
Changes project_changes(const OrgId& org, const OrgOptions& o, const Json& config) {
  Changes c;
  auto str = [&](const char* key) {
    auto it = config.find(key);
    return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  c["user.kyv.org"] = org.str();
  c["restricted"] = "true";
  // Bridges already granted stay in the list; the org's own is added when missing.
  c["restricted.networks.access"] = join_list(merged(split_list(str("restricted.networks.access")), {bridge_name(org)}));
  // Bind roots given here are added to the stored ones, never taken away. The homes go along
  // because disk_rules rewrites the allowed paths from both lists, and without them the homes
  // would lose access.
  merge_into(c, disk_rules(merged(split_list(str("user.kyv.bind_roots")), o.bind_roots), split_list(str("user.kyv.homes"))));

  auto lifted = [&](const char* name) { return std::find(o.lift.begin(), o.lift.end(), name) != o.lift.end(); };
  // Lifts come before the values, so a limit that is both lifted and given a value ends up with
  // the value.
  if (lifted("cpus")) c["limits.cpu"] = std::nullopt;
  if (lifted("memory")) c["limits.memory"] = std::nullopt;
  if (lifted("disk")) c["limits.disk"] = std::nullopt;
  if (lifted("instances")) c["limits.instances"] = std::nullopt;
  if (o.cpus) c["limits.cpu"] = std::to_string(*o.cpus);
  if (o.instances) c["limits.instances"] = std::to_string(*o.instances);
  // The inner optional is stored as it is, so "none" becomes an erased key.
  if (auto m = size_change("memory", o.memory)) c["limits.memory"] = *m;
  if (auto d = size_change("disk", o.disk)) c["limits.disk"] = *d;

  if (o.egress) {
    std::vector<std::string> texts;
    for (const auto& e : *o.egress) texts.push_back(e.text());
    // An empty list that was given erases the key, while an option not given leaves the stored
    // list alone.
    c["user.kyv.egress"] = texts.empty() ? std::nullopt : std::optional(join_list(texts));
  }
  if (o.domains) c["user.kyv.domains"] = o.domains->empty() ? std::nullopt : std::optional(join_list(*o.domains));
  if (o.ingress) c["user.kyv.ingress"] = *o.ingress;
  if (o.tunnel_account) c["user.kyv.ingress.cloudflare.account"] = *o.tunnel_account;
  if (o.tunnel_zone) c["user.kyv.ingress.cloudflare.zone"] = *o.tunnel_zone;
  if (o.udp) {
    std::vector<std::string> texts;
    for (const auto& a : *o.udp) texts.push_back(a.text());
    // Joined with spaces, not commas, to match the split_whitespace call in info_from.
    c["user.kyv.udp"] = texts.empty() ? std::nullopt : std::optional(fmt::format("{}", fmt::join(texts, " ")));
  }
  // The new list decides when one is given, else the stored one, so a run that does not mention
  // udp keeps proxy devices allowed.
  const bool with_udp = o.udp ? !o.udp->empty() : !str("user.kyv.udp").empty();
  c["restricted.devices.proxy"] = with_udp ? std::optional<std::string>("allow") : std::nullopt;
  // Taken from the stored config only, so a project without that mark gets both container keys
  // erased.
  const bool nesting = str("user.kyv.nesting") == "true";
  c["restricted.containers.nesting"] = nesting ? std::optional<std::string>("allow") : std::nullopt;
  c["restricted.containers.interception"] = nesting ? std::optional<std::string>("allow") : std::nullopt;
  return c;
}

// Needs the project to exist, since it reads and writes the profile inside it. Reads the profile,
// edits it and puts it back whole, so settings and devices it does not know are carried along.
void put_profile(const client::Client& client, const OrgId& org, const OrgOptions& o, bool created) {
  const client::Client oc = org::client(client, org);
  Json profile = oc.get("/1.0/profiles/default");
  Json config = profile.value("config", Json::object());
  Json devices = profile.value("devices", Json::object());
  if (!config.is_object()) config = Json::object();
  if (!devices.is_object()) devices = Json::object();
  // Only a new project, or a profile without a root disk, gets the two devices written; otherwise
  // the pool and network already there stay.
  const bool fresh = created || !devices.contains("root");
  if (fresh) {
    devices["root"] = {{"type", "disk"}, {"path", "/"}, {"pool", storage_pool(client)}};
    devices["eth0"] = {{"type", "nic"}, {"network", bridge_name(org)}, {"name", "eth0"}};
  }
  if (o.default_cpus) {
    config["limits.cpu"] = std::to_string(*o.default_cpus);
  } else if (!config.contains("limits.cpu")) {
    // The project can carry a CPU limit only if the profile names one, so a missing value is
    // filled in. A value already set is kept unless the option replaces it.
    config["limits.cpu"] = "1";
  }
  if (auto m = size_change("default memory", o.default_memory)) {
    if (*m) config["limits.memory"] = **m; else config.erase("limits.memory");
  } else if (!config.contains("limits.memory")) {
    config["limits.memory"] = "512MiB";
  }
  if (auto d = size_change("default disk", o.default_disk)) {
    // With no option and no stored size the root disk stays unsized here; sized_root in disk.cc
    // adds one to creation bodies in projects with a disk quota.
    if (*d) devices["root"]["size"] = **d; else devices["root"].erase("size");
  }
  Json body{{"config", config}, {"devices", devices}, {"description", fmt::format("kyv org {}", org.str())}};
  oc.mutate("PUT", "/1.0/profiles/default", &body, "update the default profile of " + org.project(), oc.op_timeout);
}

}  // namespace

std::vector<std::string> public_ipv4() {
  std::vector<std::string> out;
  complement({0, 0}, out);
  return out;
}

Json acl_rules(const std::vector<Egress>& exceptions, const std::optional<std::string>& subnet) {
  Json rules = Json::array();
  // incusd applies reject before allow, so the denied ranges are what the
  // allowed ones leave out and the bridge's default action rejects.
  rules.push_back({{"action", "allow"},
                   {"destination", fmt::format("{}", fmt::join(public_ipv4(), ","))},
                   {"description", "the public internet"},
                   {"state", "enabled"}});
  // The subnet of the bridge can lie in a private range that the public list leaves out, so it
  // needs a rule of its own.
  if (subnet) {
    rules.push_back({{"action", "allow"}, {"destination", *subnet}, {"description", "the org's own subnet"},
                     {"state", "enabled"}});
  }
  for (const auto& e : exceptions) {
    std::vector<std::string> protocols;
    if (e.protocol) {
      protocols.push_back(*e.protocol);
    } else if (e.ports) {
      protocols = {"tcp", "udp"};  // incusd takes ports only with a protocol
    } else {
      protocols.emplace_back();
    }
    for (const auto& p : protocols) {
      Json rule{{"action", "allow"}, {"destination", e.cidr}, {"description", "egress " + e.text()},
                {"state", "enabled"}};
      if (!p.empty()) rule["protocol"] = p;
      if (e.ports) rule["destination_port"] = *e.ports;
      rules.push_back(rule);
    }
  }
  return rules;
}

OrgInfo ensure(const client::Client& client, const OrgId& org, const OrgOptions& options, const Progress& progress) {
  check_options(options);
  const client::Client g = global(client);
  const std::string path = "/1.0/projects/" + client::encode_query(org.project());
  auto existing = g.get_opt(path);
  Json config = Json::object();
  if (existing) {
    config = existing->value("config", Json::object());
    // Checked before anything is written, so a project that merely has the name is refused with
    // its ACL and bridge untouched.
    if (!config.is_object() || !config.contains("user.kyv.org") || config["user.kyv.org"] != org.str()) {
      throw error::Error::invalid(
          fmt::format("incus project {} exists but is not kyv's org {}", org.project(), org.str()));
    }
  }
  // A given list replaces the stored one, even when it is empty.
  std::vector<Egress> egress = options.egress ? *options.egress : stored_egress(config);

  // ACL first: the bridge names it. Its own-subnet rule follows once the
  // bridge has its address.
  put_acl(client, org, egress, std::nullopt, progress);
  const auto subnet = put_network(client, org, progress);
  put_acl(client, org, egress, subnet, progress);

  Changes changes = project_changes(org, options, config);
  if (!existing) {
    progress(fmt::format("{}: creating project {}", org.str(), org.project()));
    // Base images come from the host's shared store; an org's own images
    // live in its registry.
    Json cfg{{"features.images", "false"},
             {"features.profiles", "true"},
             {"features.storage.volumes", "true"},
             {"features.storage.buckets", "true"},
             {"features.networks", "false"}};
    for (const auto& [k, v] : changes) {
      // Limits wait until the profile carries its own. Empty optionals are skipped because a new
      // project has no key to erase. The "user.kyv.org" mark goes in now, as update_project would
      // not find the org without it.
      if (v && !k.starts_with("limits.")) cfg[k] = *v;
    }
    Json body{{"name", org.project()}, {"description", fmt::format("kyv org {}", org.str())}, {"config", cfg}};
    g.mutate("POST", "/1.0/projects", &body, "create project " + org.project(), g.op_timeout);
  }
  // Profile before the limits: a project with a CPU or memory limit wants
  // every instance, and so the default profile, to carry one.
  put_profile(client, org, options, !existing);
  // Writes all the changes: for an existing org this is where they first take effect, for a new
  // one it adds the limits held back at creation.
  update_project(client, org, changes);
  return get(client, org);
}

}  // namespace kyv_core::org::ensure
