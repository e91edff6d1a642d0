#include "kyv/servers.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "kyv/cli.h"
#include "kyv/data.h"
#include "kyv/output.h"
#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv::servers {

using args::Arg;
using args::Command;
using kyv_core::error::Error;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr auto kCall = std::chrono::seconds(60);
// The daemon upgrades one server after another, waiting for each agent.
constexpr auto kUpgrade = std::chrono::seconds(3600);

std::uint16_t u16_of(const args::Matches& m, const char* id, std::uint16_t fallback) {
  return args::number<std::uint16_t>(m.get(id)).value_or(fallback);
}

// A text member, else empty.
std::string text(const json& v, std::string_view key) {
  const json& m = member(v, key);
  return m.is_string() ? m.get<std::string>() : std::string();
}

std::optional<std::string> text_if(const json& v, std::string_view key) {
  const json& m = member(v, key);
  if (!m.is_string()) return std::nullopt;
  return m.get<std::string>();
}

// Compact JSON of a member: its digits for a number, "null" when absent.
std::string json_text(const json& v, std::string_view key) {
  return member(v, key).dump(-1, ' ', false, json::error_handler_t::replace);
}

const json& heartbeat(const json& view) { return member(member(view, "health"), "heartbeat"); }

// The first `n` characters (not bytes) of a UTF-8 text.
std::string first_chars(const std::string& t, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < t.size() && count < n; ++count) {
    const auto c = static_cast<unsigned char>(t[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  return t.substr(0, std::min(i, t.size()));
}

void out_line(const std::string& line) {
  std::string l = clean(line) + "\n";
  std::fwrite(l.data(), 1, l.size(), stdout);
}

std::string sendable(const std::string& path) {
  std::string p = daemon_path(path);
  if (!kyv_core::text::is_utf8(p)) throw Error::invalid("path contains invalid UTF-8 characters");
  return p;
}

args::ParseError usage(args::ErrorKind kind, const std::string& message) {
  return args::usage_error(Cli::command(), kind, message);
}

}  // namespace

Command server_command() {
  // Made once, the first time the grammar is built.
  static const std::string ssh_default = std::to_string(22);
  static const std::string agent_default = std::to_string(7443);
  Command c("server",
            "Servers this control plane places orgs on: add one over SSH, list, show, remove, rotate its certificate "
            "(docs/guides/servers.md)");
  c.subcommand_required();
  c.subcommand(
      Command("add",
              "Make a Linux box a server: over SSH, install incus and kyv, and run `kyv serve --agent` there with a "
              "certificate from this control plane")
          .arg(Arg::positional("name").required())
          .arg(Arg::option("ssh").required().help("user@host (root, or a user with passwordless sudo)"))
          .arg(Arg::option("port").default_value(ssh_default)
                   .value_parser(args::whole<std::uint16_t>()).help("SSH port"))
          .arg(Arg::option("key").required().help("The SSH private key; used for the bootstrap only"))
          .arg(Arg::option("address").help("What the control plane dials (default: the SSH host)"))
          .arg(Arg::option("agent_port")
                   .long_name("agent-port")
                   .default_value(agent_default)
                   .value_parser(args::whole<std::uint16_t>())
                   .help("The agent's mTLS port"))
          .arg(Arg::option("allow_from")
                   .long_name("allow-from")
                   .value_name("CIDR")
                   .list()
                   .help("Firewall the box to SSH plus the agent port from this address or CIDR (repeatable): this "
                         "control plane's egress address"))
          .arg(Arg::option("kyv_binary")
                   .long_name("kyv-binary")
                   .help("A Linux kyv binary to install (default: this version's release)"))
          .arg(Arg::option("kyv_version").long_name("kyv-version").help("The kyv release to install"))
          .arg(Arg::flag("self_binary")
                   .long_name("self-binary")
                   .conflicts_with("kyv_binary")
                   .conflicts_with("kyv_version")
                   .help("Install the daemon's own kyv binary instead of a release (the same build; the box must "
                         "have the same architecture)"))
          .arg(Arg::flag("public_ingress")
                   .long_name("public-ingress")
                   .help("Serve the server's orgs' domains on its own ports 80 and 443")));
  c.subcommand(Command("ls", "List servers with their health and orgs").hidden_alias("list").arg(Arg::flag("json")));
  c.subcommand(Command("show", "One server, as JSON")
                   .arg(Arg::positional("name").required())
                   .arg(Arg::flag("json").help(
                       "Accepted so scripts can pass --json everywhere; the output is always JSON")));
  c.subcommand(Command("rm", "Forget a server (refused while orgs are placed on it)")
                   .hidden_alias("remove")
                   .arg(Arg::positional("name").required()));
  c.subcommand(Command("rotate-cert", "Issue the server's agent a new certificate").arg(Arg::positional("name").required()));
  c.subcommand(
      Command("upgrade",
              "Replace a server's agent with this control plane's own kyv (or a release), and wait until it answers "
              "with it; the box puts the old one back if it does not")
          .arg(Arg::positional("name").required_unless("all").conflicts_with("all").help("The server"))
          .arg(Arg::flag("all").help("Every server, one after another"))
          .arg(Arg::option("kyv_version")
                   .long_name("kyv-version")
                   .conflicts_with("kyv_binary")
                   .help("Install this kyv release instead (checked against its SHA256SUMS)"))
          .arg(Arg::option("kyv_binary").long_name("kyv-binary").help("Install this Linux kyv binary instead")));
  return c;
}

ServerCmd read(const args::Matches& top) {
  const auto [s, m] = subcommand(top);
  if (s == "add") {
    Add a;
    a.name = required_value(m, "name");
    a.ssh = required_value(m, "ssh");
    a.port = u16_of(m, "port", 22);
    a.key = required_value(m, "key");
    a.address = m.get("address");
    a.agent_port = u16_of(m, "agent_port", 7443);
    a.allow_from = m.list("allow_from");
    a.kyv_binary = m.get("kyv_binary");
    a.kyv_version = m.get("kyv_version");
    a.self_binary = m.flag("self_binary");
    a.public_ingress = m.flag("public_ingress");
    return a;
  }
  if (s == "ls") return Ls{m.flag("json")};
  if (s == "show") return Show{required_value(m, "name"), m.flag("json")};
  if (s == "rm") return Rm{required_value(m, "name")};
  if (s == "rotate-cert") return RotateCert{required_value(m, "name")};
  if (s == "upgrade") return Upgrade{m.get("name"), m.flag("all"), m.get("kyv_version"), m.get("kyv_binary")};
  throw usage(args::ErrorKind::InvalidSubcommand, fmt::format("the subcommand '{}' wasn't recognized", s));
}

json follow(const std::string& name, const apps::Call& call, kyv_core::clock::Clock& clock) {
  std::size_t shown = 0;     // step titles printed
  std::uint64_t next = 0;    // whole-log position of the next line to print
  while (true) {
    const json run = call_via(call, tools::kServerProvisionGet, {.name = name}, kCall);
    const json& steps = list_of(run, "steps");
    std::size_t started = 0;
    for (const auto& st : steps) {
      const json& state = member(st, "state");
      if (!(state.is_string() && state.get<std::string>() == "pending")) ++started;
    }
    std::string err;
    for (std::size_t i = shown; i < started && i < steps.size(); ++i) err += note_line("==> " + text(steps[i], "title"));
    shown = std::max(shown, started);
    const json& log = list_of(run, "log");
    const std::uint64_t first = unsigned_of(member(run, "log_start")).value_or(0);
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (first + i < next) continue;
      // The run's own output, as it was written.
      err += "    " + (log[i].is_string() ? log[i].get<std::string>() : std::string()) + "\n";
    }
    next = std::max(next, first + log.size());
    std::fwrite(err.data(), 1, err.size(), stderr);
    std::fflush(stderr);
    const std::string state = text(run, "state");
    if (state == "done") return member(run, "result");
    if (state == "failed") {
      const json& why = member(run, "error");
      throw Error(kyv_core::error::OperationFailed{
          fmt::format("add server {}", name),
          fmt::format("{} (every step is idempotent: run the same command again to retry)",
                      why.is_string() ? why.get<std::string>() : std::string("failed"))});
    }
    clock.sleep_for(std::chrono::seconds(1));
  }
}

