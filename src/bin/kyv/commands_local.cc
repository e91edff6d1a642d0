#include <cstdio>

#include <fmt/format.h>

#include "kyv/cli.h"
#include "kyv/commands.h"
#include "kyv/output.h"
#include "kyv/volumes.h"
#include "kyv_core/error.h"
#include "kyv_core/plan/rules.h"
#include "kyv_core/sandbox/host_facts.h"
#include "kyv_core/shorthand.h"
#include "kyv_core/volume.h"
#include "kyv_daemon/stack_args.h"

namespace kyv {

using args::Arg;
using args::Command;
using kyv_core::error::Error;

namespace {

std::optional<std::string> size_value(std::string_view value) {
  auto r = kyv_core::plan::memory_limit(value);
  if (!r) return r.error();
  return std::nullopt;
}

Arg pool_arg() { return Arg::option("pool"); }

Arg machine_name() {
  return Arg::positional("name").default_value("kyv").help("Machine name (also the Lima instance's)");
}

}  // namespace

Command volume_command() {
  Command c("volume", "Manage named volumes");
  c.subcommand_required();
  c.subcommand(Command("create", "Create a named volume (no-op if it exists)")
                   .arg(Arg::positional("name").required())
                   .arg(pool_arg())
                   .arg(Arg::option("config").short_name('c').list()));
  c.subcommand(Command("ls", "List named volumes").hidden_alias("list").arg(pool_arg()).arg(Arg::flag("json")));
  c.subcommand(Command("inspect", "Show a named volume, as JSON")
                   .arg(Arg::positional("name").required())
                   .arg(pool_arg())
                   .arg(Arg::flag("json").help("Accepted so scripts can pass --json everywhere; the output is always JSON")));
  c.subcommand(Command("rm", "Delete a named volume (refused while in use)")
                   .hidden_alias("remove")
                   .arg(Arg::positional("name").required())
                   .arg(pool_arg()));
  c.subcommand(volumes::snapshot_command());
  c.subcommand(Command("show", "A volume's snapshots, schedule, backups and staged restores (kyv serve)")
                   .arg(Arg::positional("name").required())
                   .arg(Arg::flag("json").help("Accepted so scripts can pass --json everywhere; the output is always JSON")));
  c.subcommand(volumes::restore_command());
  c.subcommand(Command("restores", "Staged restores (of NAME, or every volume)")
                   .arg(Arg::positional("name"))
                   .arg(Arg::flag("json")));
  c.subcommand(Command("discard", "Detach and delete a staged restore")
                   .arg(Arg::positional("name").required())
                   .arg(Arg::positional("stamp").required()));
  return c;
}

Command port_command() {
  Command c("port", "Manage proxy devices on a running sandbox");
  c.subcommand_required();
  c.subcommand(Command("add", "Add a proxy device (a correct one is left as is). Prints the listen address")
                   .arg(Arg::positional("name").required())
                   .arg(Arg::positional("spec").required().help(
                       "`[IP:]HOST:GUEST[/udp]` or `listen=..,connect=..[,bind=guest][,search=N]`"))
                   .arg(Arg::option("device").long_name("name").help("Device name"))
                   .arg(Arg::option("search")
                            .value_parser(args::whole<std::uint16_t>()).help("Step past up to N taken host ports")));
  c.subcommand(Command("rm", "Remove proxy devices by name")
                   .arg(Arg::positional("name").required())
                   .arg(Arg::positional("devices").list()));
  c.subcommand(Command("get", "Print one property of a proxy device (default: its listen address)")
                   .arg(Arg::positional("name").required())
                   .arg(Arg::positional("device").required())
                   .arg(Arg::positional("key").default_value("listen").help("Property to print (listen, connect, bind, ...)"))
                   .arg(Arg::flag("json").help("Print every property of the device as a JSON object instead")));
  c.subcommand(Command("ls", "List proxy devices").arg(Arg::positional("name").required()).arg(Arg::flag("json")));
  return c;
}

Command device_command() {
  Command c("device", "Manage devices");
  c.subcommand_required();
  c.subcommand(Command("ls", "List instance-local devices").arg(Arg::positional("name").required()).arg(Arg::flag("json")));
  c.subcommand(Command("rm", "Remove instance-local devices by name")
                   .arg(Arg::positional("name").required())
                   .arg(Arg::positional("devices").list()));
  return c;
}

Command machine_command() {
  Command c("machine", "macOS: the Lima VM that runs incus and kyv serve for kyv");
  c.subcommand_required();
  c.subcommand(Command("init",
                       "Create and start the machine: Ubuntu 24.04 with incus, $HOME shared at the same path, its "
                       "sockets forwarded under ~/.kyv/machine/NAME, and kyv serve running inside")
                   .arg(machine_name())
                   .arg(Arg::option("cpus").default_value("4").value_parser(args::whole<std::uint32_t>()))
                   .arg(Arg::option("memory").default_value("4GiB").value_parser(size_value))
                   .arg(Arg::option("disk").default_value("10GiB").value_parser(size_value).help(
                       "The VM disk's maximum size (it grows as used)"))
                   .arg(Arg::option("kyv_binary").long_name("kyv-binary").help(
                       "A Linux (musl) kyv binary for the guest, instead of downloading this version's release"))
                   .arg(Arg::option("timeout").default_value("20m").value_parser(dur).help(
                       "Deadline for the first boot (image download, incus install)")));
  c.subcommand(Command("start", "Start a stopped machine and wait until incus and kyv serve answer").arg(machine_name()));
  c.subcommand(Command("stop", "Stop the machine (sandboxes and stacks in it stop too)").arg(machine_name()));
  c.subcommand(Command("rm", "Delete the machine, everything in it, and a LaunchAgent that starts it").arg(machine_name()));
  c.subcommand(Command("status", "The machine's state, resources and sockets").arg(machine_name()).arg(Arg::flag("json")));
  c.subcommand(Command("ssh", "A shell in the machine, or a command: `kyv machine ssh [NAME] -- CMD...`")
                   .arg(machine_name())
                   .arg(Arg::positional("command").last()));
  return c;
}

// ---- kyv volume ----

namespace instances {
// Four subcommands work on the local incusd, the rest on the daemon.
int volume(const Ctx& ctx, const std::string& sub, const args::Matches& m) {
  if (volumes::is_daemon_command(sub)) return volumes::run(ctx.org, volumes::read(sub, m));
  return volume_local(ctx, sub, m);
}
}  // namespace instances

int volume_local(const Ctx& ctx, const std::string& sub, const args::Matches& m) {
  auto client = ctx.client();
  auto pick = [&](const std::optional<std::string>& wanted) {
    return kyv_core::sandbox::host_facts(client).pick_pool(wanted);
  };
  std::optional<std::string> wanted = m.get("pool");
  if (sub == "create") {
    std::string pool = pick(wanted);
    std::map<std::string, std::string> config;
    for (const auto& text : m.list("config")) {
      auto [k, v] = kyv_core::shorthand::key_value(text);
      config[k] = v;
    }
    std::string name = *m.get("name");
    bool created = kyv_core::volume::ensure(client, pool, name, config);
    if (!ctx.quiet) {
      std::string line = fmt::format("{} (pool {}): {}\n", name, pool, created ? "created" : "already exists");
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return 0;
  }
  if (sub == "ls") {
    std::vector<std::string> pools;
    if (wanted) {
      pools.push_back(*wanted);
    } else {
      pools = kyv_core::sandbox::host_facts(client).pools;
    }
    std::vector<kyv_core::volume::VolumeInfo> all;
    for (const auto& p : pools) {
      auto vs = kyv_core::volume::list(client, p);
      all.insert(all.end(), vs.begin(), vs.end());
    }
    if (m.flag("json")) {
      nlohmann::ordered_json j = nlohmann::ordered_json::array();
      for (const auto& v : all) j.push_back(v);
      print_json(j);
      return 0;
    }
    std::vector<std::vector<std::string>> rows{{"NAME", "POOL", "USED BY"}};
    for (const auto& v : all) rows.push_back({v.name, v.pool, std::to_string(v.used_by.size())});
    table(rows);
    return 0;
  }
  if (sub == "inspect") {
    std::string pool = pick(wanted);
    std::string name = *m.get("name");
    auto v = kyv_core::volume::get(client, pool, name);
    if (!v) throw Error::not_found(fmt::format("volume {} in pool {}", name, pool));
    nlohmann::ordered_json j = *v;
    print_json(j);
    return 0;
  }
  // rm: the grammar gives no other subcommand here.
  std::string pool = pick(wanted);
  kyv_core::volume::remove(client, pool, *m.get("name"));
  return 0;
}

// ---- kyv machine ----

int machine::machine(const Ctx&, const std::string&, const args::Matches&) {
  throw Error::invalid(
      "kyv machine is for macOS, where incus cannot run natively; on Linux, install incus on the host "
      "(https://linuxcontainers.org/incus/docs/main/installing/)");
}

// ---- kyv ingress ----

namespace {

const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const nlohmann::json& obj, const char* key) {
  const auto* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool true_of(const nlohmann::json& obj, const char* key) {
  const auto* v = member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

const nlohmann::json& list_of(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json empty = nlohmann::json::array();
  const auto* v = member(obj, key);
  return v && v->is_array() ? *v : empty;
}

const nlohmann::json& object_of(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json empty = nlohmann::json::object();
  const auto* v = member(obj, key);
  return v && v->is_object() ? *v : empty;
}

}  // namespace

serve::IngressText serve::ingress_text(const nlohmann::json& a) {
  IngressText t;
  if (!true_of(a, "enabled")) {
    t.out = text_of(a, "message").value_or("ingress off") + "\n";
    return t;
  }
  const auto& caddy = object_of(a, "caddy");
  std::string suffix;
  if (auto e = text_of(a, "error")) {
    suffix = ": " + *e;
  } else if (auto le = text_of(caddy, "last_error")) {
    suffix = ": " + *le;
  }
  t.out += fmt::format("edge: caddy {} {} (http {}, https {}, ca {}){}\n", text_of(caddy, "version").value_or("?"),
                       true_of(caddy, "running") ? "running" : "down", text_of(a, "http").value_or("-"),
                       text_of(a, "https").value_or("-"), text_of(a, "ca").value_or("-"), suffix);
  std::vector<std::vector<std::string>> rows{{"URL", "STACK", "SERVICE", "STATE", "CERT", "UPSTREAMS"}};
  for (const auto& r : list_of(a, "routes")) {
    const auto& d = object_of(r, "domain");
    rows.push_back({text_of(d, "url").value_or(""),
                    text_of(r, "org").value_or("") + "/" + text_of(r, "stack").value_or(""),
                    text_of(r, "service").value_or(""), text_of(d, "state").value_or(""),
                    text_of(d, "cert").value_or(""), std::to_string(list_of(d, "upstreams").size())});
  }
  t.out += table_text(rows);
  for (const auto& c : list_of(a, "conflicts")) {
    t.err += fmt::format("conflict: {}/{} {}: {}\n", text_of(c, "stack").value_or(""),
                         text_of(c, "service").value_or(""), text_of(c, "host").value_or(""),
                         text_of(c, "reason").value_or(""));
  }
  for (const auto& r : list_of(a, "refused")) {
    t.err += fmt::format("refused: {}/{}: {}\n", text_of(r, "stack").value_or(""), text_of(r, "service").value_or(""),
                         text_of(r, "reason").value_or(""));
  }
  for (const auto& tun : list_of(a, "tunnels")) {
    auto err = text_of(tun, "error");
    t.err += fmt::format("tunnel {}: origin {}, cloudflared {}, {}{}\n", text_of(tun, "org").value_or(""),
                         text_of(tun, "origin").value_or("-"), true_of(tun, "stack") ? "deployed" : "not deployed",
                         true_of(tun, "api_managed") ? "rules and DNS managed by kyv"
                                                     : "rules and DNS set in the Cloudflare dashboard",
                         err ? ": " + *err : "");
  }
  return t;
}

int serve::ingress_status(bool json) {
  nlohmann::json answer = call(kyv_daemon::daemon::tools::kIngressStatus, {}, std::chrono::seconds(60));
  if (json) {
    print_json(answer);
    return 0;
  }
  IngressText t = ingress_text(answer);
  std::fwrite(t.out.data(), 1, t.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(t.err.data(), 1, t.err.size(), stderr);
  return 0;
}

std::vector<std::string> labels_brief(const std::map<std::string, std::string>& labels) {
  std::vector<std::string> out;
  for (const auto& [k, v] : labels) {
    if (k.starts_with("kyv.")) continue;
    out.push_back(fmt::format("{}={}", k, v));
  }
  return out;
}

}  // namespace kyv
