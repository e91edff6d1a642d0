#include "kyv/commands_org.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "kyv/cli.h"
#include "kyv/commands_accounts.h"
#include "kyv/output.h"
#include "kyv/servers.h"
#include "kyv_core/error.h"
#include "kyv_core/metrics_history.h"
#include "kyv_core/org/ensure.h"
#include "kyv_core/org/limits.h"
#include "kyv_core/org/state.h"
#include "kyv_core/org/udp.h"
#include "kyv_core/secrets.h"
#include "kyv_core/secrets/keys.h"
#include "kyv_core/serve_client.h"
#include "kyv_core/stack/store.h"
#include "kyv_daemon/org_args.h"
#include "kyv_server/auth/error.h"

namespace kyv::org {

using args::Arg;
using args::Command;
using kyv_core::error::Error;
using kyv_core::org::OrgId;
using kyv_core::org::OrgInfo;
using nlohmann::json;
namespace fs = std::filesystem;
namespace orgs = kyv_daemon::daemon::orgs;

namespace {

constexpr auto kLong = std::chrono::seconds(300);
constexpr auto kShort = std::chrono::seconds(60);

std::optional<std::uint32_t> num(const args::Matches& m, const char* id) {
  return args::number<std::uint32_t>(m.get(id));
}

Arg u32_opt(const char* id, const char* long_name, const char* value_name, const char* help) {
  Arg a = Arg::option(id);
  a.long_name(long_name).value_name(value_name).value_parser(args::whole<std::uint32_t>()).help(help);
  return a;
}
Arg text_opt(const char* id, const char* long_name, const char* value_name, const char* help) {
  Arg a = Arg::option(id);
  a.long_name(long_name).value_name(value_name).help(help);
  return a;
}
Arg list_opt(const char* id, const char* long_name, const char* value_name, const char* help) {
  Arg a = Arg::option(id);
  a.long_name(long_name).value_name(value_name).list().help(help);
  return a;
}

// An option not given leaves the list; a lone "none" empties it.
std::optional<std::vector<std::string>> list_rule(const std::vector<std::string>& values) {
  if (values.empty()) return std::nullopt;
  if (values.size() == 1 && values[0] == "none") return std::vector<std::string>{};
  return values;
}

std::string text_of(const json& o, const char* k) {
  return o.is_object() && o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
}

bool daemon_answers() { return kyv_core::serve_client::listening(daemon_socket_path()); }

std::unique_ptr<kyv_server::auth::AuthStore> identity_db() {
  try {
    return auth::open_auth(auth::AuthDb{serve_state_dir(), {}});
  } catch (kyv_server::auth::AuthError& e) {
    throw Error::invalid(kyv_server::auth::into_error(std::move(e)).message());
  }
}

template <class F>
void identity(F&& f) {
  auto db = identity_db();
  try {
    f(*db);
  } catch (kyv_server::auth::AuthError& e) {
    throw Error::invalid(kyv_server::auth::into_error(std::move(e)).message());
  }
}

std::vector<std::string> resolved_roots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto& r : roots) {
    std::error_code ec;
    fs::path p = fs::canonical(fs::absolute(r), ec);
    if (ec) throw Error::invalid(fmt::format("{}: {}", r, ec.message()));
    out.push_back(p.string());
  }
  return out;
}

void print_notes(const json& answer, bool prefixed) {
  if (!answer.is_object() || !answer.contains("notes") || !answer["notes"].is_array()) return;
  for (const auto& n : answer["notes"]) {
    std::string t = n.is_string() ? n.get<std::string>() : std::string();
    std::fprintf(stderr, "%s%s\n", prefixed ? "note: " : "", t.c_str());
  }
}

// A value given, as the org tools take a limit (a number or a text).
template <class T>
std::optional<json> given(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return json(*v);
}

// org_create's limits and defaults, each when given.
orgs::Settings limits(const Create& c) {
  return {.org = c.name,
          .cpus = given(c.cpus),
          .memory = given(c.memory),
          .disk = given(c.disk),
          .instances = given(c.instances),
          .default_cpus = c.default_cpus,
          .default_memory = c.default_memory,
          .egress = list_rule(c.allow_egress),
          .udp = list_rule(c.allow_udp)};
}