std::string daemon_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return path;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return path;
  fs::path real = fs::canonical(abs, ec);
  if (ec) return path;
  return real.string();
}

tools::AddArgs add_args(const Add& a) {
  tools::AddArgs args{.name = a.name,
                      .ssh = a.ssh,
                      .ssh_port = a.port,
                      .key = sendable(a.key),
                      .address = a.address,
                      .agent_port = a.agent_port,
                      .allow_from = a.allow_from,
                      .version = a.kyv_version,
                      .self_binary = a.self_binary,
                      .public_ingress = a.public_ingress,
                      // The daemon answers at once; the follower shows the bootstrap.
                      .wait = false};
  if (a.kyv_binary) args.kyv_binary = sendable(*a.kyv_binary);
  return args;
}

tools::UpgradeArgs upgrade_args(const Upgrade& u) {
  tools::UpgradeArgs args{.version = u.kyv_version};
  if (u.name) {
    args.name = *u.name;
  } else {
    args.all = true;
  }
  if (u.kyv_binary) args.kyv_binary = sendable(*u.kyv_binary);
  return args;
}

std::string summary(const json& view) {
  std::string versions;
  if (auto incus = text_if(heartbeat(view), "incus")) versions = fmt::format("kyv {}, incus {}", text(view, "kyv_version"), *incus);
  return fmt::format("{} at {}:{} ({})", text(view, "name"), text(view, "address"), json_text(view, "port"), versions);
}

