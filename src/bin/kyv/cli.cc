#include "kyv/cli.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/compose.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/org.h"
#include "kyv_core/rpc.h"
#include "kyv_core/spec.h"
#include "kyv/serve.h"
#include "kyv/update.h"

namespace kyv {

using args::Arg;
using args::Command;

std::optional<std::string> dur(std::string_view value) {
  auto d = kyv_core::flex::parse_duration(value);
  if (!d) return d.error();
  return std::nullopt;
}

namespace {

std::optional<std::string> count(std::string_view value) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::string("invalid digit found in string");
  }
  if (value.size() > 20 || (value.size() == 20 && value > "18446744073709551615")) {
    return std::string("number too large to fit in target type");
  }
  return std::nullopt;
}

Arg files_arg() {
  return Arg::option("files").short_name('f').long_name("file").value_name("FILES").list().help(
      "Compose file(s), merged in order");
}

Arg json_flag() { return Arg::flag("json"); }

// A command whose arguments or subcommands another part of the program
// declares: recognised with its help text.
Command group(std::string name, std::string help) {
  Command c(std::move(name), std::move(help));
  c.subcommand_required();
  return c;
}

Command sandbox_and_compose_commands(Command root) {
  root.subcommand(Command("create", "Create and start a sandbox from flags (fails if it exists, unless --ensure)"));
  root.subcommand(Command("start", "Start sandboxes (and wait until running)").arg(Arg::positional("names").list()));
  root.subcommand(Command("stop", "Stop sandboxes")
                      .arg(Arg::positional("names").list())
                      .arg(Arg::flag("force").short_name('f').help("Kill instead of a clean shutdown"))
                      .arg(Arg::option("timeout").short_name('t').default_value("30s").value_parser(dur).help(
                          "Clean shutdown deadline")));
  root.subcommand(Command("restart", "Restart sandboxes").arg(Arg::positional("names").list()));
  root.subcommand(Command("rm", "Delete sandboxes")
                      .hidden_alias("remove")
                      .hidden_alias("delete")
                      .arg(Arg::positional("names").list())
                      .arg(Arg::flag("force").short_name('f').help("Stop running ones first")));
  root.subcommand(Command("ls", "List sandboxes, optionally filtered by label (`key` or `key=value`)")
                      .hidden_alias("list")
                      .arg(Arg::option("labels").short_name('l').long_name("label").list())
                      .arg(json_flag()));
  root.subcommand(Command("ps", "Status of the compose file's sandboxes (or of running sandboxes without one)")
                      .arg(files_arg())
                      .arg(Arg::positional("services").list())
                      .arg(json_flag()));
  root.subcommand(Command("inspect", "Show one sandbox")
                      .arg(files_arg())
                      .arg(Arg::positional("name").required())
                      .arg(json_flag()));
  root.subcommand(Command("exec", "Run a command in a sandbox (a compose service name or an instance name)")
                      .arg(files_arg()));
  root.subcommand(group("volume", "Manage named volumes"));
  root.subcommand(group("port", "Manage proxy devices on a running sandbox"));
  root.subcommand(group("device", "Manage devices"));
  root.subcommand(Command("prune", "Delete sandboxes whose label value is a host path that no longer exists")
                      .arg(Arg::option("label").short_name('l').required().help("The label holding the host path"))
                      .arg(Arg::flag("missing_path").help("Required: prune by missing path (the only criterion so far)"))
                      .arg(Arg::flag("yes").short_name('y').help("Actually delete (default is a dry run)"))
                      .arg(json_flag()));
  root.subcommand(Command("schema", "Print the JSON Schema of the compose file format"));
  root.subcommand(Command("rpc", "Serve the SDK protocol (line-delimited JSON) on stdin/stdout"));
  root.subcommand(
      Command("up",
              "Create or reconcile the compose file's sandboxes, then hold them in the foreground: run each "
              "`command`, stream its output, and stop the sandboxes when the commands exit, on Ctrl-C, or when "
              "the process that started kyv goes away. `-d` returns once they are up instead")
          .arg(files_arg())
          .arg(Arg::positional("services").list())
          .arg(Arg::flag("detach").short_name('d').help("Detached: return once the sandboxes are up and leave them running"))
          .arg(Arg::flag("no_log_prefix").help("Don't prefix command output with the service name"))
          .arg(Arg::option("timeout").short_name('t').default_value("10s").value_parser(dur).help(
              "Clean-shutdown timeout when stopping, before the sandbox is killed"))
          .arg(Arg::flag("prune_devices").help("Remove instance-local devices not in the spec"))
          .arg(Arg::flag("no_ready").help("Skip readiness checks"))
          .arg(json_flag()));
  root.subcommand(Command("down", "Delete the compose file's sandboxes")
                      .arg(files_arg())
                      .arg(Arg::positional("services").list())
                      .arg(Arg::flag("volumes").help("Also delete the file's (non-external) named volumes, if unused")));
  root.subcommand(Command("plan", "Show what `up` would change")
                      .arg(files_arg())
                      .arg(Arg::positional("services").list())
                      .arg(Arg::flag("prune_devices"))
                      .arg(json_flag())
                      .arg(Arg::flag("exit_code").help("Exit 2 if there are changes")));
  root.subcommand(Command("config", "Print the resolved compose file (interpolated, merged, defaults filled)")
                      .arg(files_arg())
                      .arg(Arg::flag("services").help("Print only the service names")));
  root.subcommand(Command("logs",
                          "Recent output of a long-running service (`restart:`): its supervised command's journal, "
                          "or an OCI image's console log")
                      .arg(files_arg())
                      .arg(Arg::positional("service").required())
                      .arg(Arg::option("lines").short_name('n').default_value("100").value_parser(count).help(
                          "How many lines")));
  return root;
}

