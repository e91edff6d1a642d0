/*
 * Reads, edits and removes orgs whose state lives in incusd alone: a project counts as an org when
 * its name is "kyv-" plus a valid org name and its "user.kyv.org" config key holds that same name.
 * Reads and edits of one org go through project_record, which throws for anything else, while
 * listings apply the same test to every project. OrgInfo is gathered from the project, bridge,
 * instances, default profile and usage figures. The helpers for egress entries, lists and disk
 * rules define the text forms stored in the config, so what writes a key and what reads it must
 * agree.
 */
#include "kyv_core/org/info.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/discovery.h"
#include "kyv_core/error.h"
#include "kyv_core/org/client.h"
#include "kyv_core/text.h"

namespace kyv_core::org {

namespace {

using Json = nlohmann::json;

// Keeps empty pieces: "a," gives "a" and "", and an empty text gives one empty piece. The pieces
// are views into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // With <= rather than <, a separator at the very end still yields its empty last piece; then
  // start passes the size and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    // After trailing spaces j equals i, and no empty word is added.
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

const char* const kEgressForm = "want CIDR[:PORTS[/tcp|udp]], e.g. 203.0.113.0/24:443/tcp";

[[noreturn]] void bad_egress(std::string_view text, std::string_view fault) {
  throw error::Error::invalid(fmt::format("egress {}: {}; {}", text::quote(text), fault, kEgressForm));
}

// Five digits at most, so the number cannot overflow before its range is checked. The whole string
// must be digits: "80x" and "65536" fail, "080" passes as 80.
bool parse_port(std::string_view s, std::uint32_t& out) {
  if (s.empty() || s.size() > 5) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 1 && out <= 65535;
}

std::string str_of(const Json& config, const char* key) {
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An empty string counts as unset, as a missing key does.
std::optional<std::string> opt_of(const Json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

client::Client global(const client::Client& c) { return c.in_project("default"); }

std::string project_path(const OrgId& org) { return "/1.0/projects/" + client::encode_query(org.project()); }

// A marked project of that org, else nothing.
std::optional<Json> marked_project(const client::Client& client, const OrgId& org) {
  auto record = global(client).get_opt(project_path(org));
  if (!record || !record->is_object()) return std::nullopt;
  const Json config = record->value("config", Json::object());
  // The mark has to equal the org's name, so a project made by hand as "kyv-ORG" is not taken for
  // the org.
  if (!config.is_object() || str_of(config, "user.kyv.org") != org.str()) return std::nullopt;
  return record;
}

// The option can hold several dnsmasq lines; the first "hostsdir=" line wins, and 9 is the length
// of that prefix.
std::optional<std::string> hostsdir_of(const std::string& raw) {
  for (const auto& line : split(raw, '\n')) {
    std::string_view l = text::trim(line);
    if (l.starts_with("hostsdir=")) return std::string(l.substr(9));
  }
  return std::nullopt;
}

// Gives figures only for a resource with an integer limit and usage; a negative limit counts as no
// limit. A limit of 8 with 3 in use leaves 5, and the rest goes below zero when usage exceeds the
// limit.
std::optional<limits::Budget> budget(const Json& resources, const char* key) {
  auto it = resources.find(key);
  if (it == resources.end() || !it->is_object()) return std::nullopt;
  const Json& r = *it;
  if (!r.contains("limit") || !r["limit"].is_number_integer() || !r.contains("usage") ||
      !r["usage"].is_number_integer()) {
    return std::nullopt;
  }
  const auto limit = r["limit"].get<std::int64_t>();
  if (limit < 0) return std::nullopt;
  const auto used = r["usage"].get<std::int64_t>();
  return limits::Budget{limit, used, limit - used};
}

// Takes the project record from the caller, so a listing need not fetch it again, and asks incusd
// for the rest. A missing bridge or profile leaves its fields empty, but a failed instance request
// throws.
OrgInfo info_from(const client::Client& client, const OrgId& org, const Json& record) {
  const Json config = record.value("config", Json::object());
  OrgInfo info;
  info.name = org.str();
  info.project = org.project();
  info.cpus = opt_of(config, "limits.cpu");
  info.memory = opt_of(config, "limits.memory");
  info.disk = opt_of(config, "limits.disk");
  info.instances_limit = opt_of(config, "limits.instances");
  info.bind_roots = split_list(str_of(config, "user.kyv.bind_roots"));
  info.egress = split_list(str_of(config, "user.kyv.egress"));
  info.domains = split_list(str_of(config, "user.kyv.domains"));
  // With no provider stored the org counts as using caddy.
  info.ingress = opt_of(config, "user.kyv.ingress").value_or("caddy");
  for (const auto& a : split_whitespace(str_of(config, "user.kyv.udp"))) info.udp.emplace_back(a);
  info.cloudflare_account = opt_of(config, "user.kyv.ingress.cloudflare.account");
  info.cloudflare_zone = opt_of(config, "user.kyv.ingress.cloudflare.zone");
  info.allow_nesting = str_of(config, "user.kyv.nesting") == "true";

  const std::string bridge = bridge_name(org);
  if (auto net = global(client).get_opt("/1.0/networks/" + client::encode_query(bridge))) {
    const Json nc = net->value("config", Json::object());
    info.network = bridge;
    info.subnet = opt_of(nc, "ipv4.address");
    info.dns_dir = hostsdir_of(str_of(nc, "raw.dnsmasq"));
  }
  const client::Client oc = org::client(client, org);
  const Json instances = oc.get("/1.0/instances");
  if (instances.is_array()) info.instances = instances.size();
  if (auto profile = oc.get_opt("/1.0/profiles/default")) {
    const Json pc = profile->value("config", Json::object());
    info.default_cpus = opt_of(pc, "limits.cpu");
    info.default_memory = opt_of(pc, "limits.memory");
    const Json devices = profile->value("devices", Json::object());
    if (devices.contains("root") && devices["root"].is_object()) info.default_disk = opt_of(devices["root"], "size");
  }
  try {
    const Json state = global(client).get(project_path(org) + "/state");
    const Json resources = state.value("resources", Json::object());
    if (resources.is_object()) {
      for (const char* key : {"cpu", "memory", "disk"}) {
        // A resource without a limit gets no entry at all, so readers of the map must expect
        // missing keys.
        if (auto b = budget(resources, key)) info.allocation[key] = *b;
      }
    }
  } catch (const error::Error&) {
    // The figures are a view; an org without them is still shown.
  }
  return info;
}

// An object that is already gone counts as deleted, so a removal carries on past it; other errors
// still stop it.
void delete_quietly(const client::Client& c, const std::string& path, const std::string& step) {
  try {
    c.mutate("DELETE", path, nullptr, step, c.op_timeout);
  } catch (const error::Error& e) {
    if (!e.is_not_found()) throw;
  }
}

// Accepts both shapes of an incusd list: objects with a name when asked with recursion, else URLs.
// "/1.0/profiles/web?project=kyv-acme" loses its query first and then gives "web".
std::vector<std::string> names_of(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (v.is_object()) {
      out.push_back(v.value("name", ""));
    } else if (v.is_string()) {
      std::string s = v.get<std::string>();
      s = s.substr(0, s.find('?'));
      // Names of these objects need no escaping in kyv's own orgs.
      out.push_back(s.substr(s.rfind('/') + 1));
    }
  }
  return out;
}

}  // namespace

Egress Egress::parse(std::string_view text) {
  Egress e;
  std::string_view rest = text;
  std::string_view addr = rest;
  std::optional<std::string_view> ports;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    addr = rest.substr(0, colon);
    ports = rest.substr(colon + 1);
  }
  std::string_view ip = addr;
  unsigned prefix = 32;
  if (auto slash = addr.find('/'); slash != std::string_view::npos) {
    ip = addr.substr(0, slash);
    std::string_view p = addr.substr(slash + 1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || prefix > 32) {
      bad_egress(text, "not an IPv4 address or CIDR");
    }
  }
  in_addr a{};
  // inet_pton wants a terminated string, which a view does not promise, hence the copy. It takes
  // four-part dotted addresses only, so "10.1" is refused.
  if (ip.empty() || ::inet_pton(AF_INET, std::string(ip).c_str(), &a) != 1) {
    bad_egress(text, "not an IPv4 address or CIDR");
  }
  // The network address, so that equal ranges read the same.
  std::uint32_t v = ntohl(a.s_addr);
  if (prefix < 32) v &= prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
  e.cidr = fmt::format("{}.{}.{}.{}/{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255, prefix);
  // A colon with nothing after it still counts as ports given and ends as a bad port.
  if (ports) {
    std::string_view p = *ports;
    if (auto slash = p.find('/'); slash != std::string_view::npos) {
      std::string_view proto = p.substr(slash + 1);
      if (proto != "tcp" && proto != "udp") bad_egress(text, "the protocol must be tcp or udp");
      e.protocol = std::string(proto);
      p = p.substr(0, slash);
    }
    if (auto dash = p.find('-'); dash != std::string_view::npos) {
      std::uint32_t from = 0, to = 0;
      // Both ends are checked before they are compared. "80-80" is allowed, "90-80" is not.
      if (!parse_port(p.substr(0, dash), from) || !parse_port(p.substr(dash + 1), to) || from > to) {
        bad_egress(text, "bad port range");
      }
      // Written from the numbers, not copied from the input, so leading zeros vanish.
      e.ports = fmt::format("{}-{}", from, to);
    } else {
      std::uint32_t port = 0;
      if (!parse_port(p, port)) bad_egress(text, "bad port");
      e.ports = std::to_string(port);
    }
  }
  return e;
}

// The inverse of parse: what it prints parses back to an equal entry, which stored_egress in
// ensure.cc relies on.
std::string Egress::text() const {
  std::string out = cidr;
  if (ports) out += ":" + *ports;
  if (protocol) out += "/" + *protocol;
  return out;
}

// Unset values appear as null, so the top-level keys are the same for every org; only the
// allocation object varies.
Json OrgInfo::to_json() const {
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json alloc = Json::object();
  for (const auto& [key, b] : allocation) alloc[key] = {{"limit", b.limit}, {"allocated", b.allocated}, {"free", b.free}};
  return Json{{"name", name},
              {"project", project},
              {"network", opt(network)},
              {"subnet", opt(subnet)},
              {"cpus", opt(cpus)},
              {"memory", opt(memory)},
              {"disk", opt(disk)},
              {"instances_limit", opt(instances_limit)},
              {"default_cpus", opt(default_cpus)},
              {"default_memory", opt(default_memory)},
              {"default_disk", opt(default_disk)},
              {"allocation", alloc},
              {"bind_roots", bind_roots},
              {"egress", egress},
              {"domains", domains},
              {"ingress", ingress},
              {"udp", udp},
              {"cloudflare_account", opt(cloudflare_account)},
              {"cloudflare_zone", opt(cloudflare_zone)},
              {"dns_dir", opt(dns_dir)},
              {"instances", instances},
              {"allow_nesting", allow_nesting}};
}

// Linux interface names hold at most 15 characters, so "kyvbr-" leaves room for nine. "marketing"
// just fits; "engineering" becomes "kyvbr" plus ten hex digits of its SHA-256, again 15. The
// hashed form has no dash and so cannot equal a plain one. The name is worked out anew at each
// use, so changing this rule would lose track of existing bridges.
std::string bridge_name(const OrgId& org) {
  std::string plain = "kyvbr-" + org.str();
  if (plain.size() <= 15) return plain;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(org.str().data(), org.str().size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  // Five bytes at two hex digits each fill the ten characters left after "kyvbr".
  for (unsigned int i = 0; i < 5; ++i) hex += fmt::format("{:02x}", digest[i]);
  return "kyvbr" + hex;
}

// An unmarked project gives the same not-found error as a missing one.
Json project_record(const client::Client& client, const OrgId& org) {
  auto record = marked_project(client, org);
  if (!record) throw error::Error::not_found(fmt::format("org {}", org.str()));
  return *record;
}

void check_exists(const client::Client& client, const OrgId& org) { (void)project_record(client, org); }

// Reads the project, applies the edits and puts the whole config back, because the PUT replaces
// it. Keys not named in changes therefore survive, and erasing a key that is not there does
// nothing.
void update_project(const client::Client& client, const OrgId& org,
                    const std::map<std::string, std::optional<std::string>>& changes) {
  Json record = project_record(client, org);
  Json config = record.value("config", Json::object());
  for (const auto& [key, value] : changes) {
    if (value) {
      config[key] = *value;
    } else {
      config.erase(key);
    }
  }
  // The description is sent along for the same reason: the PUT would otherwise drop it.
  Json body{{"config", config}, {"description", record.value("description", "")}};
  global(client).mutate("PUT", project_path(org), &body, fmt::format("update org {}", org.str()), client.op_timeout);
}

OrgInfo get(const client::Client& client, const OrgId& org) { return info_from(client, org, project_record(client, org)); }

namespace {

std::vector<std::pair<OrgId, Json>> org_projects(const client::Client& client) {
  // With recursion the full records come in one request, so the marks can be checked without
  // asking for each project.
  const Json projects = global(client).get("/1.0/projects?recursion=1");
  std::vector<std::pair<OrgId, Json>> found;
  if (projects.is_array()) {
    for (const auto& p : projects) {
      if (!p.is_object()) continue;
      const std::string name = p.value("name", "");
      // Validity is tested before parse, which would throw and end the whole listing. This also
      // passes over "kyv-system", as "system" is no valid org name.
      if (!name.starts_with("kyv-") || !OrgId::valid(name.substr(4))) continue;
      const Json config = p.value("config", Json::object());
      if (!config.is_object() || str_of(config, "user.kyv.org") != name.substr(4)) continue;
      found.emplace_back(OrgId::parse(name.substr(4)), p);
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    // The default org sorts first, the others by byte order of their names.
    const bool ad = a.first == OrgId::default_org(), bd = b.first == OrgId::default_org();
    if (ad != bd) return ad;
    return a.first < b.first;
  });
  return found;
}

}  // namespace

std::vector<OrgId> ids(const client::Client& client) {
  std::vector<OrgId> out;
  for (auto& [org, _] : org_projects(client)) out.push_back(org);
  return out;
}

// Each org costs several more requests through info_from; ids needs just the one.
std::vector<OrgInfo> list(const client::Client& client) {
  std::vector<OrgInfo> out;
  for (const auto& [org, record] : org_projects(client)) out.push_back(info_from(client, org, record));
  return out;
}

// Counts first, then deletes from the inside out: instances, volumes, images and profiles, then
// the project that held them, the bridge and the ACL. That is roughly the order of ensure in
// reverse, and users go before what they use.
void remove(const client::Client& client, const OrgId& org, bool force, const Progress& progress) {
  if (org == OrgId::default_org()) throw error::Error::invalid("the default org cannot be removed");
  const client::Client oc = org::client(client, org);
  const client::Client g = global(client);

  // Everything that holds the project is counted before anything goes, so a
  // refusal leaves the org whole.
  const Json instances = oc.get("/1.0/instances?recursion=1");
  std::vector<std::pair<std::string, std::string>> volumes;  // pool, name
  // Pools are shared by all projects, so each one is asked for the custom volumes of this org's
  // project.
  for (const auto& pool : names_of(g.get("/1.0/storage-pools"))) {
    for (const auto& v : names_of(oc.get(fmt::format("/1.0/storage-pools/{}/volumes/custom?recursion=1",
                                                     client::encode_query(pool))))) {
      volumes.emplace_back(pool, v);
    }
  }
  std::vector<std::string> images;
  // Images are the project's own only with features.images; else they are
  // the shared store's.
  if (project_record(client, org).value("config", Json::object()).value("features.images", "") == "true") {
    const Json list = oc.get("/1.0/images?recursion=1");
    if (list.is_array()) {
      for (const auto& i : list) {
        if (i.is_object()) images.push_back(i.value("fingerprint", ""));
      }
    }
  }
  std::vector<std::string> profiles;
  for (const auto& p : names_of(oc.get("/1.0/profiles"))) {
    // Every project has a default profile that cannot be deleted on its own; it goes with the
    // project and must not count as content.
    if (p != "default") profiles.push_back(p);
  }
  const std::size_t n_instances = instances.is_array() ? instances.size() : 0;
  // With force the counts are ignored and everything found is deleted.
  if (!force && (n_instances || !volumes.empty() || !images.empty() || !profiles.empty())) {
    std::vector<std::string> held;
    if (n_instances) held.push_back(fmt::format("{} instance(s)", n_instances));
    if (!volumes.empty()) held.push_back(fmt::format("{} volume(s)", volumes.size()));
    if (!images.empty()) held.push_back(fmt::format("{} image(s)", images.size()));
    if (!profiles.empty()) held.push_back(fmt::format("{} profile(s)", profiles.size()));
    throw error::Error::invalid(
        fmt::format("org {} has {}; remove them, or pass force", org.str(), fmt::join(held, ", ")));
  }

  if (instances.is_array()) {
    for (const auto& inst : instances) {
      if (!inst.is_object()) continue;
      const std::string name = inst.value("name", "");
      const std::string path = "/1.0/instances/" + client::encode_query(name);
      // incusd refuses to delete a running instance, so anything not stopped is stopped by force
      // first.
      if (inst.value("status", "") != "Stopped") {
        Json stop{{"action", "stop"}, {"force", true}};
        oc.mutate("PUT", path + "/state", &stop, fmt::format("stop {}", name), oc.op_timeout);
      }
      progress(fmt::format("{}: deleting {}", org.str(), name));
      delete_quietly(oc, path, fmt::format("delete {}", name));
    }
  }
  // Only now are the volumes free, since one attached to an instance counts as in use. The same
  // goes for the profiles below.
  for (const auto& [pool, name] : volumes) {
    delete_quietly(oc,
                   fmt::format("/1.0/storage-pools/{}/volumes/custom/{}", client::encode_query(pool),
                               client::encode_query(name)),
                   fmt::format("delete volume {}", name));
  }
  for (const auto& fp : images) delete_quietly(oc, "/1.0/images/" + fp, "delete image " + fp);
  for (const auto& p : profiles) {
    delete_quietly(oc, "/1.0/profiles/" + client::encode_query(p), "delete profile " + p);
  }
  progress(fmt::format("{}: deleting project {}", org.str(), org.project()));
  // incusd deletes only an empty project, so this has to follow all the deletions above.
  delete_quietly(g, project_path(org), "delete project " + org.project());
  const std::string bridge = bridge_name(org);
  progress(fmt::format("{}: deleting network {}", org.str(), bridge));
  delete_quietly(g, "/1.0/networks/" + client::encode_query(bridge), "delete network " + bridge);
  // By now the bridge is gone, whose dnsmasq setting may have named the org's hosts directory.
  discovery::remove_org(org);
  // Last, because the bridge names this ACL in "security.acls" and incusd keeps an ACL that is in
  // use.
  delete_quietly(g, "/1.0/network-acls/" + client::encode_query(org.project()), "delete network ACL " + org.project());
}

// Trims the items and drops empty ones: " a, ,b" gives "a" and "b", and an empty text gives no
// items.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& part : split(text, ',')) {
    std::string_view t = text::trim(part);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Commas are not escaped, so an item that contains one comes back from split_list as two.
std::string join_list(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ",")); }

// Returns all four disk keys each time, so applying the result replaces the earlier rules. Callers
// must pass both lists complete, or entries left out lose access.
std::map<std::string, std::optional<std::string>> disk_rules(const std::vector<std::string>& bind_roots,
                                                             const std::vector<std::string>& homes) {
  std::vector<std::string> paths = bind_roots;
  for (const auto& h : homes) {
    // A home equal to a bind root is listed once: "/srv" with homes "/srv" and "/home/a" allows
    // "/srv,/home/a", while the two stored lists stay as given.
    if (std::find(paths.begin(), paths.end(), h) == paths.end()) paths.push_back(h);
  }
  std::map<std::string, std::optional<std::string>> out;
  out["user.kyv.bind_roots"] = bind_roots.empty() ? std::nullopt : std::optional(join_list(bind_roots));
  out["user.kyv.homes"] = homes.empty() ? std::nullopt : std::optional(join_list(homes));
  // An empty paths list would allow every host path, so without paths
  // only pool-backed disks pass.
  if (paths.empty()) {
    out["restricted.devices.disk"] = "managed";
    out["restricted.devices.disk.paths"] = std::nullopt;
  } else {
    out["restricted.devices.disk"] = "allow";
    out["restricted.devices.disk.paths"] = join_list(paths);
  }
  return out;
}

}  // namespace kyv_core::org
