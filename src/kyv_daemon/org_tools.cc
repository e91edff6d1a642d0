#include "kyv_daemon/org_tools.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "kyv_apps/apps.h"
#include "kyv_core/error.h"
#include "kyv_core/metrics_history.h"
#include "kyv_core/org/ensure.h"
#include "kyv_core/org/names.h"
#include "kyv_core/org/state.h"
#include "kyv_core/org/udp.h"
#include "kyv_core/record.h"
#include "kyv_core/record/json.h"
#include "kyv_core/text.h"
#include "kyv_daemon/registry.h"
#include "kyv_daemon/secret_hooks.h"
#include "kyv_daemon/secret_tools.h"
#include "kyv_daemon/servers/fan_out.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/auth/error.h"
#include "kyv_server/servers/vm.h"

namespace kyv_daemon::daemon::orgs {

namespace {

using kyv_server::auth::auth_call;

namespace mcp = kyv_server::server::mcp;
namespace rec = kyv_core::record;
namespace fs = std::filesystem;
using kyv_core::error::Error;
using kyv_core::org::OrgInfo;
using kyv_core::org::OrgOptions;
using nlohmann::json;

// Any JSON value, null included, kept as it came for the handler to check.
struct Raw {
  std::optional<json> read(const rec::Node& n, rec::Reader&) const { return rec::json::to_value(n); }
  rec::Node write(const std::optional<json>& v) const { return rec::json::from_value(v ? *v : json()); }
  rec::Json schema(rec::Schema&) const { return rec::Json::object(); }
  bool skip(const std::optional<json>& v) const { return !v; }
};

}  // namespace

constexpr char kOrgLimit[] = "A number of at least 1, or \"none\" (or null) to lift the limit.";
constexpr char kOrgSize[] = "A size such as 16GiB, or \"none\" (or null) to lift the limit.";
constexpr char kOrgDefaultMemory[] = "Memory an instance gets when its spec sets none.";
constexpr char kOrgDefaultCpus[] = "CPUs an instance gets when its spec sets none.";
constexpr char kOrgEgress[] =
    "Private destinations the org's instances may reach despite the default deny: CIDR[:PORT or FROM-TO][/tcp or "
    "/udp], e.g. 10.0.0.5:5432/tcp. The list replaces the org's.";
constexpr char kOrgUdp[] =
    "UDP ports published on a host address, IP:PORT (no wildcard, no loopback). The list replaces the org's.";

const rec::Table<Settings>& Settings::table() {
  static const rec::Table<Settings> t(
      "Settings",
      {rec::field("org", &Settings::org), rec::field("cpus", &Settings::cpus, Raw{}).describe(kOrgLimit),
       rec::field("memory", &Settings::memory, Raw{}).describe(kOrgSize),
       rec::field("disk", &Settings::disk, Raw{}).describe(kOrgSize),
       rec::field("instances", &Settings::instances, Raw{}).describe(kOrgLimit),
       rec::field("default_cpus", &Settings::default_cpus).minimum(1).describe(kOrgDefaultCpus),
       rec::field("default_memory", &Settings::default_memory).describe(kOrgDefaultMemory),
       rec::field("egress", &Settings::egress).describe(kOrgEgress), rec::field("udp", &Settings::udp).describe(kOrgUdp),
       rec::field("domains", &Settings::domains)
           .describe("Host names the org's apps may serve, NAME or *.NAME; the list replaces the org's."),
       rec::field("ingress", &Settings::ingress).describe("caddy or cloudflare-tunnel."),
       rec::field("cloudflare_account", &Settings::cloudflare_account).describe("The tunnel's Cloudflare account id."),
       rec::field("cloudflare_zone", &Settings::cloudflare_zone)
           .describe("The Cloudflare zone id of the org's hostnames."),
       rec::field("server", &Settings::server).describe("Where the org runs: local (this host)."),
       rec::field("placement", &Settings::placement, Raw{}).describe("\"local\" (this host)."),
       rec::field("wait", &Settings::wait)
           .describe("For an org placed in a new VM: false answers at once with the provision to follow (default true)."),
       rec::field("bind_roots", &Settings::bind_roots)
           .describe("Host directories (absolute paths) the org's sandboxes may bind-mount from; added to the org's.")});
  return t;
}

const rec::Table<UpdateArgs>& UpdateArgs::table() {
  static const rec::Table<UpdateArgs> t(
      "UpdateArgs",
      {rec::field("org", &UpdateArgs::org), rec::field("cpus", &UpdateArgs::cpus, Raw{}).describe(kOrgLimit),
       rec::field("memory", &UpdateArgs::memory, Raw{}).describe(kOrgSize),
       rec::field("disk", &UpdateArgs::disk, Raw{}).describe(kOrgSize),
       rec::field("instances", &UpdateArgs::instances, Raw{}).describe(kOrgLimit),
       rec::field("default_cpus", &UpdateArgs::default_cpus).minimum(1).describe(kOrgDefaultCpus),
       rec::field("default_memory", &UpdateArgs::default_memory).describe(kOrgDefaultMemory),
       rec::field("egress", &UpdateArgs::egress).describe(kOrgEgress),
       rec::field("udp", &UpdateArgs::udp).describe(kOrgUdp)});
  return t;
}

const rec::Table<DeleteArgs>& DeleteArgs::table() {
  static const rec::Table<DeleteArgs> t("DeleteArgs", {rec::field("org", &DeleteArgs::org),
                                                       rec::field("force", &DeleteArgs::force)
                                                           .describe("Delete its remaining instances, volumes and images too (default false: refused while any remain)."),
                                                       rec::field("delete_vm", &DeleteArgs::delete_vm)
                                                           .describe("For an org in its own VM: delete the VM too once no other org runs there.")});
  return t;
}

namespace {

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const char* const kNeedsFleet =
    "placing an org on another server or in a dedicated VM needs the fleet, which this daemon does not run";

// A size limit: a text, or null / "none" to lift it.
std::optional<std::string> size_limit(const char* what, const json& v) {
  if (v.is_null()) return std::string("none");
  if (v.is_string()) return v.get<std::string>();
  throw Error::invalid(fmt::format("{}: a size such as 16GiB, or \"none\"", what));
}

std::vector<kyv_core::org::Egress> egress_list(const std::vector<std::string>& texts) {
  std::vector<kyv_core::org::Egress> out;
  for (const auto& t : texts) out.push_back(kyv_core::org::Egress::parse(t));
  return out;
}

std::vector<kyv_core::org::udp::SocketAddr> udp_list(const std::vector<std::string>& texts) {
  std::vector<kyv_core::org::udp::SocketAddr> out;
  for (const auto& t : texts) out.push_back(kyv_core::org::udp::check_udp_port(t));
  return out;
}

// Turns the org's service names on (and drops those of orgs gone); what it
// says about this org becomes notes.
void refresh_service_names(const Daemon& d, const OrgId& org, json& notes) {
  try {
    kyv_core::org::names::ensure_all_service_names(d.client, [&](const std::string& m) {
      if (m.starts_with(org.str() + ":")) notes.push_back(m);
    });
  } catch (const Error& e) {
    notes.push_back(fmt::format("service names: {}", e.message()));
  }
}

bool local_or_superadmin(const Caller& caller) {
  return caller.get<Caller::Local>() != nullptr || caller.get<Caller::Superadmin>() != nullptr;
}

json org_list(const Daemon& d) {
  json out = json::array();
  for (const auto& info : kyv_core::org::list(d.client)) {
    json row = info.to_json();
    if (OrgId::valid(info.name)) row["placement"] = servers::placement_view(d.servers.get(), OrgId::parse(info.name));
    out.push_back(std::move(row));
  }
  return {{"orgs", std::move(out)}};
}

json org_get(const Daemon& d, const OrgArgs& in) {
  OrgId org = secret_hooks::org_of(d, in.org);
  return view(d, kyv_core::org::get(d.client, org));
}

json org_create(const Daemon& d, const Settings& s, const Caller& caller) {
  if (!s.local()) {
    // The placement's own refusal (its form, placement and server both
    // given, a VM size out of bounds) says what is wrong; a sound one
    // reaches here only when no fleet router took the call.
    (void)kyv_server::servers::vm::placement(rec::to_json_value(s));
    throw Error::invalid(kNeedsFleet);
  }
  // Bind roots open host directories to the org's sandboxes.
  if (!s.bind_roots.empty() && !local_or_superadmin(caller)) {
    throw Error::forbidden("bind_roots opens host directories: only the local socket or a superadmin sets them");
  }
  OrgId org = OrgId::parse(s.org.value_or("default"));
  OrgOptions options = s.options({});
  json notes = json::array();
  auto info = kyv_core::org::ensure::ensure(d.client, org, options,
                                            [&](const std::string& m) { notes.push_back(m); });
  if (d.auth) auth_call([&] { d.auth->ensure_org(org); });
  refresh_service_names(d, org, notes);
  json out = view(d, kyv_core::org::get(d.client, org));
  (void)info;
  out["notes"] = std::move(notes);
  return out;
}

json org_update(const Daemon& d, const UpdateArgs& in) {
  OrgOptions o;
  bool lift = false;
  if (in.cpus) {
    o.cpus = count_limit("cpus", *in.cpus, lift);
    if (lift) o.lift.push_back("cpus");
  }
  if (in.instances) {
    o.instances = count_limit("instances", *in.instances, lift);
    if (lift) o.lift.push_back("instances");
  }
  if (in.memory) o.memory = size_limit("memory", *in.memory);
  if (in.disk) o.disk = size_limit("disk", *in.disk);
  if (in.default_cpus) {
    if (*in.default_cpus < 1) throw Error::invalid("default_cpus must be at least 1");
    o.default_cpus = in.default_cpus;
  }
  o.default_memory = in.default_memory;
  if (in.egress) o.egress = egress_list(*in.egress);
  if (in.udp) o.udp = udp_list(*in.udp);
  OrgId org = secret_hooks::org_of(d, in.org);
  kyv_core::org::ensure::ensure(d.client, org, o, [](const std::string&) {});
  json notes = json::array();
  std::size_t woken = 0;
  if (auto h = secret_hooks::current(); h.org_limits_changed) {
    woken = h.org_limits_changed(org);
  } else if (d.controller) {
    woken = d.controller->org_limits_changed(org);
  }
  if (woken > 0) notes.push_back(fmt::format("{} service(s) waiting on a limit retry now", woken));
  json out = view(d, kyv_core::org::get(d.client, org));
  out["notes"] = std::move(notes);
  return out;
}

json org_delete(const Daemon& d, const DeleteArgs& in) {
  OrgId org = secret_hooks::org_of(d, in.org);
  if (in.delete_vm) {
    throw Error::invalid(fmt::format("delete_vm: org {} runs on this host, not in a dedicated VM", org.str()));
  }
  std::vector<std::string> stacks;
  for (const auto& def : secret_hooks::deployed(d, org)) stacks.push_back(def->name);
  if (!stacks.empty()) {
    throw Error::invalid(
        fmt::format("org {} has stacks deployed ({}); remove them first", org.str(), fmt::join(stacks, ", ")));
  }
  json notes = json::array();
  kyv_core::org::remove(d.client, org, in.force, [&](const std::string& m) { notes.push_back(m); });
  if (d.auth) auth_call([&] { return d.auth->delete_org(org); });
  if (d.secrets) {
    if (auto n = d.secrets->delete_org(org.str()); n > 0) notes.push_back(fmt::format("deleted {} secret version(s)", n));
  }
  if (!d.state_dir.empty()) {
    kyv_core::metrics_history::History(d.state_dir).forget_org(org);
    // What the services kept for the org (apps, projects, stack records,
    // jobs, backups, workspaces...) goes aside, so an org made later under
    // this name starts with none of it.
    if (auto moved = kyv_core::org::state::set_aside(d.state_dir, org, now_seconds())) {
      notes.push_back(fmt::format("its state was moved to {}", moved->string()));
    }
    if (d.app_service) d.app_service->invalidate_owners(org);
    if (d.workspaces) d.workspaces->forget_org(org);
  }
  refresh_service_names(d, org, notes);
  return {{"org", org.str()}, {"deleted", true}, {"notes", std::move(notes)}};
}

}  // namespace

Settings Settings::read(json value) { return read_args<Settings>(std::move(value)); }

bool Settings::local() const {
  if (server && *server != "local") return false;
  if (!placement || placement->is_null()) return true;
  if (placement->is_string()) return *placement == "local";
  if (placement->is_object()) {
    auto it = placement->find("server");
    return placement->size() == 1 && it != placement->end() && *it == "local";
  }
  return false;
}

std::optional<std::uint32_t> count_limit(const char* what, const json& value, bool& lift) {
  lift = false;
  const std::string bad = fmt::format("{} must be at least 1 (\"none\" lifts the limit)", what);
  if (value.is_null() || value == "none") {
    lift = true;
    return std::nullopt;
  }
  std::optional<std::uint64_t> n;
  if (value.is_number_unsigned()) {
    n = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    if (value.get<std::int64_t>() > 0) n = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else if (value.is_string()) {
    std::string t = value.get<std::string>();
    if (!t.empty() && t.size() <= 10 && t.find_first_not_of("0123456789") == std::string::npos) n = std::stoull(t);
  }
  if (!n || *n < 1) throw Error::invalid(bad);
  if (*n > 0xffffffffULL) throw Error::invalid(fmt::format("{} {}: too large", what, *n));
  return static_cast<std::uint32_t>(*n);
}

OrgOptions Settings::options(OrgOptions o) const {
  bool lift = false;
  if (cpus) {
    o.cpus = count_limit("cpus", *cpus, lift);
    if (lift) o.lift.push_back("cpus");
  }
  if (instances) {
    o.instances = count_limit("instances", *instances, lift);
    if (lift) o.lift.push_back("instances");
  }
  if (memory) o.memory = size_limit("memory", *memory);
  if (disk) o.disk = size_limit("disk", *disk);
  if (default_cpus) {
    if (*default_cpus < 1) throw Error::invalid("default_cpus must be at least 1");
    o.default_cpus = default_cpus;
  }
  if (default_memory) o.default_memory = default_memory;
  if (egress) o.egress = egress_list(*egress);
  if (udp) o.udp = udp_list(*udp);
  if (domains) o.domains = domains;
  if (ingress) o.ingress = ingress;
  if (cloudflare_account) o.tunnel_account = cloudflare_account;
  if (cloudflare_zone) o.tunnel_zone = cloudflare_zone;
  for (const auto& root : bind_roots) {
    if (root.empty() || root.front() != '/') {
      throw Error::invalid(fmt::format("bind root {}: an absolute path", kyv_core::text::quote(root)));
    }
    std::error_code ec;
    fs::path canon = fs::canonical(root, ec);
    if (ec) throw Error::invalid(fmt::format("bind root {}: {}", kyv_core::text::quote(root), ec.message()));
    o.bind_roots.push_back(canon.string());
  }
  return o;
}

json view(const Daemon& d, const OrgInfo& info) {
  json out = info.to_json();
  OrgId org = OrgId::parse(info.name);
  out["domain"] = fmt::format("{}.kyv", info.name);
  out["service_names"] = info.dns_dir.has_value();
  out["placement"] = servers::placement_view(d.servers.get(), org);
  std::size_t members = 0;
  if (d.auth) members = auth_call([&] { return d.auth->list_members(org); }).size();
  out["members"] = members;
  json stacks = json::array();
  for (const auto& def : secret_hooks::deployed(d, org)) stacks.push_back(def->name);
  out["stacks"] = std::move(stacks);
  return out;
}

void register_tools(mcp::Registry& r, const std::shared_ptr<const Daemon>& d) {
  add_tool(r, kOrgList,
           {"List orgs", "Every org of this host with its limits, usage and settings. Platform admins.", Hints::read()},
           [d](OrgArgs, const Caller&) { return org_list(*d); });
  add_tool(r, kOrgGet,
           {"Show an org",
            "One org: limits, allocation, network, egress, domains, ingress, service names (domain <org>.kyv), "
            "placement, member count and deployed stacks.",
            Hints::read()},
           [d](OrgArgs a, const Caller&) { return org_get(*d, a); });
  add_tool(r, kOrgCreate,
           {"Create an org",
            "Create an org on this host (incus project, bridge, ACL, profile), or set limits and settings on an "
            "existing one. Platform admins; bind_roots only from the local socket or a superadmin.",
            Hints::write()},
           [d](Settings a, const Caller& c) { return org_create(*d, a, c); });
  add_tool(r, kOrgUpdate,
           {"Change an org's limits",
            "Change an org's limits, per-instance defaults, egress exceptions or UDP ports; members left out keep "
            "their value, \"none\" lifts a limit. Services waiting on a limit retry at once (notes).",
            Hints::write()},
           [d](UpdateArgs a, const Caller&) { return org_update(*d, a); });
  add_tool(r, kOrgDelete,
           {"Delete an org",
            "Delete an org: its project, network, ACL, service names, members, invitations, tokens, secrets and "
            "metrics history. Refused while stacks are deployed in it; force also deletes its sandboxes.",
            Hints::destructive()},
           [d](DeleteArgs a, const Caller&) { return org_delete(*d, a); });
}

}  // namespace kyv_daemon::daemon::orgs
