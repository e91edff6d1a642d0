#include "kyv/apps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "kyv/cli.h"
#include "kyv/kube.h"
#include "kyv/output.h"
#include "kyv/preview.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/record/json.h"
#include "kyv_core/record/yaml.h"
#include "kyv_core/text.h"
#include "kyv_daemon/app_args.h"
#include "kyv_daemon/kube/args.h"

namespace kyv::apps {

using args::Arg;
using args::Command;
using args::number;
using kyv_core::error::Error;
using nlohmann::json;
namespace tools = kyv_daemon::daemon::apps;
namespace act = kyv_daemon::daemon::kube::act;
namespace look = kyv_daemon::daemon::kube::look;

namespace {

constexpr auto kCall = std::chrono::seconds(60);
// The most kyv serve takes in one request.
constexpr std::size_t kMaxRequest = std::size_t{4} << 20;

std::string str(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// A count or id as a table shows it: "-" when the app has none yet (never deployed).
std::string count_text(const json& v) {
  return v.is_null() ? std::string("-") : v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Lines of a text: CR before LF dropped, no empty last line after a final LF.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (lf != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return out;
}

std::uint64_t deployment_id(const json& answer) {
  return unsigned_of(member(member(answer, "deployment"), "id")).value_or(0);
}

void write_out(const std::string& bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stdout); }

}  // namespace

json with_org(const std::optional<std::string>& org, json args) {
  if (org) args["org"] = *org;
  return args;
}

json with_org(const Ctx& ctx, json args) { return with_org(ctx.org, std::move(args)); }

std::optional<json> resources_arg(const std::optional<std::string>& cpus, const std::optional<std::string>& memory) {
  if (!cpus && !memory) return std::nullopt;
  json r = json::object();
  if (cpus) r["cpus"] = *cpus;
  if (memory) r["memory"] = *memory;
  return r;
}

std::pair<std::string, std::string> kv(const std::string& text, const std::string& what) {
  auto eq = text.find('=');
  if (eq == std::string::npos) {
    throw Error::invalid(fmt::format("{} {}: expected KEY=VALUE", what, kyv_core::text::quote(text)));
  }
  return {text.substr(0, eq), text.substr(eq + 1)};
}

std::string read_text(const std::optional<std::string>& path) {
  bool stdin_ = !path;
  if (path) {
    // "-" and "-/" name standard input; "./-" names a file.
    auto p = std::filesystem::path(*path);
    auto it = p.begin();
    stdin_ = it != p.end() && *it == "-" && (++it == p.end() || (it->empty() && ++it == p.end()));
  }
  std::string what = stdin_ ? "standard input" : *path;
  kyv_core::fd::UniqueFd owned;
  int fd = 0;
  if (!stdin_) {
    owned = kyv_core::fd::UniqueFd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (!owned) throw Error::invalid(fmt::format("cannot read {}: {}", *path, std::strerror(errno)));
    fd = owned.get();
  }
  std::optional<std::string> got;
  try {
    got = kube::read_at_most(fd, kMaxRequest);
  } catch (const Error& e) {
    if (stdin_) throw;
    throw Error::invalid(fmt::format("cannot read {}: {}", *path, e.message()));
  }
  if (!got) throw Error::invalid(fmt::format("{}: larger than 4 MiB, more than kyv serve takes in one request", what));
  if (!kyv_core::text::is_utf8(*got)) {
    if (stdin_) throw Error::invalid("standard input is not UTF-8 text");
    throw Error::invalid(fmt::format("cannot read {}: not UTF-8 text", *path));
  }
  return std::move(*got);
}

int follow(const std::optional<std::string>& org, const std::string& name, std::uint64_t deployment, const Call& call,
           kyv_core::clock::Clock& clock) {
  std::uint64_t offset = 0;
  for (;;) {
    json answer =
        call_via(call, tools::kAppDeploymentLog, {.name = name, .deployment = deployment, .offset = offset, .org = org},
                 kCall);
    // The deployment's own log, byte for byte.
    write_out(str(member(answer, "log")));
    if (auto next = unsigned_of(member(answer, "offset"))) offset = *next;
    if (member(answer, "finished") == true) {
      std::string status = str(member(answer, "status"));
      std::fflush(stdout);
      note(fmt::format("deployment {}: {}", deployment, status));
      return status == "done" ? 0 : 1;
    }
    clock.sleep_for(std::chrono::seconds(1));
  }
}

std::string warning_text(const json& answer) {
  const json& w = member(answer, "warning");
  if (!w.is_string()) return "";
  std::string out;
  for (const auto& line : lines_of(w.get<std::string>())) out += note_line("warning: " + line);
  return out;
}

void print_warning(const json& answer) {
  std::string t = warning_text(answer);
  std::fwrite(t.data(), 1, t.size(), stderr);
}

std::string app_text(const json& a) {
  auto line = [](const char* label, const std::string& value) {
    return fmt::format("{:<13}{}\n", std::string(label) + ":", clean(value));
  };
  std::string out = line("name", str(member(a, "name")));
  out += line("project", str(member(a, "project")) + " / " + str(member(a, "environment")));
  out += line("service", str(member(a, "service_name")));
  const json& source = member(a, "source");
  std::string src;
  if (member(source, "image").is_string()) {
    src = "image " + str(member(source, "image"));
  } else if (const json& git = member(source, "git"); member(git, "url").is_string()) {
    src = fmt::format("git {} @ {}", str(member(git, "url")), str(member(git, "ref")));
  }
  out += line("source", src);
  out += line("replicas", count_text(member(a, "replicas")));
  if (auto port = unsigned_of(member(a, "port"))) out += line("port", std::to_string(*port));
  out += line("deployment", count_text(member(a, "current_deployment")));
  const json& status = member(a, "status");
  if (member(status, "state").is_string()) {
    std::string st = str(member(status, "state"));
    if (member(status, "message").is_string()) st += ": " + str(member(status, "message"));
    out += line("status", st);
  }
  out += line("webhook", str(member(a, "webhook")));
  std::string env = str(member(a, "env"));
  if (!env.empty()) {
    out += "env:\n";
    for (const auto& l : lines_of(env)) out += "  " + clean(l) + "\n";
  }
  return out;
}

void print_app(const json& app) { write_out(app_text(app)); }

// ---- create ----

json build_args_map(const std::vector<std::string>& values, const std::string& what) {
  std::map<std::string, std::string> pairs;
  for (const auto& v : values) {
    auto [k, val] = kv(v, what);
    pairs[k] = val;
  }
  json out = json::object();
  for (const auto& [k, v] : pairs) out[k] = v;
  return out;
}

json create_args(const AppCreate& c) {
  json source;
  if (c.image) {
    source = {{"image", *c.image}};
  } else if (c.git) {
    json git = {{"url", *c.git}};
    if (c.reference) git["ref"] = *c.reference;
    if (c.subdir) git["subdir"] = *c.subdir;
    if (c.token_secret) {
      git["auth"] = {{"token_secret", *c.token_secret}};
    } else if (c.ssh_key_secret) {
      git["auth"] = {{"ssh_key_secret", *c.ssh_key_secret}};
    }
    source = {{"git", git}};
  } else {
    throw Error::invalid("give --image or --git");
  }
  json args = {{"name", c.name}, {"project", c.project}, {"source", source}};
  if (c.environment) args["environment"] = *c.environment;
  if (c.git && !c.image) {
    json builder = {{"type", c.builder}};
    if (c.dockerfile) builder["path"] = *c.dockerfile;
    args["build"] = {{"builder", builder}, {"args", build_args_map(c.build_args, "--build-arg")}};
  }
  std::string env;
  if (c.env_from) {
    env = read_text(c.env_from);
    // The first -e line must not be glued to the file's last one.
    if (!env.empty() && env.back() != '\n') env += '\n';
  }
  for (const auto& e : c.env) {
    auto [k, v] = kv(e, "--env");
    env += fmt::format("{}={}\n", k, v);
  }
  if (!env.empty()) args["env"] = env;
  if (c.port) args["port"] = *c.port;
  if (c.replicas) args["replicas"] = *c.replicas;
  if (!c.publish.empty()) args["ports"] = c.publish;
  if (!c.volumes.empty()) args["volumes"] = c.volumes;
  if (!c.domains.empty()) {
    json domains = json::array();
    for (const auto& d : c.domains) {
      auto slash = d.find('/');
      if (slash == std::string::npos) {
        domains.push_back({{"host", d}});
      } else {
        domains.push_back({{"host", d.substr(0, slash)}, {"path", d.substr(slash)}});
      }
    }
    args["domains"] = std::move(domains);
  }
  if (c.command) args["command"] = *c.command;
  if (auto r = resources_arg(c.cpus, c.memory)) args["resources"] = *r;
  return args;
}

AppCreate read_create(const args::Matches& m) {
  AppCreate c;
  c.name = *m.get("name");
  c.project = *m.get("project");
  c.environment = m.get("environment");
  c.image = m.get("image");
  c.git = m.get("git");
  if (!c.image && !c.git) {
    throw args::usage_error(Cli::command(), args::ErrorKind::MissingRequired,
                            "the following required arguments were not provided:\n  --git <GIT>");
  }
  c.reference = m.get("reference");
  c.subdir = m.get("subdir");
  c.token_secret = m.get("token_secret");
  c.ssh_key_secret = m.get("ssh_key_secret");
  c.builder = m.get("builder").value_or("railpack");
  c.dockerfile = m.get("dockerfile");
  c.build_args = m.list("build_args");
  c.env = m.list("env");
  c.env_from = m.get("env_from");
  c.port = number<std::uint16_t>(m.get("port"));
  c.replicas = number<std::uint32_t>(m.get("replicas"));
  c.publish = m.list("publish");
  c.volumes = m.list("volumes");
  c.domains = m.list("domains");
  c.command = m.get("command");
  c.cpus = m.get("cpus");
  c.memory = m.get("memory");
  c.deploy = m.flag("deploy");
  return c;
}

// ---- update ----

AppUpdate read_update(const args::Matches& m) {
  return AppUpdate{*m.get("name"),
                   m.get("file"),
                   m.get("image"),
                   m.get("reference"),
                   number<std::uint32_t>(m.get("replicas")),
                   number<std::uint16_t>(m.get("port")),
                   m.get("cpus"),
                   m.get("memory"),
                   m.flag("deploy")};
}

json update_patch(const AppUpdate& u) {
  json patch = json::object();
  if (u.file) {
    std::string text = read_text(u.file);
    try {
      patch = kyv_core::record::json::to_value(kyv_core::record::yaml::parse(text));
    } catch (const Error& e) {
      throw Error::invalid(fmt::format("the patch: {}", e.message()));
    }
    if (!patch.is_object()) throw Error::invalid("the patch must be a mapping");
  }
  if (u.image) patch["source"] = {{"image", *u.image}};
  if (u.reference) patch["source"] = {{"git", {{"ref", *u.reference}}}};
  if (u.replicas) patch["replicas"] = *u.replicas;
  if (u.port) patch["port"] = *u.port;
  if (auto r = resources_arg(u.cpus, u.memory)) patch["resources"] = *r;
  patch["name"] = u.name;
  return patch;
}

// ---- tables ----

std::string apps_text(const json& answer) {
  std::vector<std::vector<std::string>> rows = {{"NAME", "PROJECT", "ENVIRONMENT", "SOURCE", "REPLICAS", "DEPLOYMENT"}};
  for (const auto& a : list_of(answer, "apps")) {
    const json& source = member(a, "source");
    std::string src = member(source, "image").is_string() ? str(member(source, "image"))
                                                          : str(member(member(source, "git"), "url"));
    rows.push_back({str(member(a, "name")), str(member(a, "project")), str(member(a, "environment")), src,
                    count_text(member(a, "replicas")), count_text(member(a, "current_deployment"))});
  }
  return table_text(rows);
}

std::string deployments_text(const json& answer) {
  const json& current = member(answer, "current");
  std::vector<std::vector<std::string>> rows = {{"ID", "STATUS", "TRIGGER", "COMMIT", "IMAGE", "BY"}};
  for (const auto& d : list_of(answer, "deployments")) {
    const json& id = member(d, "id");
    std::string idc = id.dump(-1, ' ', false, json::error_handler_t::replace);
    if (id == current) idc += "*";
    std::string commit;
    if (const json& c = member(d, "commit"); member(c, "sha").is_string()) {
      commit = str(member(c, "sha")).substr(0, 8) + " " + str(member(c, "message"));
    }
    rows.push_back({idc, str(member(d, "status")), str(member(d, "trigger")), commit, str(member(d, "image")),
                    str(member(d, "by"))});
  }
  return table_text(rows);
}

std::string projects_text(const json& answer) {
  std::vector<std::vector<std::string>> rows = {{"PROJECT", "ENVIRONMENT", "STACK", "APPS"}};
  for (const auto& p : list_of(answer, "projects")) {
    for (const auto& e : list_of(p, "environments")) {
      std::string apps;
      for (const auto& a : list_of(e, "apps")) {
        if (!a.is_string()) continue;
        if (!apps.empty()) apps += ",";
        apps += a.get<std::string>();
      }
      rows.push_back({str(member(p, "name")), str(member(e, "name")), str(member(e, "stack")), apps});
    }
  }
  return table_text(rows);
}

std::string logs_text(const json& answer) {
  const json& logs = member(answer, "logs");
  if (!logs.is_object() || logs.empty()) return "";
  std::map<std::string, const json*> sorted;
  for (auto it = logs.begin(); it != logs.end(); ++it) sorted[it.key()] = &it.value();
  std::string out;
  for (const auto& [instance, text] : sorted) {
    for (const auto& line : lines_of(str(*text))) {
      // Replica output stays as the replica wrote it.
      if (sorted.size() == 1) {
        out += line + "\n";
      } else {
        auto slot = unsigned_of(member(member(answer, "replicas"), instance)).value_or(0);
        out += fmt::format("[{}] {}\n", slot, line);
      }
    }
  }
  return out;
}

std::string top_text(const json& answer) {
  auto compact = [](const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); };
  std::vector<std::vector<std::string>> rows = {{"REPLICA", "INSTANCE", "STATUS", "HEALTH", "CPU", "MEMORY"}};
  for (const auto& r : list_of(answer, "replicas")) {
    const json& cpu = member(r, "cpu_pct");
    rows.push_back({compact(member(r, "replica")), str(member(r, "instance")), str(member(r, "status")),
                    str(member(r, "health")), cpu.is_number() ? fmt::format("{:.1f}%", cpu.get<double>()) : "-",
                    kube::mem(member(r, "mem_bytes"))});
  }
  const json& total = member(answer, "total");
  return table_text(rows) + fmt::format("total: {} replica(s), {} CPU, {} memory\n", clean(compact(member(total, "replicas"))),
                                        kube::cpu(member(total, "cpu_pct")), kube::mem(member(total, "mem_bytes")));
}

std::string events_text(const json& answer) {
  std::string out;
  for (const auto& e : list_of(answer, "events")) {
    std::uint64_t s = unsigned_of(member(e, "at")).value_or(0) / 1000 % 86400;
    out += fmt::format("{:02}:{:02}:{:02}  {:<5}  {}\n", s / 3600, s % 3600 / 60, s % 60, clean(str(member(e, "level"))),
                       clean(str(member(e, "message"))));
  }
  return out;
}

// ---- grammar ----

namespace {

Arg name_arg() { return Arg::positional("name").required(); }

}  // namespace

Command app_command() {
  Command c("app",
            "Apps on the `kyv serve` daemon: an image or a repository, deployed into its project environment's stack "
            "(docs/guides/deploy-apps.md)");
  c.subcommand_required();
  c.subcommand(
      Command("create", "Create an app in a project's environment")
          .arg(name_arg())
          .arg(Arg::option("project").required())
          .arg(Arg::option("environment").help("Default: production"))
          .arg(Arg::option("image").conflicts_with("git").help(
              "Run this image. It names its registry: Docker Hub is docker:NAME[:TAG] or docker:OWNER/NAME[:TAG] "
              "(docker:nginx:1.27, docker:traefik/whoami), then ghcr:OWNER/NAME:TAG, quay:..., oci:HOST/PATH:TAG, "
              "registry:APP:TAG (the org's own builds); no prefix is an image already on the host. Looked up in its "
              "registry first: one it does not have is refused"))
          .arg(Arg::option("git").help("Build from this repository (https, ssh or git@host:owner/repo)"))
          .arg(Arg::option("reference").long_name("ref").value_name("REFERENCE").requires_arg("git").help(
              "Branch, tag or commit SHA (default main)"))
          .arg(Arg::option("subdir").requires_arg("git"))
          .arg(Arg::option("token_secret")
                   .long_name("token-secret")
                   .requires_arg("git")
                   .conflicts_with("ssh_key_secret")
                   .help("An org secret holding an HTTPS token for the repository"))
          .arg(Arg::option("ssh_key_secret")
                   .long_name("ssh-key-secret")
                   .requires_arg("git")
                   .help("An org secret holding an SSH deploy key (or run `kyv app deploy-key`)"))
          .arg(Arg::option("builder").requires_arg("git").help("railpack (default), nixpacks, dockerfile or buildpacks"))
          .arg(Arg::option("dockerfile").requires_arg("git").help("With --builder dockerfile: its path in the context"))
          .arg(Arg::option("build_args")
                   .long_name("build-arg")
                   .list()
                   .requires_arg("git")
                   .help("A build argument, K=V (repeatable)"))
          .arg(Arg::option("env").short_name('e').list().help(
              "KEY=VALUE (repeatable); KEY=${{secret.NAME}} for an org secret"))
          .arg(Arg::option("env_from").long_name("env-from").help("A .env file for the app's environment"))
          .arg(Arg::option("port").value_parser(args::whole<std::uint16_t>()))
          .arg(Arg::option("replicas").value_parser(args::whole<std::uint32_t>()))
          .arg(Arg::option("publish").short_name('p').list().help("A published host port, compose syntax (repeatable)"))
          .arg(Arg::option("volumes").short_name('v').long_name("volume").list().help(
              "A named volume, NAME:/path[:ro] (repeatable)"))
          .arg(Arg::option("domains").long_name("domain").list().help(
              "A domain, HOST[/PATH] (repeatable); served on --port"))
          .arg(Arg::option("command").help("The command, split like a shell would"))
          .arg(Arg::option("cpus").help("CPUs per replica, e.g. 2"))
          .arg(Arg::option("memory").help("Memory per replica: 512m, 2g, 2GiB"))
          .arg(Arg::flag("deploy").help("Deploy right away and follow the deployment")));
  c.subcommand(Command("ls", "List apps").hidden_alias("list").arg(Arg::option("project")).arg(Arg::flag("json")));
  c.subcommand(Command("show", "An app's settings")
                   .hidden_alias("get")
                   .arg(name_arg())
                   .arg(Arg::flag("json").help("Print app_get's answer as JSON")));
  c.subcommand(
      Command("update", "Change settings with a JSON or YAML merge patch from FILE (or stdin for -), and/or the flags")
          .arg(name_arg())
          .arg(Arg::option("file").short_name('f'))
          .arg(Arg::option("image").conflicts_with("reference").help(
              "A new image, written as for `kyv app create --image` (docker:traefik/whoami); looked up in its "
              "registry first"))
          .arg(Arg::option("reference").long_name("ref").value_name("REFERENCE"))
          .arg(Arg::option("replicas").value_parser(args::whole<std::uint32_t>()))
          .arg(Arg::option("port").value_parser(args::whole<std::uint16_t>()))
          .arg(Arg::option("cpus").help("CPUs per replica, e.g. 2"))
          .arg(Arg::option("memory").help("Memory per replica: 512m, 2g, 2GiB"))
          .arg(Arg::flag("deploy").help("Deploy after the change")));
  c.subcommand(Command("rm", "Delete an app (named volumes are kept)").hidden_alias("remove").arg(name_arg()));
  c.subcommand(Command("deploy", "Deploy and follow the deployment's log (exit 0 when done)")
                   .arg(name_arg())
                   .arg(Arg::flag("detach").short_name('d').help("Return once queued")));
  c.subcommand(
      Command("rollback", "Go back to a previous deployment (default: the last good one before the current) without building")
          .arg(name_arg())
          .arg(Arg::positional("deployment").value_parser(args::whole<std::uint64_t>()))
          .arg(Arg::flag("detach").short_name('d')));
  c.subcommand(Command("deployments", "An app's deployments, newest first").arg(name_arg()).arg(Arg::flag("json")));
  c.subcommand(Command("deploy-log", "A deployment's log (default: the latest); -f follows it")
                   .arg(name_arg())
                   .arg(Arg::positional("deployment").value_parser(args::whole<std::uint64_t>()))
                   .arg(Arg::flag("follow").short_name('f')));
  c.subcommand(
      Command("logs",
              "The app's replicas' recent output (kubectl logs): all of them, or one with --replica; --tail N, "
              "--since 10m")
          .arg(name_arg())
          .arg(Arg::option("replica")
                   .value_parser(args::whole<std::uint32_t>()).help("One replica's slot (default: all)"))
          .arg(Arg::option("tail").short_name('n')
                   .value_parser(args::whole<std::uint64_t>()).help("Lines per replica (default 200)"))
          .arg(Arg::option("since").help("Only lines newer than this, e.g. 10m")));
  Command exec("exec",
               "Run a command in one of the app's replicas, as kubectl exec does (not interactive): `kyv app exec web "
               "-- ls -l`; -i feeds stdin");
  exec.arg(name_arg());
  kube::add_exec_args(exec);
  c.subcommand(std::move(exec));
  c.subcommand(Command("restart", "Replace the app's replicas one by one with the same settings (kubectl rollout restart)")
                   .arg(name_arg())
                   .arg(Arg::flag("wait").help("Wait until the rollout settles")));
  c.subcommand(Command("scale", "Set the app's replica count (kubectl scale); 0 stops it")
                   .arg(name_arg())
                   .arg(Arg::positional("replicas").required().value_parser(args::whole<std::uint32_t>())));
  c.subcommand(Command("top", "Per replica CPU and memory now (kubectl top pods)").arg(name_arg()).arg(Arg::flag("json")));
  c.subcommand(Command("events", "Events about the app: deploys, rollouts, health, restarts")
                   .arg(name_arg())
                   .arg(Arg::flag("stack_wide").help("Also the events of the whole stack"))
                   .arg(Arg::flag("json")));
  c.subcommand(Command("env", "Print the app's environment as .env text").arg(name_arg()));
  c.subcommand(Command("env-set", "Replace the app's environment with .env text from FILE (or stdin)")
                   .arg(name_arg())
                   .arg(Arg::positional("file"))
                   .arg(Arg::flag("deploy")));
  c.subcommand(Command("webhook", "The webhook path and secret; --rotate makes a new secret")
                   .arg(name_arg())
                   .arg(Arg::flag("rotate")));
  c.subcommand(
      Command("deploy-key", "Generate an SSH deploy key for the app and print its public half").arg(name_arg()));
  c.subcommand(previews_command());
  return c;
}

Command project_command() {
  Command c("project", "Projects and their environments, for apps (docs/guides/deploy-apps.md)");
  c.subcommand_required();
  c.subcommand(Command("create", "Create a project (environments default to `production`)")
                   .arg(name_arg())
                   .arg(Arg::option("description"))
                   .arg(Arg::option("envs").long_name("env").list().help("An environment (repeatable)")));
  c.subcommand(Command("ls", "List projects with their environments and apps").hidden_alias("list").arg(Arg::flag("json")));
  c.subcommand(Command("rm", "Delete a project with no apps").hidden_alias("remove").arg(name_arg()));
  c.subcommand(Command("env-add", "Add an environment to a project")
                   .arg(Arg::positional("project").required())
                   .arg(Arg::positional("env").required()));
  c.subcommand(Command("env-rm", "Remove an environment with no apps from a project")
                   .arg(Arg::positional("project").required())
                   .arg(Arg::positional("env").required()));
  return c;
}

// ---- handlers ----

int app(const Ctx& ctx, const args::Matches& top) {
  const std::string& sub = *top.sub_name();
  const args::Matches& m = *top.sub_matches();
  auto call = [&]<class A>(Tool<A> tool, A args) { return call_in(ctx.org, tool, std::move(args), kCall); };
  if (sub == "create") {
    AppCreate c = read_create(m);
    json answer = call_json(tools::kAppCreate, with_org(ctx, create_args(c)), kCall);
    print_warning(answer);
    const json& a = member(answer, "app");
    std::string name = str(member(a, "name"));
    note(fmt::format("created app {}: service {}", name, str(member(a, "service_name"))));
    note(fmt::format("webhook: POST {} (secret: `kyv app webhook {}`)", str(member(a, "webhook")), name));
    if (!c.deploy) return 0;
    json deployed = call(tools::kAppDeploy, {.name = name});
    return follow(ctx.org, name, deployment_id(deployed));
  }
  if (sub == "ls") {
    json answer = call(tools::kAppList, {.project = m.get("project")});
    if (m.flag("json")) {
      print_json(member(answer, "apps"));
    } else {
      write_out(apps_text(answer));
    }
    return 0;
  }
  if (sub == "previews") return previews(ctx.org, read_previews(m));
  const std::string name = *m.get("name");
  if (sub == "show") {
    json answer = call(tools::kAppGet, {.name = name});
    if (m.flag("json")) {
      print_json(answer);
    } else {
      print_app(answer);
    }
    return 0;
  }
  if (sub == "update") {
    AppUpdate u = read_update(m);
    // The patch as given: a key of --file the tool does not take is the
    // daemon's to refuse.
    json answer = call_json(tools::kAppUpdate, with_org(ctx, update_patch(u)), kCall);
    print_warning(answer);
    if (!u.deploy) {
      print_app(member(answer, "app"));
      return 0;
    }
    json deployed = call(tools::kAppDeploy, {.name = name});
    return follow(ctx.org, name, deployment_id(deployed));
  }
  if (sub == "rm") {
    call(tools::kAppDelete, {.name = name});
    return 0;
  }
  if (sub == "deploy" || sub == "rollback") {
    std::optional<std::uint64_t> to;
    if (auto d = m.get("deployment")) to = *number<std::uint64_t>(d);
    json answer = sub == "deploy" ? call(tools::kAppDeploy, {.name = name})
                                  : call(tools::kAppRollback, {.name = name, .deployment = to});
    std::uint64_t id = deployment_id(answer);
    note(fmt::format("deployment {}{} queued", id, sub == "deploy" ? "" : " (rollback)"));
    if (m.flag("detach")) return 0;
    return follow(ctx.org, name, id);
  }
  if (sub == "deployments") {
    json answer = call(tools::kAppDeployments, {.name = name, .limit = 100});
    if (m.flag("json")) {
      print_json(member(answer, "deployments"));
    } else {
      write_out(deployments_text(answer));
    }
    return 0;
  }
  if (sub == "deploy-log") {
    std::optional<std::uint64_t> id = number<std::uint64_t>(m.get("deployment"));
    if (!id) {
      json answer = call(tools::kAppDeployments, {.name = name, .limit = 1});
      const json& list = list_of(answer, "deployments");
      if (!list.empty()) id = unsigned_of(member(list[0], "id"));
      if (!id) throw Error::invalid(fmt::format("app {} has no deployments", name));
    }
    if (m.flag("follow")) return follow(ctx.org, name, *id);
    json answer = call(tools::kAppDeploymentLog, {.name = name, .deployment = *id});
    write_out(str(member(answer, "log")));
    return 0;
  }
  if (sub == "logs") {
    json answer = call(look::kAppLogs, {.name = name,
                                        .replica = number<std::uint32_t>(m.get("replica")),
                                        .tail = number<std::uint64_t>(m.get("tail")),
                                        .since = m.get("since")});
    write_out(logs_text(answer));
    std::fflush(stdout);
    if (member(answer, "note").is_string()) note("kyv: " + str(member(answer, "note")));
    kube::print_failed_attempt(member(answer, "last_failed_attempt"));
    return 0;
  }
  if (sub == "exec") return kube::app_exec(ctx, name, kube::read_exec_args(m));
  if (sub == "restart") {
    auto compact = [](const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); };
    json answer = call_in(ctx.org, act::kAppRestart, {.name = name, .wait = m.flag("wait"), .timeout = "10m"},
                          std::chrono::seconds(660));
    note(fmt::format("restarting {} replica(s) of {}, one by one", compact(member(answer, "restarting")), name));
    if (m.flag("wait")) {
      const json& st = member(answer, "status");
      note(fmt::format("{}: {} ({}/{} healthy)", name, str(member(st, "state")), compact(member(st, "healthy")),
                       compact(member(st, "replicas"))));
    }
    return 0;
  }
  if (sub == "scale") {
    json answer = call(act::kAppScale, {.name = name, .replicas = *number<std::uint32_t>(m.get("replicas"))});
    note(str(member(answer, "message")));
    return 0;
  }
  if (sub == "top") {
    json answer = call(look::kAppTop, {.name = name});
    if (m.flag("json")) {
      print_json(answer);
    } else {
      write_out(top_text(answer));
    }
    return 0;
  }
  if (sub == "events") {
    json answer = call(look::kAppEvents, {.name = name, .stack_wide = m.flag("stack_wide")});
    if (m.flag("json")) {
      print_json(member(answer, "events"));
    } else {
      write_out(events_text(answer));
    }
    return 0;
  }
  if (sub == "env") {
    write_out(str(member(call(tools::kAppEnvGet, {.name = name}), "env")));
    return 0;
  }
  if (sub == "env-set") {
    std::string env = read_text(m.get("file"));
    call(tools::kAppEnvSet, {.name = name, .env = env});
    if (!m.flag("deploy")) return 0;
    return follow(ctx.org, name, deployment_id(call(tools::kAppDeploy, {.name = name})));
  }
  if (sub == "webhook") {
    json answer = call(tools::kAppWebhook, {.name = name, .rotate = m.flag("rotate")});
    write_out(fmt::format("path:   {}\nsecret: {}\n", clean(str(member(answer, "path"))),
                          clean(str(member(answer, "secret")))));
    return 0;
  }
  if (sub == "deploy-key") {
    json answer = call(tools::kAppDeployKey, {.name = name});
    write_out(clean(str(member(answer, "public_key"))) + "\n");
    std::fflush(stdout);
    note("add it to the repository's deploy keys (read-only)");
    return 0;
  }
  throw Error::invalid(fmt::format("the subcommand '{}' wasn't recognized", sub));
}