std::vector<std::string> row(const json& view) {
  const json& beat = heartbeat(view);
  const json& host = member(beat, "host");
  std::string kyv = "-";
  if (auto k = text_if(beat, "kyv")) kyv = member(member(view, "version"), "skew") == json(true) ? *k + " (differs)" : *k;
  std::string cpu = "-";
  if (const json& pct = member(host, "cpu_pct"); pct.is_number()) {
    // + 0.0 turns a rounded -0 into 0.
    cpu = fmt::format("{:.0f}% of {}", std::round(pct.get<double>()) + 0.0, json_text(host, "cpus"));
  }
  std::string memory = "-";
  auto used = unsigned_of(member(host, "mem_used"));
  auto total = unsigned_of(member(host, "mem_total"));
  if (used && total) {
    constexpr double kGiB = 1073741824.0;
    memory = fmt::format("{:.1f}/{:.1f} GiB", static_cast<double>(*used) / kGiB, static_cast<double>(*total) / kGiB);
  }
  std::string orgs;
  for (const auto& o : list_of(view, "orgs")) {
    if (!o.is_string()) continue;
    if (!orgs.empty()) orgs += ',';
    orgs += o.get<std::string>();
  }
  return {text(view, "name"),
          text(view, "kind") == "vm" ? "dedicated vm" : "ssh",
          fmt::format("{}:{}", text(view, "address"), json_text(view, "port")),
          text(member(view, "health"), "state"),
          kyv,
          cpu,
          memory,
          orgs.empty() ? "-" : orgs};
}

std::string list_text(const json& answer) {
  std::vector<std::vector<std::string>> rows = {{"SERVER", "KIND", "ADDRESS", "STATE", "KYV", "CPU", "MEMORY", "ORGS"}};
  for (const auto& v : list_of(answer, "servers")) rows.push_back(row(v));
  return table_text(rows);
}

Reported upgrade_report(const json& answer, bool all) {
  Reported r;
  std::vector<json> entries;
  if (all) {
    for (const auto& e : list_of(answer, "servers")) entries.push_back(e);
  } else {
    entries.push_back(answer);
  }
  for (const auto& e : entries) {
    const std::string name = text(e, "name");
    if (e.is_object() && e.contains("error")) {
      r.lines.push_back({true, note_line(fmt::format("{}: failed: {}", name, text(e, "error")))});
      ++r.failed;
    } else if (member(e, "upgraded") == json(true)) {
      const json& from = member(e, "from");
      const json& to = member(e, "to");
      auto release = [](const json& side) { return text_if(side, "kyv").value_or("?"); };
      r.lines.push_back({false, note_line(fmt::format("{}: kyv {} ({}) -> kyv {} ({})", name, release(from),
                                                      first_chars(text(from, "build"), 12), release(to),
                                                      first_chars(text(to, "build"), 12)))});
    } else {
      r.lines.push_back({false, note_line(fmt::format("{}: {}", name, text_if(e, "note").value_or("unchanged")))});
    }
  }
  return r;
}

int server(const ServerCmd& cmd, const apps::Call& call, kyv_core::clock::Clock& clock) {
  if (const auto* a = std::get_if<Add>(&cmd)) {
    tools::AddArgs args = add_args(*a);
    note(fmt::format("bootstrapping {} (a few minutes on a fresh box)", a->name));
    call_via(call, tools::kServerAdd, args, kCall);
    out_line(summary(follow(a->name, call, clock)));
    return 0;
  }
  if (const auto* l = std::get_if<Ls>(&cmd)) {
    json answer = call_via(call, tools::kServerList, {}, kCall);
    if (l->json) {
      print_json(member(answer, "servers"));
    } else {
      std::string t = list_text(answer);
      std::fwrite(t.data(), 1, t.size(), stdout);
    }
    return 0;
  }
  if (const auto* s = std::get_if<Show>(&cmd)) {
    print_json(call_via(call, tools::kServerShow, {.name = s->name}, kCall));
    return 0;
  }
  if (const auto* r = std::get_if<Rm>(&cmd)) {
    json answer = call_via(call, tools::kServerRemove, {.name = r->name}, kCall);
    if (auto n = text_if(answer, "note")) note("note: " + *n);
    return 0;
  }
  if (const auto* r = std::get_if<RotateCert>(&cmd)) {
    json answer = call_via(call, tools::kServerRotateCert, {.name = r->name}, kCall);
    out_line(fmt::format("{}: certificate {}", r->name, text(answer, "fingerprint")));
    return 0;
  }
  const auto& u = std::get<Upgrade>(cmd);
  tools::UpgradeArgs args = upgrade_args(u);
  note("upgrading (a minute or two per server; calls for its orgs fail while its agent restarts)");
  json answer = call_via(call, tools::kServerUpgrade, args, kUpgrade);
  Reported r = upgrade_report(answer, !u.name);
  // In the entries' order, even when both streams share a terminal.
  for (const auto& l : r.lines) {
    FILE* f = l.to_stderr ? stderr : stdout;
    std::fwrite(l.text.data(), 1, l.text.size(), f);
    std::fflush(f);
  }
  return r.failed > 0 ? 1 : 0;
}

}  // namespace kyv::servers