Command daemon_platform_and_account_commands(Command root) {
  root.subcommand(serve::command());
  root.subcommand(group("stack", "Deploy and manage stacks on the `kyv serve` daemon"));
  root.subcommand(group("org", "Orgs: isolated tenants, each an incus project with its own network"));
  root.subcommand(Command("ingress",
                          "The ingress of `kyv serve`: routed domains, certificates, conflicts, tunnels "
                          "(docs/guides/domains.md)")
                      .arg(json_flag()));
  root.subcommand(group("host", "One-time host preparation (needs root)"));
  root.subcommand(group("machine", "macOS: the Lima VM that runs incus and kyv serve for kyv"));
  root.subcommand(group("secret", "Manage an org's secrets on the `kyv serve` daemon (docs/guides/secrets.md)"));
  root.subcommand(group("project", "Projects and their environments, for apps (docs/guides/deploy-apps.md)"));
  root.subcommand(group("app",
                        "Apps on the `kyv serve` daemon: an image or a repository, deployed into its project "
                        "environment's stack (docs/guides/deploy-apps.md)"));
  root.subcommand(group("instance",
                        "Instances in the org, like kubectl's pods: ls, get, exec, restart (docs/guides/kubectl.md)"));
  root.subcommand(Command("cp", "Copy a small file to or from an instance: `kyv cp ./f web-1:/etc/f`")
                      .arg(Arg::positional("src").required())
                      .arg(Arg::positional("dst").required()));
  root.subcommand(group("template",
                        "One-click apps: deploy a template from the catalog into a project environment "
                        "(docs/guides/templates.md)"));
  root.subcommand(group("db",
                        "Databases: Postgres, MySQL, MariaDB, MongoDB, Redis as apps with generated credentials "
                        "(docs/guides/databases.md)"));
  root.subcommand(group("backup", "Database backups to S3-compatible storage, and restores (docs/guides/databases.md)"));
  root.subcommand(group("job", "Scheduled jobs: commands on a cron schedule (docs/guides/jobs.md)"));
  root.subcommand(Command("build",
                          "Build a source directory into an image in the org's local registry, in a fresh sandbox, "
                          "through `kyv serve` (docs/guides/builds.md)"));
  root.subcommand(group("registry", "The local OCI registry builds push to and stacks pull from (docs/guides/builds.md)"));
  root.subcommand(group("notify",
                        "Notification channels of an org on the `kyv serve` daemon: webhook, Slack, Discord, "
                        "Telegram, email (docs/guides/notifications.md)"));
  root.subcommand(group("server",
                        "Servers this control plane places orgs on: add one over SSH, list, show, remove, rotate "
                        "its certificate (docs/guides/servers.md)"));
  root.subcommand(group("workspace",
                        "The org's workspace on the `kyv serve` daemon: its long-lived machine with a home and an "
                        "org token, and the sandboxes beside it (docs/concepts/workspaces.md)"));
  root.subcommand(Command("tui", "A live dashboard of stacks and sandboxes (`kyv serve`'s view; with no daemon, sandboxes only)"));
  root.subcommand(update::command());
  root.subcommand(group("user", "Users of `kyv serve` (its identity store, `<state>/kyv.db`)"));
  root.subcommand(Command("invite",
                          "Invite someone to an org: prints the invitation token, shown once (and its link when "
                          "KYV_PUBLIC_URL is set)"));
  root.subcommand(group("token", "API tokens for `kyv serve`"));
  root.subcommand(group("superadmin", "Superadmin identities in kyv.db (tailnet, Access), beside the flags"));
  root.subcommand(group("key",
                        "SSH public keys on kyv accounts: what `kyv ssh-proxy` lets into an org's instances "
                        "(docs/guides/ssh.md)"));
  root.subcommand(Command("ssh-proxy",
                          "SSH's stdio over kyv serve's websocket to an instance of an org, for ssh's ProxyCommand "
                          "(`kyv ssh-config` writes it). Nothing listens in the instance and no port opens anywhere"));
  root.subcommand(Command("ssh-config",
                          "`Host` blocks for ~/.ssh/config (ProxyCommand kyv ssh-proxy, the instance's host key "
                          "pinned in kyv's known_hosts), so plain ssh, scp, editors and `herdr machine add` reach an "
                          "org's instances"));
  root.subcommand(group("audit", "The audit log of `kyv serve` (`<state>/audit.db`): who did what"));
  root.subcommand(Command("history",
                          "The history of `kyv serve`: the controller's events, incus lifecycle events in every "
                          "project (with who requested them), audit rows, and markers for when nothing was watching "
                          "(docs/operations/history.md)"));
  return root;
}