int project(const Ctx& ctx, const args::Matches& top) {
  const std::string& sub = *top.sub_name();
  const args::Matches& m = *top.sub_matches();
  auto call = [&]<class A>(Tool<A> tool, A args) { return call_in(ctx.org, tool, std::move(args), kCall); };
  if (sub == "create") {
    json answer = call(tools::kProjectCreate, {.name = *m.get("name"),
                                               .description = m.get("description").value_or(""),
                                               .environments = m.list("envs")});
    std::string envs;
    for (const auto& e : list_of(answer, "environments")) {
      if (!e.is_string()) continue;
      if (!envs.empty()) envs += ", ";
      envs += e.get<std::string>();
    }
    note(fmt::format("created project {} ({})", *m.get("name"), envs));
    return 0;
  }
  if (sub == "ls") {
    json answer = call(tools::kProjectList, {});
    if (m.flag("json")) {
      print_json(member(answer, "projects"));
    } else {
      write_out(projects_text(answer));
    }
    return 0;
  }
  if (sub == "rm") {
    call(tools::kProjectDelete, {.name = *m.get("name")});
    return 0;
  }
  if (sub == "env-add" || sub == "env-rm") {
    call(sub == "env-add" ? tools::kEnvironmentCreate : tools::kEnvironmentDelete,
         {.project = *m.get("project"), .name = *m.get("env")});
    return 0;
  }
  throw Error::invalid(fmt::format("the subcommand '{}' wasn't recognized", sub));
}

}  // namespace kyv::apps