// An org on another server of the fleet, or in a dedicated VM this host
// makes: the daemon places it, and the VM's provisioning is followed.
int create_elsewhere(const Create& c) {
  if (!c.bind_root.empty() || !c.allow_domain.empty() || c.ingress || c.cloudflare_account || c.cloudflare_zone) {
    throw Error::invalid(
        "--server, --vm: bind roots, domains and the ingress provider of an org on a server are not set from here "
        "yet");
  }
  orgs::Settings a = limits(c);
  if (c.vm) {
    json vm = json::object();
    if (c.vm_cpus) vm["cpus"] = *c.vm_cpus;
    if (c.vm_memory) vm["memory"] = *c.vm_memory;
    if (c.vm_disk) vm["disk"] = *c.vm_disk;
    a.placement = json{{"vm", vm}};
    a.wait = false;
  } else {
    a.placement = json{{"server", *c.server}};
  }
  json r;
  if (c.vm) {
    note(fmt::format("making a dedicated VM for {} (vm-{}; a few minutes the first time)", c.name, c.name));
    call(orgs::kOrgCreate, a, kShort);
    r = servers::follow("vm-" + c.name);
  } else {
    r = call(orgs::kOrgCreate, a, kLong);
  }
  std::string line = fmt::format("{} on server {} (project {}, network {} {})\n", text_of(r, "name"),
                                 text_of(r, "server"), text_of(r, "project"), text_of(r, "network"),
                                 text_of(r, "subnet"));
  line = clean_lines(line);
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

int create(const Ctx& ctx, const Create& c) {
  if (c.vm || (c.server && *c.server != "local")) return create_elsewhere(c);
  auto domains = list_rule(c.allow_domain);
  OrgId org = OrgId::parse(c.name);
  auto egress = list_rule(c.allow_egress);
  auto udp = list_rule(c.allow_udp);
  std::vector<kyv_core::org::Egress> egress_parsed;
  if (egress) {
    for (const auto& e : *egress) egress_parsed.push_back(kyv_core::org::Egress::parse(e));
  }
  std::vector<kyv_core::org::udp::SocketAddr> udp_parsed;
  if (udp) {
    for (const auto& u : *udp) udp_parsed.push_back(kyv_core::org::udp::check_udp_port(u));
  }
  auto roots = resolved_roots(c.bind_root);

  if (daemon_answers()) {
    // Through the daemon, so its org-wide steps (kyv.db, service names) run.
    orgs::Settings a = limits(c);
    a.domains = domains;
    a.ingress = c.ingress;
    a.cloudflare_account = c.cloudflare_account;
    a.cloudflare_zone = c.cloudflare_zone;
    a.placement = "local";
    a.bind_roots = roots;
    json r = call(orgs::kOrgCreate, a, kLong);
    if (!ctx.quiet) print_notes(r, false);
    std::printf("%s (project %s, network %s %s)\n", text_of(r, "name").c_str(), text_of(r, "project").c_str(),
                text_of(r, "network").c_str(), text_of(r, "subnet").c_str());
    return 0;
  }

  kyv_core::org::OrgOptions o;
  o.cpus = c.cpus;
  o.instances = c.instances;
  o.default_cpus = c.default_cpus;
  o.memory = c.memory;
  o.disk = c.disk;
  o.default_memory = c.default_memory;
  if (egress) o.egress = egress_parsed;
  if (udp) o.udp = udp_parsed;
  o.domains = domains;
  o.ingress = c.ingress;
  o.tunnel_account = c.cloudflare_account;
  o.tunnel_zone = c.cloudflare_zone;
  o.bind_roots = roots;
  auto client = ctx.client("default");
  auto report = ctx.report();
  OrgInfo info = kyv_core::org::ensure::ensure(client, org, o, [&](const std::string& m) { report(m); });
  identity([&](kyv_server::auth::AuthStore& db) { db.ensure_org(org); });
  std::printf("%s (project %s, network %s %s)\n", info.name.c_str(), info.project.c_str(),
              info.network.value_or("").c_str(), info.subnet.value_or("").c_str());
  return 0;
}

int update(const Update& u) {
  OrgId::parse(u.name);
  orgs::UpdateArgs a{.org = u.name,
                     .memory = given(u.memory),
                     .disk = given(u.disk),
                     .default_cpus = u.default_cpus,
                     .default_memory = u.default_memory,
                     .egress = list_rule(u.allow_egress),
                     .udp = list_rule(u.allow_udp)};
  if (u.cpus) a.cpus = limit_arg(*u.cpus);
  if (u.instances) a.instances = limit_arg(*u.instances);
  json r = call(orgs::kOrgUpdate, a, kLong);
  if (u.json) {
    print_json(r);
    return 0;
  }
  print_notes(r, false);
  std::string out = fmt::format("org        {}\n", text_of(r, "name"));
  for (const auto& l : limit_lines(r)) out += l + "\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

int show(const Ctx& ctx, const Show& s) {
  OrgId org = OrgId::parse(s.name);
  try {
    OrgInfo info = kyv_core::org::get(ctx.client("default"), org);
    if (s.json) {
      print_json(info.to_json());
    } else {
      std::fputs(show_text(info).c_str(), stdout);
    }
    return 0;
  } catch (const Error& e) {
    if (!e.is_not_found()) throw;
    try {
      print_json(call(orgs::kOrgGet, {.org = s.name}, kShort));
      return 0;
    } catch (const Error&) {
      throw e;
    }
  }
}

int nesting(const Nesting& n) {
  OrgId::parse(n.name);
  kyv_daemon::daemon::workspaces::nesting::NestingArgs a{.org = n.name};
  if (n.state) a.allow_nesting = *n.state == "on";
  json r = call(kyv_daemon::daemon::workspaces::nesting::kOrgNesting, a, kShort);
  bool allowed = r.is_object() && r.contains("allow_nesting") && r["allow_nesting"] == json(true);
  std::printf("org %s: nesting %s\n", text_of(r, "org").c_str(), allowed ? "allowed for its workspace" : "blocked");
  if (r.is_object() && r.contains("workspaces") && r["workspaces"].is_array()) {
    for (const auto& w : r["workspaces"]) {
      if (w.is_object() && w.contains("restart_needed") && w["restart_needed"] == json(true)) {
        std::printf("workspace %s: restart it for Docker to work (kyv workspace restart --yes)\n",
                    text_of(w, "name").c_str());
      }
    }
  }
  return 0;
}

// What the daemon clears when it deletes an org, cleared here: the org's
// secrets and its metrics, and its state set aside, so a later org of that
// name inherits none of them.
void forget_local_state(const OrgId& org) {
  const fs::path root = serve_state_dir();
  if (fs::exists(kyv_core::secrets::Secrets::db_path(root))) {
    try {
      namespace keys = kyv_core::secrets::keys;
      auto config = keys::SecretsConfig::load(keys::SecretsConfig::default_path());
      auto store = kyv_core::secrets::Secrets::open_existing(root, keys::KeySources::from_env(), config.recipients);
      store.delete_org(org.str());
    } catch (const Error& e) {
      std::fprintf(stderr, "note: the secrets of %s stay in %s: %s\n", org.str().c_str(),
                   kyv_core::secrets::Secrets::db_path(root).c_str(), e.message().c_str());
    }
  }
  kyv_core::metrics_history::History(root).forget_org(org);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (auto moved = kyv_core::org::state::set_aside(root, org, now)) {
    std::fprintf(stderr, "note: its state was moved to %s\n", moved->c_str());
  }
}

int remove_through_daemon(const Rm& rm) {
  json r = call(orgs::kOrgDelete, {.org = rm.name, .force = rm.force, .delete_vm = rm.delete_vm}, kLong);
  if (r.is_object() && r.contains("deleted_vm") && r["deleted_vm"].is_string()) {
    std::fprintf(stderr, "deleted its VM %s\n", r["deleted_vm"].get<std::string>().c_str());
  }
  print_notes(r, true);
  return 0;
}

int remove(const Ctx& ctx, const Rm& rm) {
  OrgId org = OrgId::parse(rm.name);
  // The daemon checks for deployed stacks and clears secrets and metrics.
  if (daemon_answers()) return remove_through_daemon(rm);
  auto client = ctx.client("default");
  std::optional<Error> missing;
  try {
    kyv_core::org::get(client, org);
  } catch (const Error& e) {
    if (e.is_not_found()) missing = e;
  }
  if (missing) {
    try {
      return remove_through_daemon(rm);
    } catch (const Error& e) {
      if (e.is_not_found()) throw *missing;
      throw;
    }
  }
  if (rm.delete_vm) {
    throw Error::invalid(fmt::format("--delete-vm: org {} runs on this host, not in a dedicated VM", rm.name));
  }
  // Without the daemon its stack store still says what is deployed.
  std::vector<std::string> stacks;
  std::error_code ec;
  auto store = kyv_core::stack::Store::open(serve_state_dir());
  for (const auto& e : fs::directory_iterator(store.stacks_dir(org), ec)) {
    if (e.path().extension() == ".json") stacks.push_back(e.path().stem().string());
  }
  std::sort(stacks.begin(), stacks.end());
  if (!stacks.empty()) {
    throw Error::invalid(
        fmt::format("org {} has stacks deployed ({}); remove them first", rm.name, fmt::join(stacks, ", ")));
  }
  auto report = ctx.report();
  kyv_core::org::remove(client, org, rm.force, [&](const std::string& m) { report(m); });
  identity([&](kyv_server::auth::AuthStore& db) { db.delete_org(org); });
  forget_local_state(org);
  return 0;
}

}  // namespace

Command org_command() {
  Command c("org", "Orgs: isolated tenants, each an incus project with its own network");
  c.subcommand_required();
  c.subcommand(
      Command("create", "Create an org, or set limits and settings on an existing one (`kyv org update` also lifts them)")
          .arg(Arg::positional("name").value_name("NAME").required())
          .arg(u32_opt("cpus", "cpus", "CPUS", "Total CPUs across the org"))
          .arg(text_opt("memory", "memory", "MEMORY", "Total memory, e.g. 16GiB"))
          .arg(text_opt("disk", "disk", "DISK", "Total disk, e.g. 100GiB"))
          .arg(u32_opt("instances", "instances", "INSTANCES", "Most instances the org may have"))
          .arg(u32_opt("default_cpus", "default-cpus", "DEFAULT_CPUS",
                       "CPUs an instance gets when its spec sets none (default 1)"))
          .arg(text_opt("default_memory", "default-memory", "DEFAULT_MEMORY",
                        "Memory an instance gets when its spec sets none (default 512MiB)"))
          .arg(list_opt("bind_root", "bind-root", "BIND_ROOT", "Host directory the org may bind-mount from (repeatable)"))
          .arg(list_opt("allow_egress", "allow-egress", "DEST",
                        "A private destination the org may reach despite the default deny: CIDR[:PORTS[/tcp|udp]], "
                        "e.g. 10.0.0.5/32:5432/tcp (repeatable). Replaces the org's exceptions; `none` clears them"))
          .arg(list_opt("allow_domain", "allow-domain", "SUFFIX",
                        "A domain suffix the org's services may serve (repeatable): example.com allows it and every "
                        "name under it, *.example.com wildcard hosts too. Replaces the list; `none` clears it (any "
                        "concrete name, no wildcards)"))
          .arg(list_opt("allow_udp", "allow-udp", "IP:PORT",
                        "A UDP port the org's stacks may publish on the host, IP:PORT with a specific host address, "
                        "e.g. 203.0.113.7:3478 (repeatable). Replaces the list; `none` clears it"))
          .arg(text_opt("ingress", "ingress", "PROVIDER",
                        "How the org's domains are reached: `caddy` (the server's public listeners) or "
                        "`cloudflare-tunnel` (the org's own tunnel, token in its secret cloudflare-tunnel-token)"))
          .arg(text_opt("cloudflare_account", "cloudflare-account", "ID",
                        "Cloudflare account id for the tunnel's API calls (default: the tunnel token's)"))
          .arg(text_opt("cloudflare_zone", "cloudflare-zone", "ID",
                        "Cloudflare zone id the org's hostnames are in (default: looked up per hostname)"))
          .arg(text_opt("server", "server", "SERVER",
                        "Run the org on this server (`kyv server ls`) instead of this host, through the local "
                        "daemon. Set once: orgs do not move"))
          .arg(Arg::flag("vm").conflicts_with("server").help("Run the org in a dedicated VM the local daemon makes on this host: its own "
                                    "kernel, registered as server vm-<org>. Takes a few minutes; rerun to retry"))
          .arg(u32_opt("vm_cpus", "vm-cpus", "N", "The dedicated VM's CPUs (default 2)").requires_arg("vm"))
          .arg(text_opt("vm_memory", "vm-memory", "SIZE", "The dedicated VM's memory (default 4GiB, at least 2GiB)")
                   .requires_arg("vm"))
          .arg(text_opt("vm_disk", "vm-disk", "SIZE", "The dedicated VM's disk (default 40GiB, at least 10GiB)")
                   .requires_arg("vm")));
  c.subcommand(
      Command("update",
              "Change an existing org's limits, per-instance defaults, egress exceptions or UDP ports, through the "
              "daemon (the org_update tool). Flags left out keep their value; `none` lifts a limit")
          .arg(Arg::positional("name").value_name("NAME").required())
          .arg(text_opt("cpus", "cpus", "N|none",
                        "Total CPUs across the org (the sum of every instance's limits.cpu, stopped ones included), "
                        "or `none`"))
          .arg(text_opt("memory", "memory", "SIZE|none", "Total memory, e.g. 16GiB, or `none`"))
          .arg(text_opt("disk", "disk", "SIZE|none",
                        "Total disk, e.g. 100GiB, or `none`. While set, each new instance gets a root size of its "
                        "own (`raw_devices.root.size`, else 10GiB); refused while an existing instance has none"))
          .arg(text_opt("instances", "instances", "N|none", "Most instances the org may have, or `none`"))
          .arg(u32_opt("default_cpus", "default-cpus", "DEFAULT_CPUS", "CPUs an instance gets when its spec sets none"))
          .arg(text_opt("default_memory", "default-memory", "DEFAULT_MEMORY",
                        "Memory an instance gets when its spec sets none"))
          .arg(list_opt("allow_egress", "allow-egress", "DEST",
                        "A private destination the org may reach, CIDR[:PORTS[/tcp|udp]] (repeatable). Replaces the "
                        "org's exceptions; `none` clears them"))
          .arg(list_opt("allow_udp", "allow-udp", "IP:PORT",
                        "A UDP port the org's stacks may publish, IP:PORT (repeatable). Replaces the list; `none` "
                        "clears it"))
          .arg(Arg::flag("json")));
  c.subcommand(Command("ls", "List orgs").hidden_alias("list").arg(Arg::flag("json")));
  c.subcommand(Command("show", "One org's settings and usage")
                   .arg(Arg::positional("name").value_name("NAME").required())
                   .arg(Arg::flag("json")));
  c.subcommand(Command("nesting",
                       "Superadmins: whether the org's workspace (and nothing else in it) may run Docker, with "
                       "`security.nesting`. `on` or `off` changes it")
                   .arg(Arg::positional("name").value_name("NAME").required())
                   .arg(Arg::positional("state").value_name("STATE").possible_values({"on", "off"})));
  c.subcommand(Command("rm", "Delete an org (with --force, everything in it)")
                   .hidden_alias("remove")
                   .arg(Arg::positional("name").value_name("NAME").required())
                   .arg(Arg::flag("force"))
                   .arg(Arg::flag("delete_vm").long_name("delete-vm").help(
                       "For an org in a dedicated VM: delete the VM (and its server registration) too")));
  return c;
}

OrgCmd read(const std::string& sub, const args::Matches& m) {
  if (sub == "create") {
    Create c;
    c.name = *m.get("name");
    c.cpus = num(m, "cpus");
    c.memory = m.get("memory");
    c.disk = m.get("disk");
    c.instances = num(m, "instances");
    c.default_cpus = num(m, "default_cpus");
    c.default_memory = m.get("default_memory");
    c.bind_root = m.list("bind_root");
    c.allow_egress = m.list("allow_egress");
    c.allow_domain = m.list("allow_domain");
    c.allow_udp = m.list("allow_udp");
    c.ingress = m.get("ingress");
    c.cloudflare_account = m.get("cloudflare_account");
    c.cloudflare_zone = m.get("cloudflare_zone");
    c.server = m.get("server");
    c.vm = m.flag("vm");
    c.vm_cpus = num(m, "vm_cpus");
    c.vm_memory = m.get("vm_memory");
    c.vm_disk = m.get("vm_disk");
    return c;
  }
  if (sub == "update") {
    Update u;
    u.name = *m.get("name");
    u.cpus = m.get("cpus");
    u.memory = m.get("memory");
    u.disk = m.get("disk");
    u.instances = m.get("instances");
    u.default_cpus = num(m, "default_cpus");
    u.default_memory = m.get("default_memory");
    u.allow_egress = m.list("allow_egress");
    u.allow_udp = m.list("allow_udp");
    u.json = m.flag("json");
    return u;
  }
  if (sub == "ls") return Ls{m.flag("json")};
  if (sub == "show") return Show{*m.get("name"), m.flag("json")};
  if (sub == "nesting") return Nesting{*m.get("name"), m.get("state")};
  if (sub == "rm") return Rm{*m.get("name"), m.flag("force"), m.flag("delete_vm")};
  throw args::usage_error(Cli::command(), args::ErrorKind::MissingSubcommand,
                          "a subcommand is required but one was not provided");
}

json limit_arg(const std::string& text) {
  std::size_t b = text.find_first_not_of(" \t\r\n\f\v");
  std::size_t e = text.find_last_not_of(" \t\r\n\f\v");
  std::string t = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  if (auto n = args::parse_whole(t)) return *n;
  return text;
}

std::vector<std::string> limit_lines(const json& org) {
  const json o = org.is_object() ? org : json::object();
  auto text = [&](const char* k) -> std::optional<std::string> {
    if (o.contains(k) && o[k].is_string()) return o[k].get<std::string>();
    return std::nullopt;
  };
  std::vector<std::string> out;
  std::uint64_t instances = 0;
  if (o.contains("instances") && o["instances"].is_number_integer()) {
    if (o["instances"].is_number_unsigned()) {
      instances = o["instances"].get<std::uint64_t>();
    } else if (o["instances"].get<std::int64_t>() > 0) {
      instances = static_cast<std::uint64_t>(o["instances"].get<std::int64_t>());
    }
  }
  auto limit = text("instances_limit");
  out.push_back(fmt::format("instances  {}{}", instances,
                            limit ? fmt::format(" of {}, stopped ones included", *limit) : std::string()));
  bool budgeted = false;
  struct Res {
    const char* label;
    const char* key;
    const char* field;
    bool bytes;
  };
  for (const Res& r : {Res{"cpus      ", "cpu", "cpus", false}, Res{"memory    ", "memory", "memory", true},
                       Res{"disk      ", "disk", "disk", true}}) {
    std::string value;
    const json* b = nullptr;
    if (o.contains("allocation") && o["allocation"].is_object() && o["allocation"].contains(r.key)) {
      b = &o["allocation"][r.key];
    }
    auto int64 = [&](const char* k) {
      return b && b->is_object() && b->contains(k) && (*b)[k].is_number_integer() &&
             ((*b)[k].is_number_unsigned() ? (*b)[k].get<std::uint64_t>() <= 9223372036854775807ULL : true);
    };
    if (int64("limit") && int64("allocated") && int64("free")) {
      kyv_core::org::limits::Budget budget{(*b)["limit"].get<std::int64_t>(), (*b)["allocated"].get<std::int64_t>(),
                                           (*b)["free"].get<std::int64_t>()};
      value = budget.text(r.bytes);
      budgeted = true;
    } else if (auto t = text(r.field)) {
      value = *t;
    } else {
      value = "unlimited";
    }
    out.push_back(fmt::format("{} {}", r.label, value));
  }
  if (budgeted) out.push_back("           (allocated: the sum of every instance's limit, stopped ones included)");
  std::vector<std::string> parts = {fmt::format("{} CPU", text("default_cpus").value_or("1")),
                                    fmt::format("{} memory", text("default_memory").value_or("512MiB"))};
  if (auto d = text("default_disk")) parts.push_back(fmt::format("{} root disk", *d));
  out.push_back(fmt::format("defaults   {} per instance whose spec sets none", fmt::join(parts, ", ")));
  return out;
}

std::string show_text(const OrgInfo& info) {
  auto joined = [](const std::vector<std::string>& v, const char* empty) {
    return v.empty() ? std::string(empty) : fmt::format("{}", fmt::join(v, ", "));
  };
  std::string out;
  out += fmt::format("org        {}\n", info.name);
  out += fmt::format("project    {}\n", info.project);
  out += fmt::format("network    {} {}\n", info.network.value_or("-"), info.subnet.value_or(""));
  for (const auto& l : limit_lines(info.to_json())) out += l + "\n";
  out += fmt::format("bind roots {}\n", joined(info.bind_roots, "none"));
  out += fmt::format("egress     {}\n",
                     info.egress.empty() ? std::string("internet only")
                                         : fmt::format("internet, {}", fmt::join(info.egress, ", ")));
  out += fmt::format("domains    {}\n", joined(info.domains, "any name, no wildcards"));
  out += fmt::format("udp        {}\n", joined(info.udp, "none"));
  std::string ingress = info.ingress;
  if (info.cloudflare_account) ingress += fmt::format(" (account {})", *info.cloudflare_account);
  if (info.cloudflare_zone) ingress += fmt::format(" (zone {})", *info.cloudflare_zone);
  out += fmt::format("ingress    {}\n", ingress);
  if (info.allow_nesting) out += "nesting    allowed for its workspace (Docker; more of the host kernel is exposed)\n";
  if (info.dns_dir) {
    out += fmt::format("names      <service>.<stack>.{}.kyv (from {})\n", info.name, *info.dns_dir);
  } else {
    out += "names      instances only (service names are off: run `sudo kyv host setup`, then `kyv org create` "
           "again)\n";
  }
  return out;
}

std::string list_text(const std::vector<OrgInfo>& orgs) {
  std::vector<std::vector<std::string>> rows = {{"ORG", "PROJECT", "NETWORK", "INSTANCES", "CPUS", "MEMORY"}};
  for (const auto& o : orgs) {
    rows.push_back({o.name, o.project, o.subnet ? *o.subnet : o.network.value_or("-"),
                    o.instances_limit ? fmt::format("{}/{}", o.instances, *o.instances_limit)
                                      : std::to_string(o.instances),
                    o.cpus.value_or("-"), o.memory.value_or("-")});
  }
  return table_text(rows);
}

int org(const Ctx& ctx, const OrgCmd& cmd) {
  if (const auto* c = std::get_if<Create>(&cmd)) return create(ctx, *c);
  if (const auto* u = std::get_if<Update>(&cmd)) return update(*u);
  if (const auto* l = std::get_if<Ls>(&cmd)) {
    auto orgs = kyv_core::org::list(ctx.client("default"));
    if (l->json) {
      json a = json::array();
      for (const auto& o : orgs) a.push_back(o.to_json());
      print_json(a);
    } else {
      std::fputs(list_text(orgs).c_str(), stdout);
    }
    return 0;
  }
  if (const auto* s = std::get_if<Show>(&cmd)) return show(ctx, *s);
  if (const auto* n = std::get_if<Nesting>(&cmd)) return nesting(*n);
  return remove(ctx, std::get<Rm>(cmd));
}

}  // namespace kyv::org