Command build_root() {
  Command root("kyv",
               "Declarative incus sandboxes: a library, a CLI and a compose-style YAML spec that talk to incusd "
               "over its unix socket");
  root.long_about(
          "Declarative incus sandboxes.\n\nTalks to incusd over its unix socket ($INCUS_SOCKET, else "
          "$INCUS_DIR/unix.socket, else /var/lib/incus/unix.socket; on macOS, the kyv machine's "
          "~/.kyv/machine/kyv/incus.sock).")
      .version(KYV_VERSION)
      .subcommand_required()
      .arg(Arg::option("socket").global().env("INCUS_SOCKET").hide_env_value().help("incusd unix socket"))
      .arg(Arg::option("project").global().env("INCUS_PROJECT").help(
          "incus project (default: `default`, or the compose file's `project`)"))
      .arg(Arg::option("org").global().env("KYV_ORG").help(
          "The org to work in: its incus project, `kyv-<org>` (`kyv org ls`). Without it, `kyv create` and `kyv "
          "up` make plain sandboxes in incus' `default` project, outside every org; `--org default` is the "
          "default org, `kyv-default`"))
      .arg(Arg::option("files").short_name('f').long_name("file").value_name("FILES").list().help(
          "Compose file(s), merged in order (default: ./kyv.yaml or ./kyv.yml). Also accepted after the "
          "compose-aware subcommands"))
      .arg(Arg::option("env_files").long_name("env-file").list().global().help(
          "dotenv file(s) for ${VAR} interpolation (the environment wins)"))
      .arg(Arg::option("project_name").short_name('P').long_name("project-name").global().help(
          "Compose project name (default: the file's `name`, else its directory)"))
      .arg(Arg::option("create_timeout").long_name("create-timeout").global().value_parser(dur).help(
          "Deadline for creating an instance (e.g. 10m)"))
      .arg(Arg::flag("quiet").short_name('q').global().help("Suppress progress lines on stderr"));
  return daemon_platform_and_account_commands(sandbox_and_compose_commands(std::move(root)));
}

}  // namespace

