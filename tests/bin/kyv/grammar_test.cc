// The built command line checked against the tables it was written from:
// command help texts and shapes, and every argument the table declares.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kyv/cli.h"

namespace kyv {
namespace {

using args::ArgKind;
using args::Command;

struct CommandRow {
  const char* name;
  bool group;  // requires a subcommand
  const char* help;
};

const CommandRow kCommands[] = {
    {"create", false, "Create and start a sandbox from flags (fails if it exists, unless --ensure)"},
    {"start", false, "Start sandboxes (and wait until running)"},
    {"stop", false, "Stop sandboxes"},
    {"restart", false, "Restart sandboxes"},
    {"rm", false, "Delete sandboxes"},
    {"ls", false, "List sandboxes, optionally filtered by label (`key` or `key=value`)"},
    {"ps", false, "Status of the compose file's sandboxes (or of running sandboxes without one)"},
    {"inspect", false, "Show one sandbox"},
    {"exec", false, "Run a command in a sandbox (a compose service name or an instance name)"},
    {"volume", true, "Manage named volumes"},
    {"port", true, "Manage proxy devices on a running sandbox"},
    {"device", true, "Manage devices"},
    {"prune", false, "Delete sandboxes whose label value is a host path that no longer exists"},
    {"schema", false, "Print the JSON Schema of the compose file format"},
    {"rpc", false, "Serve the SDK protocol (line-delimited JSON) on stdin/stdout"},
    {"up", false,
     "Create or reconcile the compose file's sandboxes, then hold them in the foreground: run each `command`, stream "
     "its output, and stop the sandboxes when the commands exit, on Ctrl-C, or when the process that started kyv goes "
     "away. `-d` returns once they are up instead"},
    {"down", false, "Delete the compose file's sandboxes"},
    {"plan", false, "Show what `up` would change"},
    {"config", false, "Print the resolved compose file (interpolated, merged, defaults filled)"},
    {"logs", false,
     "Recent output of a long-running service (`restart:`): its supervised command's journal, or an OCI image's "
     "console log"},
    {"serve", false,
     "Run the stack daemon: keeps deployed stacks running, and serves MCP on a unix socket (for `kyv stack`) and on "
     "loopback HTTP (for remote agents behind Cloudflare Access)"},
    {"stack", true, "Deploy and manage stacks on the `kyv serve` daemon"},
    {"org", true, "Orgs: isolated tenants, each an incus project with its own network"},
    {"ingress", false,
     "The ingress of `kyv serve`: routed domains, certificates, conflicts, tunnels (docs/guides/domains.md)"},
    {"host", true, "One-time host preparation (needs root)"},
    {"machine", true, "macOS: the Lima VM that runs incus and kyv serve for kyv"},
    {"secret", true, "Manage an org's secrets on the `kyv serve` daemon (docs/guides/secrets.md)"},
    {"project", true, "Projects and their environments, for apps (docs/guides/deploy-apps.md)"},
    {"app", true,
     "Apps on the `kyv serve` daemon: an image or a repository, deployed into its project environment's stack "
     "(docs/guides/deploy-apps.md)"},
    {"instance", true, "Instances in the org, like kubectl's pods: ls, get, exec, restart (docs/guides/kubectl.md)"},
    {"cp", false, "Copy a small file to or from an instance: `kyv cp ./f web-1:/etc/f`"},
    {"template", true,
     "One-click apps: deploy a template from the catalog into a project environment (docs/guides/templates.md)"},
    {"db", true,
     "Databases: Postgres, MySQL, MariaDB, MongoDB, Redis as apps with generated credentials "
     "(docs/guides/databases.md)"},
    {"backup", true, "Database backups to S3-compatible storage, and restores (docs/guides/databases.md)"},
    {"job", true, "Scheduled jobs: commands on a cron schedule (docs/guides/jobs.md)"},
    {"build", false,
     "Build a source directory into an image in the org's local registry, in a fresh sandbox, through `kyv serve` "
     "(docs/guides/builds.md)"},
    {"registry", true, "The local OCI registry builds push to and stacks pull from (docs/guides/builds.md)"},
    {"notify", true,
     "Notification channels of an org on the `kyv serve` daemon: webhook, Slack, Discord, Telegram, email "
     "(docs/guides/notifications.md)"},
    {"server", true,
     "Servers this control plane places orgs on: add one over SSH, list, show, remove, rotate its certificate "
     "(docs/guides/servers.md)"},
    {"workspace", true,
     "The org's workspace on the `kyv serve` daemon: its long-lived machine with a home and an org token, and the "
     "sandboxes beside it (docs/concepts/workspaces.md)"},
    {"tui", false, "A live dashboard of stacks and sandboxes (`kyv serve`'s view; with no daemon, sandboxes only)"},
    {"update", false,
     "Replace this kyv with the latest release (or VERSION), checked against the release's SHA256SUMS"},
    {"user", true, "Users of `kyv serve` (its identity store, `<state>/kyv.db`)"},
    {"invite", false,
     "Invite someone to an org: prints the invitation token, shown once (and its link when KYV_PUBLIC_URL is set)"},
    {"token", true, "API tokens for `kyv serve`"},
    {"superadmin", true, "Superadmin identities in kyv.db (tailnet, Access), beside the flags"},
    {"key", true,
     "SSH public keys on kyv accounts: what `kyv ssh-proxy` lets into an org's instances (docs/guides/ssh.md)"},
    {"ssh-proxy", false,
     "SSH's stdio over kyv serve's websocket to an instance of an org, for ssh's ProxyCommand (`kyv ssh-config` "
     "writes it). Nothing listens in the instance and no port opens anywhere"},
    {"ssh-config", false,
     "`Host` blocks for ~/.ssh/config (ProxyCommand kyv ssh-proxy, the instance's host key pinned in kyv's "
     "known_hosts), so plain ssh, scp, editors and `herdr machine add` reach an org's instances"},
    {"audit", true, "The audit log of `kyv serve` (`<state>/audit.db`): who did what"},
    {"history", false,
     "The history of `kyv serve`: the controller's events, incus lifecycle events in every project (with who "
     "requested them), audit rows, and markers for when nothing was watching (docs/operations/history.md)"},
};

TEST(Grammar, CommandsHelpAndShape) {
  const auto& subs = Cli::command().subcommands();
  ASSERT_EQ(subs.size(), std::size(kCommands));
  for (std::size_t i = 0; i < subs.size(); ++i) {
    const auto& c = subs[i];
    const auto& want = kCommands[i];
    EXPECT_EQ(c.name(), want.name);
    EXPECT_EQ(c.about_text(), want.help) << want.name;
    EXPECT_EQ(c.long_about_text(), want.help) << want.name << ": no separate long help";
    EXPECT_EQ(c.requires_subcommand(), want.group) << want.name;
    EXPECT_FALSE(c.is_hidden()) << want.name;
    EXPECT_TRUE(c.aliases().empty()) << want.name;
  }
}

// One declared argument: "-" for none.
struct ArgRow {
  const char* id;
  const char* long_name;  // "" for a positional
  char short_name;
  ArgKind kind;
  bool required;
  const char* def;
  const char* help;
  const char* env;
};

struct ArgsOf {
  std::vector<std::string> path;  // from below the root
  std::vector<ArgRow> rows;
};

constexpr ArgKind F = ArgKind::Flag;
constexpr ArgKind S = ArgKind::Single;
constexpr ArgKind L = ArgKind::List;
const char* const N = "-";

const Command* find(const std::vector<std::string>& path) {
  const Command* c = &Cli::command();
  for (const auto& p : path) {
    c = c->find_subcommand(p);
    if (!c) return nullptr;
  }
  return c;
}

TEST(Grammar, DeclaredArguments) {
  const ArgRow files{"files", "file", 'f', L, false, N, "Compose file(s), merged in order", N};
  const ArgsOf tables[] = {
      {{"start"}, {{"names", "", 0, L, false, N, "", N}}},
      {{"restart"}, {{"names", "", 0, L, false, N, "", N}}},
      {{"stop"},
       {{"names", "", 0, L, false, N, "", N},
        {"force", "force", 'f', F, false, N, "Kill instead of a clean shutdown", N},
        {"timeout", "timeout", 't', S, false, "30s", "Clean shutdown deadline", N}}},
      {{"rm"}, {{"names", "", 0, L, false, N, "", N}, {"force", "force", 'f', F, false, N, "Stop running ones first", N}}},
      {{"ls"}, {{"labels", "label", 'l', L, false, N, "", N}, {"json", "json", 0, F, false, N, "", N}}},
      {{"ps"}, {files, {"services", "", 0, L, false, N, "", N}, {"json", "json", 0, F, false, N, "", N}}},
      {{"inspect"}, {files, {"name", "", 0, S, true, N, "", N}, {"json", "json", 0, F, false, N, "", N}}},
      {{"prune"},
       {{"label", "label", 'l', S, true, N, "The label holding the host path", N},
        {"missing_path", "missing-path", 0, F, false, N, "Required: prune by missing path (the only criterion so far)", N},
        {"yes", "yes", 'y', F, false, N, "Actually delete (default is a dry run)", N},
        {"json", "json", 0, F, false, N, "", N}}},
      {{"up"},
       {files,
        {"services", "", 0, L, false, N, "", N},
        {"detach", "detach", 'd', F, false, N, "Detached: return once the sandboxes are up and leave them running", N},
        {"no_log_prefix", "no-log-prefix", 0, F, false, N, "Don't prefix command output with the service name", N},
        {"timeout", "timeout", 't', S, false, "10s", "Clean-shutdown timeout when stopping, before the sandbox is killed", N},
        {"prune_devices", "prune-devices", 0, F, false, N, "Remove instance-local devices not in the spec", N},
        {"no_ready", "no-ready", 0, F, false, N, "Skip readiness checks", N},
        {"json", "json", 0, F, false, N, "", N}}},
      {{"down"},
       {files,
        {"services", "", 0, L, false, N, "", N},
        {"volumes", "volumes", 0, F, false, N, "Also delete the file's (non-external) named volumes, if unused", N}}},
      {{"plan"},
       {files,
        {"services", "", 0, L, false, N, "", N},
        {"prune_devices", "prune-devices", 0, F, false, N, "", N},
        {"json", "json", 0, F, false, N, "", N},
        {"exit_code", "exit-code", 0, F, false, N, "Exit 2 if there are changes", N}}},
      {{"config"}, {files, {"services", "services", 0, F, false, N, "Print only the service names", N}}},
      {{"logs"},
       {files, {"service", "", 0, S, true, N, "", N}, {"lines", "lines", 'n', S, false, "100", "How many lines", N}}},
      {{"ingress"}, {{"json", "json", 0, F, false, N, "", N}}},
      {{"cp"}, {{"src", "", 0, S, true, N, "", N}, {"dst", "", 0, S, true, N, "", N}}},
      {{"build"},
       {{"dir", "", 0, S, true, N, "The source directory", N},
        {"app", "app", 0, S, true, N, "The app: names the image (`<org>/<app>`) and its build cache", N},
        {"builder", "builder", 0, S, false, N, "railpack (default), nixpacks or dockerfile (default when --dockerfile is given)", N},
        {"dockerfile", "dockerfile", 0, S, false, N, "Dockerfile path, relative to the directory", N},
        {"target", "target", 0, S, false, N, "Dockerfile stage to build", N},
        {"args", "arg", 0, L, false, N, "Build argument KEY=VALUE (repeatable)", N},
        {"tag", "tag", 0, S, false, N, "Tag to push (default latest)", N},
        {"subdir", "subdir", 0, S, false, N, "Build from this subdirectory", N},
        {"untrusted", "untrusted", 0, F, false, N, "Build in a VM (its own kernel), for code you do not trust", N},
        {"timeout", "timeout", 0, S, false, N, "Longest the build may take (default 30m)", N},
        {"detach", "detach", 'd', F, false, N, "Start the build and print its id without following it", N}}},
      {{"registry", "setup"},
       {{"port", "port", 0, S, false, "5480", "Port on 127.0.0.1", N},
        {"renew", "renew", 0, F, false, N, "Issue a new certificate", N},
        {"state_dir", "state-dir", 0, S, false, N, "The daemon's state directory (holds the CA)", "KYV_SERVE_STATE_DIR"}}},
      {{"registry", "ls"}, {{"json", "json", 0, F, false, N, "", N}}},
      {{"registry", "gc"}, {{"keep", "keep", 0, S, false, "10", "", N}, {"dry_run", "dry-run", 0, F, false, N, "", N}}},
      {{"invite"},
       {{"org", "", 0, S, true, N, "", N},
        {"email", "", 0, S, true, N, "", N},
        {"role", "role", 0, S, false, "member", "viewer, member, admin or owner", N},
        {"state_dir", "state-dir", 0, S, false, N, "`kyv serve`'s state directory (holds kyv.db)", "KYV_SERVE_STATE_DIR"}}},
      {{"volume", "create"},
       {{"name", "", 0, S, true, N, "", N}, {"pool", "pool", 0, S, false, N, "", N}, {"config", "config", 'c', L, false, N, "", N}}},
      {{"volume", "ls"}, {{"pool", "pool", 0, S, false, N, "", N}, {"json", "json", 0, F, false, N, "", N}}},
      {{"volume", "inspect"},
       {{"name", "", 0, S, true, N, "", N},
        {"pool", "pool", 0, S, false, N, "", N},
        {"json", "json", 0, F, false, N, "Accepted so scripts can pass --json everywhere; the output is always JSON", N}}},
      {{"volume", "rm"}, {{"name", "", 0, S, true, N, "", N}, {"pool", "pool", 0, S, false, N, "", N}}},
      {{"stack", "deploy"},
       {files,
        {"name", "", 0, S, false, N, "Stack name (default: the compose project name)", N},
        {"detach", "detach", 'd', F, false, N, "Return once the deployment is accepted", N},
        {"timeout", "timeout", 0, S, false, "10m", "How long to wait for the rollout", N},
        {"project", "project", 0, S, false, N,
         "The project a new stack belongs to (made if missing; default: the project named like the stack). A stack "
         "never moves",
         N},
        {"environment", "env", 0, S, false, N, "The project's environment (default: production, else its first)", N},
        {"no_reuse_secrets", "no-reuse-secrets", 0, F, false, N,
         "Fail when a `file:`/`environment:` secret has no value, instead of deploying the value an earlier deploy "
         "stored",
         N}}},
      {{"stack", "ls"}, {{"json", "json", 0, F, false, N, "", N}}},
      {{"stack", "ps"}, {{"name", "", 0, S, true, N, "", N}, {"json", "json", 0, F, false, N, "", N}}},
      {{"stack", "rm"}, {{"name", "", 0, S, true, N, "", N}, {"volumes", "volumes", 0, F, false, N, "", N}}},
      {{"stack", "rollback"},
       {{"name", "", 0, S, true, N, "", N}, {"to", "to", 0, S, false, N, "A deployment id (`kyv stack deployments`)", N}}},
      {{"stack", "deployments"}, {{"name", "", 0, S, true, N, "", N}, {"json", "json", 0, F, false, N, "", N}}},
      {{"stack", "env"}, {{"name", "", 0, S, true, N, "", N}}},
      {{"stack", "env-set"},
       {{"name", "", 0, S, true, N, "", N},
        {"file", "", 0, S, false, N, "", N},
        {"deploy", "deploy", 0, F, false, N, "Redeploy the stack's file with it now", N}}},
      {{"stack", "scale"}, {{"name", "", 0, S, true, N, "", N}, {"services", "", 0, L, true, N, "", N}}},
      {{"stack", "redeploy"}, {{"name", "", 0, S, true, N, "", N}, {"service", "", 0, S, true, N, "", N}}},
      {{"stack", "logs"},
       {{"name", "", 0, S, true, N, "", N},
        {"service", "", 0, S, true, N, "", N},
        {"slot", "slot", 0, S, false, N, "", N},
        {"lines", "lines", 'n', S, false, "100", "Lines per replica", N},
        {"since", "since", 0, S, false, N, "Only lines newer than this: a duration (10m) or an RFC 3339 time", N},
        {"failed", "failed", 0, F, false, N, "Only the output of the last replica that failed to come up", N}}},
      {{"stack", "exec"}, {{"name", "", 0, S, true, N, "", N}, {"service", "", 0, S, true, N, "", N}}},
      {{"stack", "config"}, {{"name", "", 0, S, true, N, "", N}}},
      {{"template", "ls"},
       {{"query", "", 0, L, false, N, "Words to look for in the name, description and tags", N},
        {"tag", "tag", 0, S, false, N, "", N},
        {"catalog", "catalog", 0, S, false, N, "", N},
        {"json", "json", 0, F, false, N, "", N}}},
      {{"template", "show"},
       {{"template", "", 0, S, true, N, "catalog/id, or a bare id", N}, {"json", "json", 0, F, false, N, "", N}}},
      {{"template", "deploy"},
       {{"template", "", 0, S, true, N, "", N},
        {"project", "project", 0, S, true, N, "", N},
        {"environment", "env", 0, S, false, N, "Default: production", N},
        {"name", "name", 0, S, false, N, "Names the apps and secrets (default: the template id)", N},
        {"set", "set", 's', L, false, N, "A variable, KEY=VALUE (repeatable)", N},
        {"dry_run", "dry-run", 0, F, false, N, "Show the plan; change nothing", N},
        {"detach", "detach", 'd', F, false, N, "Return once the apps are created; they deploy in the background", N},
        {"json", "json", 0, F, false, N, "", N}}},
      {{"template", "instances"}, {{"json", "json", 0, F, false, N, "", N}}},
      {{"template", "rm"}, {{"name", "", 0, S, true, N, "", N}}},
      {{"template", "catalog", "ls"}, {{"json", "json", 0, F, false, N, "", N}}},
      {{"template", "catalog", "add"},
       {{"name", "", 0, S, true, N, "", N},
        {"format", "format", 0, S, false, "native", "native (kyv templates), dokploy or coolify", N},
        {"location", "", 0, S, true, N, "", N}}},
      {{"template", "catalog", "rm"}, {{"name", "", 0, S, true, N, "", N}}},
      {{"app", "previews", "ls"}, {{"name", "", 0, S, false, N, "", N}, {"json", "json", 0, F, false, N, "", N}}},
      {{"app", "previews", "show"},
       {{"name", "", 0, S, true, N, "", N},
        {"number", "", 0, S, true, N, "", N},
        {"json", "json", 0, F, false, N, "Print preview_get's answer as JSON", N}}},
      {{"app", "previews", "logs"},
       {{"name", "", 0, S, true, N, "", N},
        {"number", "", 0, S, true, N, "", N},
        {"deployment", "", 0, S, false, N, "", N},
        {"follow", "follow", 'f', F, false, N, "", N}}},
      {{"app", "previews", "redeploy"},
       {{"name", "", 0, S, true, N, "", N},
        {"number", "", 0, S, true, N, "", N},
        {"detach", "detach", 'd', F, false, N, "Return once queued", N}}},
      {{"app", "previews", "rm"}, {{"name", "", 0, S, true, N, "", N}, {"number", "", 0, S, true, N, "", N}}},
      {{"machine", "init"},
       {{"name", "", 0, S, false, "kyv", "Machine name (also the Lima instance's)", N},
        {"cpus", "cpus", 0, S, false, "4", "", N},
        {"memory", "memory", 0, S, false, "4GiB", "", N},
        {"disk", "disk", 0, S, false, "10GiB", "The VM disk's maximum size (it grows as used)", N},
        {"kyv_binary", "kyv-binary", 0, S, false, N,
         "A Linux (musl) kyv binary for the guest, instead of downloading this version's release", N},
        {"timeout", "timeout", 0, S, false, "20m", "Deadline for the first boot (image download, incus install)", N}}},
      {{"machine", "status"},
       {{"name", "", 0, S, false, "kyv", "Machine name (also the Lima instance's)", N}, {"json", "json", 0, F, false, N, "", N}}},
      {{"host", "setup"},
       {{"uplink", "uplink", 0, S, false, N, "The uplink interface (default: the default route's)", N},
        {"user", "user", 0, S, false, N,
         "The user kyv serve and kyv org run as, who writes service names (default: the user who ran sudo)", N},
        {"dry_run", "dry-run", 0, F, false, N, "Print the firewall commands instead of running them", N},
        {"public_ingress", "public-ingress", 0, F, false, N,
         "Also open 80 and 443 in ufw and let unprivileged users bind ports from 80 up", N},
        {"sandbox_egress", "sandbox-egress", 0, F, false, N,
         "Also let the sandbox egress bridges (kyvbrx*) reach the proxy on the host and let unprivileged users bind "
         "ports from 80 up",
         N}}},
  };
  for (const auto& t : tables) {
    std::string where;
    for (const auto& p : t.path) where += p + " ";
    const Command* c = find(t.path);
    ASSERT_NE(c, nullptr) << where;
    // The table's arguments come first, in its order (a command may add
    // more from the type that declares the rest).
    ASSERT_GE(c->args().size(), t.rows.size()) << where;
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
      const auto& a = c->args()[i];
      const auto& w = t.rows[i];
      SCOPED_TRACE(where + w.id);
      EXPECT_EQ(a.id(), w.id);
      EXPECT_EQ(a.is_positional(), std::string(w.long_name).empty());
      if (!a.is_positional()) {
        EXPECT_EQ(a.long_name(), w.long_name);
      }
      EXPECT_EQ(a.short_name(), w.short_name);
      EXPECT_EQ(a.kind(), w.kind);
      EXPECT_EQ(a.is_required(), w.required);
      EXPECT_EQ(a.default_val(), w.def == N ? std::nullopt : std::optional<std::string>(w.def));
      EXPECT_EQ(a.help_text(), w.help);
      EXPECT_EQ(a.env_name(), w.env == N ? "" : w.env);
      EXPECT_FALSE(a.is_hidden());
      EXPECT_FALSE(a.is_global());
    }
  }
}

TEST(Grammar, SubcommandTables) {
  struct Case {
    std::vector<std::string> path;
    std::vector<std::string> subs;
  };
  const Case cases[] = {
      {{"volume"}, {"create", "ls", "inspect", "rm", "snapshot", "show", "restore", "restores", "discard"}},
      {{"volume", "snapshot"}, {"create", "ls", "rm", "schedule", "runs", "logs"}},
      {{"db"}, {"create", "ls", "show", "rm"}},
      {{"job"}, {"create", "ls", "show", "update", "rm", "run", "runs", "logs"}},
      {{"backup"}, {"dest", "create", "update", "ls", "files", "run", "runs", "logs", "restore", "rm"}},
      {{"backup", "dest"}, {"create", "ls", "rm", "test"}},
      {{"notify"}, {"create", "ls", "show", "update", "rm", "test", "deliveries", "settings"}},
      {{"port"}, {"add", "rm", "get", "ls"}},
      {{"device"}, {"ls", "rm"}},
      {{"machine"}, {"init", "start", "stop", "rm", "status", "ssh"}},
      {{"host"}, {"setup"}},
      {{"registry"}, {"setup", "ls", "gc"}},
      {{"project"}, {"create", "ls", "rm", "env-add", "env-rm"}},
      {{"app"}, {"create", "ls", "show", "update", "rm", "deploy", "rollback", "deployments", "deploy-log", "logs", "exec", "restart", "scale", "top", "events", "env", "env-set", "webhook", "deploy-key", "previews"}},
  };
  for (const auto& c : cases) {
    const Command* cmd = find(c.path);
    ASSERT_NE(cmd, nullptr);
    std::vector<std::string> got;
    for (const auto& s : cmd->subcommands()) got.push_back(s.name());
    EXPECT_EQ(got, c.subs) << c.path[0];
  }
}

// The about texts and hidden aliases of the daemon-backed groups'
// subcommands, in the order of their help.
TEST(Grammar, SubcommandAboutTextsAndHiddenAliases) {
  struct Sub {
    const char* name;
    const char* alias;  // "-" for none
    const char* about;
  };
  struct Case {
    std::vector<std::string> path;
    std::vector<Sub> subs;
  };
  const Case cases[] = {
      {{"stack"},
       {{"deploy", N, "Deploy (or update) a stack from the compose file. Waits for the rollout unless -d"},
        {"ls", "list", "List stacks"},
        {"ps", N, "A stack's services and replicas"},
        {"rm", "remove", "Remove a stack (its instances and ports; volumes with --volumes)"},
        {"rollback", N, "Go back to the previous deployment, or --to a kept one"},
        {"deployments", N, "The stack's deployments, newest first"},
        {"env", N,
         "Print the stack's environment (what its file's ${VAR} resolves against on the daemon) as .env text"},
        {"env-set", N, "Replace the stack's environment with .env text from FILE (or stdin)"},
        {"scale", N, "Set replica counts: SERVICE=N ..."},
        {"redeploy", N, "Replace a service's replicas even though nothing changed (a moved tag)"},
        {"logs", N,
         "Recent output of a service's replicas, and of the last replica that failed to come up (kept from before it "
         "was deleted)"},
        {"exec", N,
         "Run a command in one of a service's replicas (not interactive): `kyv stack exec shop web -- ls -l`; -i "
         "feeds stdin"},
        {"config", N, "The compose file a stack runs, as deployed"}}},
      {{"template"},
       {{"ls", "list", "List templates (the built-in catalog and any added ones)"},
        {"show", "get",
         "A template's variables, apps and notes (and, for a Dokploy or Coolify template, how its translation went)"},
        {"deploy", N, "Deploy a template into a project environment as apps"},
        {"instances", N, "Deployed templates in the org"},
        {"rm", "remove", "Delete a deployed template: its apps (volumes are kept) and secrets"},
        {"catalog", N, "Catalogs added to the built-in one (adding and removing: platform admins)"}}},
      {{"template", "catalog"},
       {{"ls", "list", ""}, {"add", N, "Add a catalog: a host directory or an https URL"}, {"rm", "remove", ""}}},
      {{"app", "previews"},
       {{"ls", "list", "An app's previews (every app's without NAME)"},
        {"show", "get", "One preview and its deployments"},
        {"logs", N, "A preview deployment's log (default: the latest); -f follows it"},
        {"redeploy", N, "Build the pull request's head again and roll the preview"},
        {"rm", "remove", "Remove a preview: its service, volumes, images and records"}}},
  };
  for (const auto& c : cases) {
    const Command* group = find(c.path);
    ASSERT_NE(group, nullptr) << c.path.back();
    EXPECT_TRUE(group->requires_subcommand()) << c.path.back();
    ASSERT_EQ(group->subcommands().size(), c.subs.size()) << c.path.back();
    for (std::size_t i = 0; i < c.subs.size(); ++i) {
      const auto& got = group->subcommands()[i];
      const auto& want = c.subs[i];
      SCOPED_TRACE(c.path.back() + " " + want.name);
      EXPECT_EQ(got.name(), want.name);
      EXPECT_EQ(got.about_text(), want.about);
      EXPECT_TRUE(got.aliases().empty());
      if (want.alias != N) {
        const auto& hidden = got.hidden_aliases();
        EXPECT_NE(std::find(hidden.begin(), hidden.end(), want.alias), hidden.end());
      }
    }
  }
  const Command* previews = find({"app", "previews"});
  ASSERT_NE(previews, nullptr);
  EXPECT_EQ(previews->about_text(),
            "Preview deployments per pull request (settings: `previews` in `kyv app update -f`)");
  const Command* catalog = find({"template", "catalog"});
  ASSERT_NE(catalog, nullptr);
  EXPECT_TRUE(catalog->requires_subcommand());

  // The help lists no hidden alias.
  for (const auto& path :
       std::vector<std::vector<std::string>>{{"kyv", "stack"}, {"kyv", "template"}, {"kyv", "app", "previews"}}) {
    const std::string help = args::render_help(Cli::command(), path, false);
    EXPECT_EQ(help.find("list"), std::string::npos) << help;
    EXPECT_EQ(help.find("remove"), std::string::npos) << help;
  }
}

TEST(Grammar, GlobalOptionsHelpAndEnvironment) {
  struct Row {
    const char* id;
    const char* value_name;
    const char* env;
    const char* help;
  };
  const Row rows[] = {
      {"socket", "SOCKET", "INCUS_SOCKET", "incusd unix socket"},
      {"project", "PROJECT", "INCUS_PROJECT", "incus project (default: `default`, or the compose file's `project`)"},
      {"org", "ORG", "KYV_ORG",
       "The org to work in: its incus project, `kyv-<org>` (`kyv org ls`). Without it, `kyv create` and `kyv up` make "
       "plain sandboxes in incus' `default` project, outside every org; `--org default` is the default org, "
       "`kyv-default`"},
      {"files", "FILES", "",
       "Compose file(s), merged in order (default: ./kyv.yaml or ./kyv.yml). Also accepted after the compose-aware "
       "subcommands"},
      {"env_files", "ENV_FILES", "", "dotenv file(s) for ${VAR} interpolation (the environment wins)"},
      {"project_name", "PROJECT_NAME", "", "Compose project name (default: the file's `name`, else its directory)"},
      {"create_timeout", "CREATE_TIMEOUT", "", "Deadline for creating an instance (e.g. 10m)"},
      {"quiet", "QUIET", "", "Suppress progress lines on stderr"},
  };
  const auto& args = Cli::command().args();
  ASSERT_EQ(args.size(), std::size(rows));
  for (std::size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(args[i].id(), rows[i].id);
    EXPECT_EQ(args[i].value_name(), rows[i].value_name);
    EXPECT_EQ(args[i].env_name(), rows[i].env);
    EXPECT_EQ(args[i].help_text(), rows[i].help);
    EXPECT_FALSE(args[i].default_val().has_value()) << rows[i].id;
  }
  EXPECT_TRUE(Cli::command().find_arg("socket")->env_value_hidden());
}

// A command with a `--project` of its own lists one `--project`, its own;
// the incus project stays reachable there as --incus-project, and as
// --project everywhere else.
TEST(Grammar, OneProjectOptionPerCommand) {
  auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  auto count = [](const std::string& help, const std::string& what) {
    std::size_t n = 0;
    for (auto at = help.find(what); at != std::string::npos; at = help.find(what, at + 1)) ++n;
    return n;
  };
  for (const auto& path : std::vector<std::vector<std::string>>{
           {"kyv", "stack", "deploy"}, {"kyv", "app", "create"}, {"kyv", "db", "ls"}, {"kyv", "backup", "restore"}}) {
    const std::string help = args::render_help(Cli::command(), path, false, none);
    SCOPED_TRACE(path.back());
    EXPECT_EQ(count(help, "--project "), 1u) << help;
    EXPECT_EQ(count(help, "--incus-project <PROJECT> "), 1u) << help;
    EXPECT_EQ(count(help, "incus project (default"), 1u) << help;
    EXPECT_EQ(help.find("[aliases: --project"), std::string::npos) << help;
  }
  const std::string ps = args::render_help(Cli::command(), {"kyv", "ps"}, false, none);
  EXPECT_NE(ps.find("--project <PROJECT>"), std::string::npos) << ps;
  EXPECT_NE(ps.find("[aliases: --incus-project]"), std::string::npos) << ps;

  auto deploy = args::parse(Cli::command(),
                            {"kyv", "stack", "deploy", "--project", "shop", "--incus-project", "p1"}, none);
  EXPECT_EQ(deploy.get("project"), "p1");
  EXPECT_EQ(deploy.sub_matches()->sub_matches()->get("project"), "shop");
  auto before = args::parse(Cli::command(), {"kyv", "--project", "p2", "stack", "deploy"}, none);
  EXPECT_EQ(before.get("project"), "p2");
  EXPECT_FALSE(before.sub_matches()->sub_matches()->get("project"));
  EXPECT_EQ(args::parse(Cli::command(), {"kyv", "ps", "--project", "p3"}, none).get("project"), "p3");
  EXPECT_EQ(args::parse(Cli::command(), {"kyv", "ps", "--incus-project", "p4"}, none).get("project"), "p4");
}

// Values the grammar reads, and the ones it refuses.
TEST(Grammar, ValueReaders) {
  auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  struct Case {
    std::vector<std::string> argv;
    bool ok;
  };
  const Case cases[] = {
      {{"kyv", "registry", "setup", "--port", "65535"}, true},
      {{"kyv", "registry", "setup", "--port", "65536"}, false},
      {{"kyv", "registry", "setup", "--port", "-1"}, false},
      {{"kyv", "registry", "gc", "--keep", "0", "--dry-run"}, true},
      {{"kyv", "registry", "gc", "--keep", "x"}, false},
      {{"kyv", "build", ".", "--app", "web", "--arg", "A=1", "--arg", "B=2", "-d"}, true},
      {{"kyv", "build", "--app", "web"}, false},
      {{"kyv", "build", "."}, false},
      {{"kyv", "build", "", "--app", "web"}, false},
      {{"kyv", "cp", "a"}, false},
      {{"kyv", "cp", "a", "b", "c"}, false},
      {{"kyv", "tui", "--json"}, false},
      {{"kyv", "invite", "acme", "a@b.c", "--role", "nobody"}, true},
      {{"kyv", "ssh-proxy", "team1/web-1", "--as", "dev"}, true},
      {{"kyv", "ssh-proxy"}, false},
      {{"kyv", "host", "setup", "--dry-run", "--public-ingress", "--sandbox-egress"}, true},
      {{"kyv", "host", "teardown"}, false},
      {{"kyv", "machine", "init", "--cpus", "many"}, false},
      {{"kyv", "machine", "init", "--memory", "lots"}, false},
      {{"kyv", "machine", "ssh", "dev", "--", "ls", "-l"}, true},
      {{"kyv", "volume", "create", "data", "-c", "size=1GiB", "--pool", "p"}, true},
      {{"kyv", "volume", "create", "data", "size=1GiB"}, false},
      {{"kyv", "volume", "list"}, true},
      {{"kyv", "volume", "remove", "data"}, true},
      {{"kyv", "port", "get", "web", "http"}, true},
      {{"kyv", "port", "get", "web"}, false},
      {{"kyv", "device", "rm", "web"}, true},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.argv) line += a + " ";
    bool ok = true;
    try {
      args::parse(Cli::command(), c.argv, none);
    } catch (const args::ParseError& e) {
      ok = false;
      EXPECT_EQ(e.exit_code(), 2) << line;
    }
    EXPECT_EQ(ok, c.ok) << line;
  }
  auto b = args::parse(Cli::command(), {"kyv", "build", ".", "--app", "web", "--arg", "A=1", "--arg", "B=2"}, none);
  EXPECT_EQ(b.sub_matches()->list("args"), (std::vector<std::string>{"A=1", "B=2"}));
  auto inv = args::parse(Cli::command(), {"kyv", "invite", "acme", "a@b.c"}, none);
  EXPECT_EQ(inv.sub_matches()->get("role"), "member");
  EXPECT_FALSE(inv.sub_matches()->get("state_dir"));
  auto env = [](const std::string& n) -> std::optional<std::string> {
    if (n == "KYV_SERVE_STATE_DIR") return "/state";
    return std::nullopt;
  };
  auto setup = args::parse(Cli::command(), {"kyv", "registry", "setup"}, env);
  EXPECT_EQ(setup.sub_matches()->sub_matches()->get("state_dir"), "/state");
  auto invited = args::parse(Cli::command(), {"kyv", "invite", "acme", "a@b.c"}, env);
  EXPECT_EQ(invited.sub_matches()->get("state_dir"), "/state");
  auto given = args::parse(Cli::command(), {"kyv", "registry", "setup", "--state-dir", "/mine"}, env);
  EXPECT_EQ(given.sub_matches()->sub_matches()->get("state_dir"), "/mine");
  auto ssh = args::parse(Cli::command(), {"kyv", "machine", "ssh", "dev", "--", "ls", "-l"}, none);
  EXPECT_EQ(ssh.sub_matches()->sub_matches()->list("command"), (std::vector<std::string>{"ls", "-l"}));
  // Only the words after "--" are the command; the name keeps its default.
  auto bare = args::parse(Cli::command(), {"kyv", "machine", "ssh", "--", "uname", "-a"}, none);
  EXPECT_EQ(bare.sub_matches()->sub_matches()->get("name"), "kyv");
  EXPECT_EQ(bare.sub_matches()->sub_matches()->list("command"), (std::vector<std::string>{"uname", "-a"}));
  // A trailing command line keeps its own options.
  auto exec = args::parse(Cli::command(), {"kyv", "exec", "web", "ls", "-la", "--org", "x"}, none);
  EXPECT_EQ(exec.sub_matches()->list("argv"), (std::vector<std::string>{"ls", "-la", "--org", "x"}));
  EXPECT_FALSE(exec.get("org").has_value());
}

