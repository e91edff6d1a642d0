#include "kyv/cli.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "kyv/apps.h"
#include "kyv/commands.h"
#include "kyv/commands_accounts.h"
#include "kyv/commands_audit.h"
#include "kyv/commands_org.h"
#include "kyv/commands_secret.h"
#include "kyv/templates.h"
#include "kyv/backup.h"
#include "kyv/db.h"
#include "kyv/job.h"
#include "kyv/manual.h"
#include "kyv/notify.h"
#include "kyv/commands_superadmin.h"
#include "kyv/commands_compose.h"
#include "kyv/registry.h"
#include "kyv/servers.h"
#include "kyv/stack.h"
#include "kyv/ctx.h"
#include "kyv/host.h"
#include "kyv/output.h"
#include "kyv_core/client.h"
#include "kyv_core/compose.h"
#include "kyv_core/egress.h"
#include "kyv_core/egress/ca.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/org.h"
#include "kyv_core/rpc.h"
#include "kyv_tui/tui.h"
#include "kyv_core/spec.h"
#include "kyv/serve.h"
#include "kyv/update.h"
#include "kyv/remote.h"
#include "kyv/cp.h"
#include "kyv/instance.h"
#include "kyv/key.h"
#include "kyv/ssh_config.h"
#include "kyv/workspaces.h"
#include "kyv_server/server.h"