const Command& Cli::command() {
  static const Command root = build_root();
  return root;
}

Global read_global(const args::Matches& m) {
  Global g;
  g.socket = m.get("socket");
  g.project = m.get("project");
  g.org = m.get("org");
  g.files = m.list("files");
  g.env_files = m.list("env_files");
  g.project_name = m.get("project_name");
  g.create_timeout = m.get("create_timeout");
  g.quiet = m.flag("quiet");
  return g;
}

bool takes_files(const std::string& command) {
  for (const char* c : {"ps", "inspect", "exec", "up", "down", "plan", "config", "logs"}) {
    if (command == c) return true;
  }
  return false;
}

namespace {

kyv_core::compose::Project load_project(const Global& g) {
  kyv_core::compose::LoadOptions opts;
  for (const auto& f : g.files) opts.files.emplace_back(f);
  for (const auto& f : g.env_files) opts.env_files.emplace_back(f);
  opts.project_name = g.project_name;
  opts.environment = kyv_core::compose::process_environment();
  return kyv_core::compose::load(opts);
}

// `kyv config`: the loaded project as YAML, or its service names in name
// order.
int config(const Global& g, const args::Matches& m) {
  auto project = load_project(g);
  if (m.flag("services")) {
    std::vector<std::string> names;
    if (const auto* services = project.compose.find("services"); services && services->is_map()) {
      for (const auto& e : services->entries) names.push_back(e.key.text);
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) std::printf("%s\n", n.c_str());
    return 0;
  }
  std::fputs(project.to_yaml().c_str(), stdout);
  return 0;
}

// The incusd client of the context, without a fallback project: --project,
// else the org's project "kyv-<org>" when the org is a valid name, else
// incusd's default project.
kyv_core::client::Client client_of(const Global& g) {
  kyv_core::client::Client c;
  c.socket = g.socket ? std::filesystem::path(*g.socket) : kyv_core::client::Client::default_socket();
  if (g.create_timeout) {
    auto d = kyv_core::flex::parse_duration(*g.create_timeout);
    if (d) c.create_timeout = std::chrono::duration_cast<kyv_core::client::Duration>(d->to_nanos());
  }
  if (g.project) return c.in_project(*g.project);
  if (g.org && kyv_core::org::OrgId::valid(*g.org)) return c.in_project("kyv-" + *g.org);
  return c;
}

// Runs one parsed command; throws the handler's error.
int run(const std::string& cmd, const Global& g, const args::Matches& m) {
  if (cmd == "config") return config(g, m);
  if (cmd == "schema") {
    std::string text = kyv_core::spec::compose_schema().dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::printf("%s\n", text.c_str());
    return 0;
  }
  if (cmd == "serve") return serve::serve(g, serve::read(m));
  if (cmd == "update") return update::update(g, update::read(m));
  if (cmd == "rpc") {
    kyv_core::rpc::serve(0, 1, client_of(g));
    return 0;
  }
  throw kyv_core::error::Error::invalid(fmt::format("`kyv {}` is not available in this build yet", cmd));
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  args::Matches m;
  try {
    m = args::parse(Cli::command(), argv);
  } catch (const args::ParseError& e) {
    std::fputs(e.text.c_str(), e.to_stdout() ? stdout : stderr);
    return e.exit_code();
  }
  Global g = read_global(m);
  const std::string& cmd = *m.sub_name();
  if (takes_files(cmd)) {
    for (auto& f : m.sub_matches()->list("files")) g.files.push_back(f);
  }
  try {
    return run(cmd, g, *m.sub_matches());
  } catch (const args::ParseError& e) {
    std::fputs(e.text.c_str(), stderr);
    return e.exit_code();
  } catch (const kyv_core::error::Error& e) {
    std::fprintf(stderr, "kyv: %s\n", e.message().c_str());
    return 1;
  }
}

}  // namespace kyv