// The local sandbox commands accept exactly their grammar: conflicts and
// malformed values are usage errors (status 2) before any handler runs.
TEST(Grammar, LocalSandboxCommands) {
  auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  struct Case {
    std::vector<std::string> argv;
    bool ok;
  };
  const Case cases[] = {
      {{"kyv", "create", "web", "-i", "base"}, true},
      {{"kyv", "create", "web", "-i", "base", "--privileged"}, true},
      {{"kyv", "create", "web", "-i", "base", "--privileged=true"}, true},
      {{"kyv", "create", "web", "-i", "base", "--privileged=false"}, true},
      {{"kyv", "create", "web", "-i", "base", "--privileged=maybe"}, false},
      {{"kyv", "create", "web", "-i", "base", "--privileged", "false"}, true},
      {{"kyv", "create", "web", "-i", "base", "--privileged", "true"}, true},
      {{"kyv", "create", "web", "-i", "base", "--privileged", "maybe"}, false},
      {{"kyv", "create", "web", "-i", "base", "--privileged", "false", "--privileged"}, false},
      {{"kyv", "create", "web", "-i", "base", "--privileged", "--privileged"}, false},
      {{"kyv", "create", "web", "-i", "base", "--cpus", "1", "--cpus", "2"}, false},
      {{"kyv", "create", "web", "-i", "base", "--vm", "--vm"}, false},
      {{"kyv", "create", "web", "-i", "a", "-i", "b"}, false},
      {{"kyv", "create", "web"}, false},
      {{"kyv", "create", "-i", "base"}, false},
      {{"kyv", "create", "web", "-i", "base", "-f", "kyv.yaml"}, false},
      {{"kyv", "create", "web", "-i", "base", "-p", "80:80", "--port", "81:81", "--cpus", ""}, true},
      {{"kyv", "exec", "web", "--", "ls", "-l"}, true},
      {{"kyv", "exec", "web", "ls", "-l"}, true},
      {{"kyv", "exec", "web"}, false},
      {{"kyv", "exec", "web", "--"}, false},
      {{"kyv", "exec", "web", "-t", "-T", "--", "sh"}, false},
      {{"kyv", "exec", "web", "-i", "-n", "--", "sh"}, false},
      {{"kyv", "exec", "web", "-t", "-n", "--", "sh"}, true},
      {{"kyv", "exec", "web", "-T", "-i", "--", "sh"}, true},
      {{"kyv", "exec", "web", "-t", "-t", "--", "sh"}, false},
      {{"kyv", "exec", "web", "--timeout", "soon", "--", "sh"}, false},
      {{"kyv", "exec", "web", "--timeout", "10", "--", "sh"}, true},
      {{"kyv", "exec", "-w", "/work", "web", "--", "make", "test"}, true},
      {{"kyv", "port", "add", "web", "8080:80", "--search", "0"}, true},
      {{"kyv", "port", "add", "web", "8080:80", "--search", "65535"}, true},
      {{"kyv", "port", "add", "web", "8080:80", "--search", "65536"}, false},
      {{"kyv", "port", "add", "web", "8080:80", "--search", "-1"}, false},
      {{"kyv", "port", "add", "web", "8080:80", "extra"}, false},
      {{"kyv", "port", "ls", "--json", "web"}, true},
      {{"kyv", "port", "ls", "web", "extra"}, false},
      {{"kyv", "port", "get", "web", "http", "listen", "more"}, false},
      {{"kyv", "port", "rm", "web"}, true},
      {{"kyv", "port"}, false},
      {{"kyv", "device", "rm", "web"}, true},
      {{"kyv", "device", "ls"}, false},
      {{"kyv", "device", "ls", "web", "extra"}, false},
      {{"kyv", "device", "ls", "web", "--json", "--json"}, false},
      {{"kyv", "device"}, false},
      {{"kyv", "volume"}, false},
      {{"kyv", "volume", "ls", "--json", "--json"}, false},
      {{"kyv", "volume", "inspect", "data", "--json"}, true},
      {{"kyv", "volume", "restores"}, true},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.argv) line += a + " ";
    bool ok = true;
    try {
      args::parse(Cli::command(), c.argv, none);
    } catch (const args::ParseError& e) {
      ok = false;
      EXPECT_EQ(e.exit_code(), 2) << line;
    }
    EXPECT_EQ(ok, c.ok) << line;
  }
  // What --privileged reads as, wherever it stands; a word after it that is
  // not one of its values is left to the next argument.
  const struct {
    std::vector<std::string> argv;
    std::optional<std::string> privileged;
    std::string name;
  } privileged[] = {
      {{"web", "-i", "base"}, std::nullopt, "web"},
      {{"web", "-i", "base", "--privileged"}, "true", "web"},
      {{"web", "-i", "base", "--privileged", "true"}, "true", "web"},
      {{"web", "-i", "base", "--privileged", "false"}, "false", "web"},
      {{"web", "-i", "base", "--privileged=false"}, "false", "web"},
      {{"--privileged", "false", "web", "-i", "base"}, "false", "web"},
      {{"--privileged", "web", "-i", "base"}, "true", "web"},
      {{"-i", "base", "--privileged", "--vm", "web"}, "true", "web"},
  };
  for (const auto& c : privileged) {
    std::vector<std::string> argv{"kyv", "create"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    auto m = args::parse(Cli::command(), argv, none);
    EXPECT_EQ(m.sub_matches()->get("privileged"), c.privileged) << fmt::format("{}", fmt::join(c.argv, " "));
    EXPECT_EQ(m.sub_matches()->get("name"), c.name) << fmt::format("{}", fmt::join(c.argv, " "));
  }
  auto exec = args::parse(Cli::command(), {"kyv", "exec", "web", "--", "-x", "--help"}, none);
  EXPECT_EQ(exec.sub_matches()->list("argv"), (std::vector<std::string>{"-x", "--help"}));
  auto port = args::parse(Cli::command(), {"kyv", "port", "get", "web", "http"}, none);
  EXPECT_EQ(port.sub_matches()->sub_matches()->get("key"), "listen");
}

}  // namespace
}  // namespace kyv