namespace kyv {

using args::Arg;
using args::Command;

std::optional<std::string> dur(std::string_view value) {
  auto d = kyv_core::flex::parse_duration(value);
  if (!d) return d.error();
  return std::nullopt;
}

namespace {

std::optional<std::string> path_value(std::string_view value) {
  if (value.empty()) return std::string("a path cannot be empty");
  return std::nullopt;
}

Arg files_arg() {
  return Arg::option("files").short_name('f').long_name("file").value_name("FILES").list().help(
      "Compose file(s), merged in order");
}

Arg json_flag() { return Arg::flag("json"); }

// The identity store that the account commands open on the host itself.
Arg auth_db() {
  return Arg::option("state_dir")
      .long_name("state-dir")
      .env("KYV_SERVE_STATE_DIR")
      .value_parser(path_value)
      .help("`kyv serve`'s state directory (holds kyv.db)");
}

// A top-level command, built (with its manual pages) only when the command
// line names it or the help lists it: a command line builds its own
// command's tree, not all of them. `names` are its name and aliases.
void add(Command& root, std::vector<std::string> names, Command (*build)()) {
  root.subcommand(std::move(names), [build] { return manual::paged(build()); });
}

Command sandbox_and_compose_commands(Command root) {
  add(root, {"create"}, [] {
    return Command("create", "Create and start a sandbox from flags (fails if it exists, unless --ensure)")
        .arg(Arg::positional("name").required())
        .arg(Arg::option("image").short_name('i').required().help(
            "Image: local alias/fingerprint, or `images:debian/12` style"))
        .arg(Arg::option("cpus").help("Number of CPUs (limits.cpu)"))
        .arg(Arg::option("cpuset_cpus").long_name("cpuset-cpus").help("CPUs to pin to, e.g. 0-3 (limits.cpu)"))
        .arg(Arg::option("memory").short_name('m').help("Memory limit: 512m, 8g, 8GiB"))
        .arg(Arg::option("storage").short_name('s').help("Storage pool (`auto`: incus-zfs, else default, else first)"))
        .arg(Arg::option("idmap").help("`auto`, `none`, `always`, or a raw.idmap value"))
        // Bare (true), or `--privileged true|false`; absent leaves it unset.
        .arg(Arg::option("privileged").default_missing_value("true").possible_values({"true", "false"}))
        .arg(Arg::option("labels").short_name('l').long_name("label").list().help(
            "Label `key=value` (stored as user.key)"))
        .arg(Arg::option("env").short_name('e').list().help("Instance environment `KEY=VALUE`"))
        .arg(Arg::option("volumes").short_name('v').long_name("volume").list().help(
            "`SRC:GUEST[:ro,owner=U,device=N]` (SRC is a host path or a volume name)"))
        .arg(Arg::option("ports").short_name('p').long_name("port").list().help(
            "`[IP:]PUBLISHED:TARGET[/udp]` (PUBLISHED may be a range), or "
            "`listen=..,connect=..[,bind=guest][,name=][,search=]`"))
        .arg(Arg::option("ready").list().help(
            "Readiness check (repeatable): running, default_route, user_exists=U, path_writable=P, "
            "command=ARG,ARG"))
        .arg(Arg::option("ready_timeout").long_name("ready-timeout"))
        .arg(Arg::option("config").short_name('c').list().help("Raw config `key=value`"))
        .arg(Arg::option("profiles").long_name("profile").list())
        .arg(Arg::flag("vm").help("Create a virtual machine"))
        .arg(Arg::flag("ensure").help("Reconcile if it exists instead of failing"))
        .arg(Arg::flag("no_ready").help("Skip readiness checks"))
        .arg(Arg::option("egress").value_name("HOST[:PORT]|none").list().help(
            "Let the sandbox reach only these hosts (repeatable): `HOST[:PORT]`, port 443 when none is given, "
            "`*.` for the subdomains of a domain; `none` denies all network. Everything else, public or private, "
            "is refused, through the proxy `kyv serve` runs"))
        .arg(Arg::option("secrets").long_name("secret").value_name("NAME@HOSTS").list().help(
            "A secret the sandbox sees only as a placeholder in $NAME, swapped for the real value of an org "
            "secret (named NAME, or SECRET with `NAME=SECRET`; never a value given here) on the wire to these "
            "hosts and nowhere else: `NAME[=SECRET]@host1,host2`"));
  });
  add(root, {"start"}, [] {
    return Command("start", "Start sandboxes (and wait until running)").arg(Arg::positional("names").list());
  });
  add(root, {"stop"}, [] {
    return Command("stop", "Stop sandboxes")
        .arg(Arg::positional("names").list())
        .arg(Arg::flag("force").short_name('f').help("Kill instead of a clean shutdown"))
        .arg(Arg::option("timeout").short_name('t').default_value("30s").value_parser(dur).help(
            "Clean shutdown deadline"));
  });
  add(root, {"restart"}, [] {
    return Command("restart", "Restart sandboxes").arg(Arg::positional("names").list());
  });
  add(root, {"rm", "remove", "delete"}, [] {
    return Command("rm", "Delete sandboxes")
        .hidden_alias("remove")
        .hidden_alias("delete")
        .arg(Arg::positional("names").list())
        .arg(Arg::flag("force").short_name('f').help("Stop running ones first"));
  });
  add(root, {"ls", "list"}, [] {
    return Command("ls", "List sandboxes, optionally filtered by label (`key` or `key=value`)")
        .hidden_alias("list")
        .arg(Arg::option("labels").short_name('l').long_name("label").list())
        .arg(json_flag());
  });
  add(root, {"ps"}, [] {
    return Command("ps", "Status of the compose file's sandboxes (or of running sandboxes without one)")
        .arg(files_arg())
        .arg(Arg::positional("services").list())
        .arg(json_flag());
  });
  add(root, {"inspect"}, [] {
    return Command("inspect", "Show one sandbox")
        .arg(files_arg())
        .arg(Arg::positional("name").required())
        .arg(json_flag());
  });
  add(root, {"exec"}, [] {
    return Command("exec", "Run a command in a sandbox (a compose service name or an instance name)")
        .arg(files_arg())
        .arg(Arg::positional("target").required().help("Compose service or instance name"))
        .arg(Arg::option("user").short_name('u').help("Guest user (name, uid or uid:gid)"))
        .arg(Arg::option("cwd").short_name('w').help("Working directory"))
        .arg(Arg::option("env").short_name('e').list().help("`KEY=VALUE` (repeatable)"))
        .arg(Arg::flag("login").short_name('l').help("Run via the user's login shell"))
        .arg(Arg::flag("tty").short_name('t').conflicts_with("no_tty").help("Force a pseudo-terminal"))
        .arg(Arg::flag("no_tty").short_name('T').help("Never allocate a pseudo-terminal"))
        .arg(Arg::flag("interactive").short_name('i').conflicts_with("no_stdin").help(
            "Forward stdin even when it is not a terminal (a terminal's stdin, and `-T`'s, is always forwarded). "
            "Without one of those the command sees EOF, so `kyv exec` inside a script never reads the script"))
        .arg(Arg::flag("no_stdin").short_name('n').help(
            "Never forward stdin (the command sees EOF), even from a terminal"))
        .arg(Arg::option("timeout").value_parser(dur).help("Kill the command after this long (default: no limit)"))
        .arg(Arg::positional("argv").trailing().required().help(
            "The command and its arguments, passed as-is (no shell)"));
  });
  add(root, {"volume"}, volume_command);
  add(root, {"port"}, port_command);
  add(root, {"device"}, device_command);
  add(root, {"prune"}, [] {
    return Command("prune", "Delete sandboxes whose label value is a host path that no longer exists")
        .arg(Arg::option("label").short_name('l').required().help("The label holding the host path"))
        .arg(Arg::flag("missing_path").help("Required: prune by missing path (the only criterion so far)"))
        .arg(Arg::flag("yes").short_name('y').help("Actually delete (default is a dry run)"))
        .arg(json_flag());
  });
  add(root, {"schema"}, [] {
    return Command("schema", "Print the JSON Schema of the compose file format");
  });
  add(root, {"rpc"}, [] {
    return Command("rpc", "Serve the SDK protocol (line-delimited JSON) on stdin/stdout");
  });
  add(root, {"up"}, [] {
    return Command("up",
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
        .arg(json_flag());
  });
  add(root, {"down"}, [] {
    return Command("down", "Delete the compose file's sandboxes")
        .arg(files_arg())
        .arg(Arg::positional("services").list())
        .arg(Arg::flag("volumes").help("Also delete the file's (non-external) named volumes, if unused"));
  });
  add(root, {"plan"}, [] {
    return Command("plan", "Show what `up` would change")
        .arg(files_arg())
        .arg(Arg::positional("services").list())
        .arg(Arg::flag("prune_devices"))
        .arg(json_flag())
        .arg(Arg::flag("exit_code").help("Exit 2 if there are changes"));
  });
  add(root, {"config"}, [] {
    return Command("config", "Print the resolved compose file (interpolated, merged, defaults filled)")
        .arg(files_arg())
        .arg(Arg::flag("services").help("Print only the service names"));
  });
  add(root, {"logs"}, [] {
    return Command("logs",
            "Recent output of a long-running service (`restart:`): its supervised command's journal, "
            "or an OCI image's console log")
        .arg(files_arg())
        .arg(Arg::positional("service").required())
        .arg(Arg::option("lines").short_name('n').default_value("100")
                 .value_parser(args::whole<std::uint64_t>()).help(
            "How many lines"));
  });
  return root;
}

Command daemon_platform_and_account_commands(Command root) {
  add(root, {"serve"}, serve::command);
  add(root, {"stack"}, stack::stack_command);
  add(root, {"org"}, org::org_command);
  add(root, {"ingress"}, [] {
    return Command("ingress",
            "The ingress of `kyv serve`: routed domains, certificates, conflicts, tunnels "
            "(docs/guides/domains.md)")
        .arg(json_flag());
  });
  add(root, {"host"}, host::host_command);
  add(root, {"machine"}, machine_command);
  add(root, {"secret"}, secret::secret_command);
  add(root, {"project"}, apps::project_command);
  add(root, {"app"}, apps::app_command);
  add(root, {"instance"}, kube::instance_command);
  add(root, {"cp"}, kube::cp_command);
  add(root, {"template"}, templates::template_command);
  add(root, {"db"}, data::db::db_command);
  add(root, {"backup"}, data::backup_command);
  add(root, {"job"}, data::job_command);
  add(root, {"build"}, registry::build_command);
  add(root, {"registry"}, registry::registry_command);
  add(root, {"notify"}, notify::notify_command);
  add(root, {"server"}, servers::server_command);
  add(root, {"workspace"}, workspaces::workspace_command);
  add(root, {"tui"}, [] {
    return Command("tui", "A live dashboard of stacks and sandboxes (`kyv serve`'s view; with no daemon, sandboxes only)");
  });
  add(root, {"update"}, update::command);
  add(root, {"user"}, auth::user_command);
  add(root, {"invite"}, [] {
    return Command("invite",
            "Invite someone to an org: prints the invitation token, shown once (and its link when "
            "KYV_PUBLIC_URL is set)")
        .arg(Arg::positional("org").required())
        .arg(Arg::positional("email").required())
        .arg(Arg::option("role").default_value("member").help("viewer, member, admin or owner"))
        .arg(auth_db());
  });
  add(root, {"token"}, auth::token_command);
  add(root, {"superadmin"}, superadmin::superadmin_command);
  add(root, {"key"}, ssh::key_command);
  add(root, {"ssh-proxy"}, ssh::proxy_command);
  add(root, {"ssh-config"}, ssh::config_command);
  add(root, {"audit"}, audit::audit_command);
  add(root, {"history"}, audit::history_command);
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
      // Commands with a `--project` of their own (a stack's or an app's
      // project) still reach this one as --incus-project.
      .arg(Arg::option("project").global().alias("incus-project").env("INCUS_PROJECT").help(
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
  return manual::with_pages(daemon_platform_and_account_commands(sandbox_and_compose_commands(std::move(root))));
}

}  // namespace

std::pair<const std::string&, const args::Matches&> subcommand(const args::Matches& top) {
  const std::string* sub = top.sub_name();
  if (!sub) {
    throw args::usage_error(Cli::command(), args::ErrorKind::MissingSubcommand,
                            "a subcommand is required but one was not provided");
  }
  return {*sub, *top.sub_matches()};
}

std::string required_value(const args::Matches& m, const std::string& id) {
  auto v = m.get(id);
  if (!v) {
    throw args::usage_error(Cli::command(), args::ErrorKind::MissingRequired,
                            "the following required argument was not provided: " + id);
  }
  return *v;
}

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

// The dashboard, then the end of the process: its workers may still be in
// a call, so the statics are never destroyed under them.
[[noreturn]] void tui(const Ctx& ctx) {
  auto client = ctx.client();
  int status = 0;
  try {
    kyv_tui::tui::run(client, daemon_socket_path());
  } catch (const kyv_core::error::Error& e) {
    std::fprintf(stderr, "kyv: %s\n", e.message().c_str());
    status = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// Runs one parsed command; throws the handler's error.
int run(const std::string& cmd, const Global& g, const Ctx& ctx, const args::Matches& m) {
  if (int status = 0; project::run_compose_command(cmd, ctx, m, status)) return status;
  if (cmd == "schema") {
    print_json(kyv_core::spec::compose_schema());
    return 0;
  }
  if (cmd == "serve") return serve::serve(g, serve::read(m));
  if (cmd == "update") return update::update(g, update::read(m));
  if (cmd == "rpc") {
    kyv_core::rpc::serve(0, 1, ctx.client());
    return 0;
  }
  if (cmd == "ingress") return serve::ingress_status(m.flag("json"));
  if (cmd == "tui") tui(ctx);
  if (cmd == "ssh-proxy") return ssh::proxy(g.org, *m.get("target"), m.get("keys_of"), ssh::RemoteArgs::read(m));
  if (cmd == "ssh-config") return ssh::config(g.org, ssh::ConfigArgs::read(m));
  if (cmd == "key") return ssh::key(ssh::KeyCmd::read(*m.sub_name(), *m.sub_matches()), ssh::process_env);
  if (cmd == "instance") return kube::instance(ctx, m);
  if (cmd == "cp") return kube::cp(ctx, *m.get("src"), *m.get("dst"));
  if (cmd == "volume") return instances::volume(ctx, *m.sub_name(), *m.sub_matches());
  if (cmd == "exec") return instances::exec(ctx, m);
  if (cmd == "create") return instances::create(ctx, m);
  if (cmd == "ps") return instances::ps(ctx, m.list("services"), m.flag("json"));
  if (cmd == "port") return instances::port(ctx, *m.sub_name(), *m.sub_matches());
  if (cmd == "device") return instances::device(ctx, *m.sub_name(), *m.sub_matches());
  if (cmd == "machine") return machine::machine(ctx, *m.sub_name(), *m.sub_matches());
  if (cmd == "host") {
    const args::Matches& s = *m.sub_matches();
    host::SetupOptions o;
    o.user = s.get("user");
    o.uplink = s.get("uplink");
    o.dry_run = s.flag("dry_run");
    o.public_ingress = s.flag("public_ingress");
    o.sandbox_egress = s.flag("sandbox_egress");
    return host::host_setup(o);
  }
  if (int status = 0; run_sandbox_command(cmd, ctx, m, status)) return status;
  if (cmd == "user") return auth::user_cmd(*m.sub_name(), *m.sub_matches());
  if (cmd == "token") return auth::token_cmd(*m.sub_name(), *m.sub_matches());
  if (cmd == "invite") {
    return auth::invite_cmd(*m.get("org"), *m.get("email"), *m.get("role"), auth::AuthDb::read(m));
  }
  if (cmd == "superadmin") return superadmin::superadmin_cmd(*m.sub_name(), *m.sub_matches());
  if (cmd == "audit") return audit::audit_cmd(*m.sub_name(), *m.sub_matches());
  if (cmd == "history") return audit::history_cmd(m);
  if (cmd == "org") return org::org(ctx, org::read(*m.sub_name(), *m.sub_matches()));
  if (cmd == "job") return data::job(ctx.org, data::read_job(m));
  if (cmd == "db") return data::db::db(ctx.org, data::db::read(m));
  if (cmd == "backup") return data::backup(ctx.org, data::read_backup(m));
  if (cmd == "notify") return notify::notify(ctx.org, notify::read(m));
  if (cmd == "workspace") return workspaces::workspace(g, workspaces::read(m));
  if (cmd == "server") return servers::server(servers::read(m));
  if (cmd == "stack") return stack::stack(ctx, m);
  if (cmd == "app") return apps::app(ctx, m);
  if (cmd == "project") return apps::project(ctx, m);
  if (cmd == "build") return registry::build_cmd(ctx, registry::read_build(m));
  if (cmd == "registry") return registry::registry_cmd(ctx, registry::read_registry(m));
  if (cmd == "template") return templates::run(g.org, templates::read(*m.sub_name(), *m.sub_matches()));
  // secret, the one command of the grammar left. --org typed with --all is a
  // usage error; one from KYV_ORG the handler refuses.
  const char* env = std::getenv("KYV_ORG");
  bool typed = g.org && (!env || *g.org != env);
  return secret::secret(g.org, secret::read(*m.sub_name(), *m.sub_matches(), typed));
}

}  // namespace

namespace {

int main_checked(const std::vector<std::string>& argv) {
  args::Matches m;
  try {
    m = args::parse(Cli::command(), argv);
  } catch (const args::ParseError& e) {
    std::fputs(e.text.c_str(), e.to_stdout() ? stdout : stderr);
    return e.exit_code();
  }
  Global g = read_global(m);
  const std::string& cmd = *m.sub_name();
  kyv_core::egress::register_hooks();
  // Sandbox CAs go where the daemon's proxy looks for them; `kyv serve`
  // names its own state root.
  if (cmd != "serve") kyv_core::egress::ca::set_state_dir(serve_state_dir());
  if (takes_files(cmd)) {
    for (auto& f : m.sub_matches()->list("files")) g.files.push_back(f);
  }
  // `stack deploy` carries its own compose files one level further down.
  if (const auto* sub = m.sub_matches(); cmd == "stack" && sub->sub_name() && *sub->sub_name() == "deploy") {
    for (auto& f : sub->sub_matches()->list("files")) g.files.push_back(f);
  }
  try {
    return run(cmd, g, Ctx::from(g), *m.sub_matches());
  } catch (const args::ParseError& e) {
    std::fputs(e.text.c_str(), stderr);
    return e.exit_code();
  } catch (const kyv_core::error::Error& e) {
    std::fprintf(stderr, "kyv: %s\n", e.message().c_str());
    return 1;
  }
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  // Scripts ask for the version often; it needs none of the command tree.
  if (argv.size() == 2 && (argv[1] == "--version" || argv[1] == "-V")) {
    std::fputs("kyv " KYV_VERSION "\n", stdout);
    return 0;
  }
  // The last catch: no input may end the program through std::terminate.
  try {
    return main_checked(argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kyv: %s\n", kyv_core::error::describe_exception(e).c_str());
    return 1;
  }
}

}  // namespace kyv