namespace kyv {
namespace {

// The declared relations over a command of their own: each broken one a
// usage error in the parser's words, each kept one accepted, and a value
// from the environment never breaking one.
TEST(GrammarRelations, EachKindRefusedWithItsMessageAndAcceptedWithItsPartner) {
  using args::Arg;
  Command root("t", "");
  root.subcommand(Command("pair", "")
                      .arg(Arg::option("server").env("T_SERVER"))
                      .arg(Arg::flag("vm").conflicts_with("server"))
                      .arg(Arg::option("vm_cpus").long_name("vm-cpus").value_name("N").requires_arg("vm"))
                      .arg(Arg::option("builder").default_value("railpack").requires_arg("git"))
                      .arg(Arg::option("git")));
  root.subcommand(Command("unless", "")
                      .arg(Arg::option("database").required_unless("volume").conflicts_with("volume"))
                      .arg(Arg::option("volume").env("T_VOLUME")));
  root.subcommand(Command("group", "")
                      .arg(Arg::option("into").group("target"))
                      .arg(Arg::option("new").group("target").env("T_NEW")));
  struct Case {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string error;  // "" when accepted
  };
  const Case cases[] = {
      {{"pair", "--vm", "--server", "s"}, {}, "the argument '--vm' cannot be used with '--server <SERVER>'"},
      {{"pair", "--vm"}, {{"T_SERVER", "s"}}, ""},
      {{"pair", "--server", "s"}, {}, ""},
      {{"pair", "--vm-cpus", "2"}, {}, "the following required arguments were not provided:\n  --vm\n(needed by '--vm-cpus <N>')"},
      {{"pair", "--vm-cpus", "2", "--vm"}, {}, ""},
      // A default is not given: it needs nothing.
      {{"pair"}, {}, ""},
      {{"pair", "--builder", "x"}, {}, "the following required arguments were not provided:\n  --git <GIT>\n(needed by '--builder <BUILDER>')"},
      {{"pair", "--builder", "x", "--git", "g"}, {}, ""},
      {{"unless"}, {}, "the following required arguments were not provided:\n  --database <DATABASE>"},
      {{"unless", "--database", "d"}, {}, ""},
      {{"unless", "--volume", "v"}, {}, ""},
      {{"unless"}, {{"T_VOLUME", "v"}}, ""},
      {{"unless", "--database", "d", "--volume", "v"}, {}, "the argument '--database <DATABASE>' cannot be used with '--volume <VOLUME>'"},
      {{"unless", "--database", "d"}, {{"T_VOLUME", "v"}}, ""},
      {{"group"}, {}, "the following required arguments were not provided:\n  <--into <INTO>|--new <NEW>>"},
      {{"group", "--into", "a"}, {}, ""},
      {{"group", "--new", "b"}, {}, ""},
      {{"group"}, {{"T_NEW", "b"}}, ""},
      {{"group", "--into", "a", "--new", "b"}, {}, "the argument '--into <INTO>' cannot be used with '--new <NEW>'"},
      {{"group", "--into", "a"}, {{"T_NEW", "b"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    std::vector<std::string> argv = c.argv;
    argv.insert(argv.begin(), "t");
    auto getenv = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    try {
      args::parse(root, argv, getenv);
      EXPECT_EQ(c.error, "");
    } catch (const args::ParseError& e) {
      EXPECT_EQ(e.exit_code(), 2);
      EXPECT_EQ(e.text.rfind("error: " + c.error + "\n", 0), 0u) << e.text;
      EXPECT_NE(c.error, "") << e.text;
    }
  }
}

}  // namespace
}  // namespace kyv
