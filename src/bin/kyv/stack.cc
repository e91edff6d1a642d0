#include "kyv/stack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "kyv/apps.h"
#include "kyv/cli.h"
#include "kyv/kube.h"
#include "kyv/output.h"
#include "kyv/stack_follow.h"
#include "kyv_apps/app/env.h"
#include "kyv_core/compose.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/flex.h"
#include "kyv_core/record.h"
#include "kyv_core/record/json.h"
#include "kyv_core/record/yaml.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/stack/source.h"
#include "kyv_core/supervise.h"
#include "kyv_core/text.h"
#include "kyv_daemon/secret_args.h"
#include "kyv_daemon/stack_args.h"
#include "kyv_daemon/stack_deploy.h"

namespace kyv::stack {

using args::Arg;
using args::Command;
using args::number;
using kyv_core::error::Error;
using nlohmann::json;
namespace tools = kyv_daemon::daemon::tools;
using tools::stack_settings::kStackDeployments;
using tools::stack_settings::kStackEnvGet;
using tools::stack_settings::kStackEnvSet;

namespace {

constexpr auto kCall = std::chrono::seconds(60);
constexpr auto kRemove = std::chrono::seconds(400);
constexpr auto kLogs = std::chrono::seconds(120);
constexpr auto kSlack = std::chrono::seconds(60);

// ---- reading answers leniently ----

const json& member(const json& obj, const char* key) {
  static const json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }
std::string text(const json& obj, const char* key) { return text_of(member(obj, key)); }
// The member as compact JSON: a string with its quotes, null when missing.
std::string json_text_of(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string jtext(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return "null";
  return json_text_of(obj[key]);
}
std::size_t count_of(const json& obj, const char* key) {
  const json& v = member(obj, key);
  return v.is_array() ? v.size() : 0;
}
bool is_string(const json& obj, const char* key) { return member(obj, key).is_string(); }

// ---- local input ----

std::string read_limited(const std::string& what, int fd) {
  auto got = kube::read_at_most(fd, kMaxRequest);
  if (!got) throw Error::invalid(fmt::format("{}: larger than 4 MiB, more than kyv serve takes in one request", what));
  return std::move(*got);
}

// A file's text, read no further than kyv serve would take.
std::string read_file_limited(const std::filesystem::path& path) {
  kyv_core::fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    throw Error::invalid(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  }
  try {
    return read_limited(path.string(), fd.get());
  } catch (const Error& e) {
    if (e.kind() != kyv_core::error::Kind::Io) throw;
    throw Error::invalid(fmt::format("{}: {}", path.string(), e.message()));
  }
}

// Files named with -f that are plainly too large for one request are
// refused before the loader reads them whole.
void check_file_sizes(const Ctx& ctx) {
  for (const auto& f : ctx.files) {
    struct stat st{};
    if (::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxRequest) {
      throw Error::invalid(fmt::format("{}: larger than 4 MiB, more than kyv serve takes in one request", f));
    }
  }
}

kyv_core::compose::Project load_as(const Ctx& ctx, const std::string& name, kyv_core::compose::Variables vars) {
  check_file_sizes(ctx);
  kyv_core::compose::LoadOptions opts;
  for (const auto& f : ctx.files) opts.files.emplace_back(f);
  for (const auto& f : ctx.env_files) opts.env_files.emplace_back(f);
  opts.project_name = name;
  opts.variables = std::move(vars);
  opts.environment = kyv_core::compose::process_environment();
  return kyv_core::compose::load(opts);
}

void set_base_dir(json& args, const kyv_core::compose::Project& p) {
  std::string dir = p.dir.string();
  if (kyv_core::text::is_utf8(dir)) {
    args["base_dir"] = dir;
  } else {
    args["base_dir"] = nullptr;  // for_route refuses it on the local road
  }
}

// ---- the grammar ----

Arg name_arg() { return Arg::positional("name").required(); }
Arg json_arg() { return Arg::flag("json"); }
// The wait of a change, as `deploy` has it.
Arg detach_arg() {
  return Arg::flag("detach").short_name('d').help("Return once the change is accepted, without waiting for its rollout");
}
Arg timeout_arg() { return Arg::option("timeout").default_value("10m").help("How long to wait for the rollout"); }

}  // namespace

Command stack_command() {
  Command c("stack", "Deploy and manage stacks on the `kyv serve` daemon");
  c.subcommand_required();
  c.subcommand(
      Command("deploy", "Deploy (or update) a stack from the compose file. Waits for the rollout unless -d")
          .arg(Arg::option("files").short_name('f').long_name("file").value_name("FILES").list().help(
              "Compose file(s), merged in order"))
          .arg(Arg::positional("name").help("Stack name (default: the compose project name)"))
          .arg(Arg::flag("detach").short_name('d').help("Return once the deployment is accepted"))
          .arg(timeout_arg())
          .arg(Arg::option("project").help(
              "The project a new stack belongs to (made if missing; default: the project named like the stack). A "
              "stack never moves"))
          .arg(Arg::option("environment")
                   .long_name("env")
                   .value_name("ENVIRONMENT")
                   .requires_arg("project")
                   .help("The project's environment (default: production, else its first)"))
          .arg(Arg::flag("no_reuse_secrets").help(
              "Fail when a `file:`/`environment:` secret has no value, instead of deploying the value an earlier "
              "deploy stored")));
  c.subcommand(Command("ls", "List stacks").hidden_alias("list").arg(json_arg()));
  c.subcommand(Command("ps", "A stack's services and replicas").hidden_alias("status").arg(name_arg()).arg(json_arg()));
  c.subcommand(Command("rm", "Remove a stack (its instances and ports; volumes with --volumes)")
                   .hidden_alias("remove")
                   .arg(name_arg())
                   .arg(Arg::flag("volumes")));
  c.subcommand(Command("rollback", "Go back to the previous deployment, or --to a kept one")
                   .arg(name_arg())
                   .arg(Arg::option("to")
                            .value_parser(args::whole<std::uint64_t>())
                            .help("A deployment id (`kyv stack deployments`)"))
                   .arg(detach_arg())
                   .arg(timeout_arg()));
  c.subcommand(Command("deployments", "The stack's deployments, newest first").arg(name_arg()).arg(json_arg()));
  c.subcommand(Command("env",
                       "Print the stack's environment (what its file's ${VAR} resolves against on the daemon) as .env "
                       "text")
                   .arg(name_arg()));
  c.subcommand(Command("env-set", "Replace the stack's environment with .env text from FILE (or stdin)")
                   .arg(name_arg())
                   .arg(Arg::positional("file"))
                   .arg(Arg::flag("deploy").help("Redeploy the stack's file with it now")));
  c.subcommand(Command("scale", "Set replica counts: SERVICE=N ...")
                   .arg(name_arg())
                   .arg(Arg::positional("services").list().required())
                   .arg(detach_arg())
                   .arg(timeout_arg()));
  c.subcommand(Command("redeploy", "Replace a service's replicas even though nothing changed (a moved tag)")
                   .arg(name_arg())
                   .arg(Arg::positional("service").required())
                   .arg(detach_arg())
                   .arg(timeout_arg()));
  c.subcommand(Command("logs",
                       "Recent output of a service's replicas, and of the last replica that failed to come up (kept "
                       "from before it was deleted)")
                   .arg(name_arg())
                   .arg(Arg::positional("service").required())
                   .arg(Arg::option("slot").value_parser(args::whole<std::uint32_t>()))
                   .arg(Arg::option("lines")
                            .short_name('n')
                            .alias("tail")
                            .default_value("100")
                            .value_parser(args::whole<std::uint64_t>())
                            .help("Lines per replica"))
                   .arg(Arg::option("since").help("Only lines newer than this: a duration (10m) or an RFC 3339 time"))
                   .arg(Arg::flag("failed").help("Only the output of the last replica that failed to come up")));
  Command exec("exec",
               "Run a command in one of a service's replicas (not interactive): `kyv stack exec shop web -- ls -l`; "
               "-i feeds stdin");
  exec.arg(name_arg()).arg(Arg::positional("service").required());
  kube::add_exec_args(exec);
  c.subcommand(std::move(exec));
  c.subcommand(Command("config", "The compose file a stack runs, as deployed").arg(name_arg()));
  return c;
}

// ---- the record ----

StackCmd read(const args::Matches& top) {
  const auto [s, m] = subcommand(top);
  if (s == "deploy") {
    return Deploy{m.list("files"),   m.get("name"),        m.flag("detach"),          m.get("timeout").value_or("10m"),
                  m.get("project"), m.get("environment"), m.flag("no_reuse_secrets")};
  }
  if (s == "ls") return Ls{m.flag("json")};
  if (s == "ps") return Ps{required_value(m, "name"), m.flag("json")};
  if (s == "rm") return Rm{required_value(m, "name"), m.flag("volumes")};
  if (s == "rollback") {
    return Rollback{required_value(m, "name"), number<std::uint64_t>(m.get("to")), m.flag("detach"),
                    m.get("timeout").value_or("10m")};
  }
  if (s == "deployments") return Deployments{required_value(m, "name"), m.flag("json")};
  if (s == "env") return Env{required_value(m, "name")};
  if (s == "env-set") return EnvSet{required_value(m, "name"), m.get("file"), m.flag("deploy")};
  if (s == "scale") {
    return Scale{required_value(m, "name"), m.list("services"), m.flag("detach"), m.get("timeout").value_or("10m")};
  }
  if (s == "redeploy") {
    return Redeploy{required_value(m, "name"), required_value(m, "service"), m.flag("detach"),
                    m.get("timeout").value_or("10m")};
  }
  if (s == "logs") {
    return Logs{required_value(m, "name"),
                required_value(m, "service"),
                number<std::uint32_t>(m.get("slot")),
                number<std::size_t>(m.get("lines")).value_or(100),
                m.get("since"),
                m.flag("failed")};
  }
  if (s == "exec") return Exec{required_value(m, "name"), required_value(m, "service"), kube::read_exec_args(m)};
  if (s == "config") return Config{required_value(m, "name")};
  throw args::usage_error(Cli::command(), args::ErrorKind::InvalidSubcommand,
                          fmt::format("the subcommand '{}' wasn't recognized", s));
}

// ---- deploy arguments ----

namespace {

// The file's own text with the variables and secrets the daemon cannot
// fill itself; `remote_only` says the form was chosen for the road (a
// remote daemon takes no document resolved elsewhere), not for a stored
// environment.
json text_form(const Ctx& ctx, const std::string& name, const std::string& env_text, bool wait,
               const std::string& timeout, bool remote_only) {
  kyv_core::compose::Variables daemon_env;
  auto parsed = kyv_apps::app::env::EnvFile::parse(env_text);  // vars() points into it
  for (const auto& v : parsed.vars()) {
    daemon_env[std::string(v.name)] = std::string(v.value);
  }
  auto project = load_as(ctx, name, daemon_env);
  if (project.files.size() != 1 && remote_only) {
    throw Error::invalid(fmt::format(
        "a kyv serve reached through KYV_URL takes a stack as one compose file's text: deploy {} from one compose "
        "file (not {})",
        name, project.files_display()));
  }
  if (project.files.size() != 1) {
    throw Error::invalid(fmt::format(
        "stack {} has an environment on the daemon, which resolves its ${{VAR}}: deploy it from one compose file "
        "(not {})",
        name, project.files_display()));
  }
  std::string compose = read_file_limited(project.files.front());
  kyv_core::record::node::Node doc;
  try {
    doc = kyv_core::record::yaml::parse(compose);
  } catch (const Error& e) {
    throw Error::invalid(e.message());
  }
  json vars = json::object();
  for (const auto& ref : kyv_core::stack::source::referenced_vars(doc)) {
    if (daemon_env.contains(ref)) continue;
    if (auto v = project.lookup(ref)) vars[ref] = *v;
  }
  // The daemon fills the secrets whose variable it defines itself.
  auto file = project.compose;
  std::erase_if(file.secrets, [&](const auto& entry) {
    return entry.second.environment && daemon_env.contains(*entry.second.environment);
  });
  auto values = kyv_core::supervise::resolve_secret_values(file, project.dir,
                                                           [&](std::string_view v) { return project.lookup(v); });
  json secrets = json::object();
  for (const auto& [key, value] : values) {
    if (!kyv_core::text::is_utf8(value)) {
      throw Error::invalid(fmt::format("secret {} is not UTF-8 text", kyv_core::text::quote(key)));
    }
    secrets[key] = value;
  }
  json args = json::object();
  args["name"] = name;
  args["compose"] = std::move(compose);
  args["vars"] = std::move(vars);
  args["secrets"] = std::move(secrets);
  set_base_dir(args, project);
  args["wait"] = wait;
  args["timeout"] = timeout;
  return args;
}

}  // namespace

json env_deploy_args(const Ctx& ctx, const std::string& name, const std::string& env_text, bool wait,
                     const std::string& timeout) {
  return text_form(ctx, name, env_text, wait, timeout, false);
}

json resolved_deploy_args(const Ctx& ctx, const std::string& name, bool wait, const std::string& timeout) {
  auto project = load_as(ctx, name, {});
  json args = kyv_core::stack::local_deploy_args(project, name, wait, timeout);
  set_base_dir(args, project);
  return args;
}

void for_route(json& args, bool local) {
  if (!args.is_object() || !args.contains("base_dir")) return;
  if (!local) {
    args.erase("base_dir");
    return;
  }
  if (!args["base_dir"].is_string()) {
    throw Error::invalid("the compose project's directory is not UTF-8 text, so kyv serve cannot be told it");
  }
}

namespace {
bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }
}  // namespace

json deploy_args(const Ctx& ctx, const DeployOptions& o) {
  bool stored = o.env_text && !blank(*o.env_text);
  // A remote daemon takes only the file's text: its variables then all
  // come from here, as the resolved form would have filled them.
  json args = stored      ? env_deploy_args(ctx, o.name, *o.env_text, o.wait, o.timeout)
              : !o.local ? text_form(ctx, o.name, "", o.wait, o.timeout, true)
                         : resolved_deploy_args(ctx, o.name, o.wait, o.timeout);
  for_route(args, o.local);
  if (o.project) args["project"] = *o.project;
  if (o.environment) args["environment"] = *o.environment;
  if (o.no_reuse_secrets) args["reuse_secrets"] = false;
  return args;
}

// ---- reused secrets ----

std::string reused_text(const std::string& stack, const json& answer, const Inspect& inspect) {
  const json& reused = member(answer, "reused_secrets");
  if (!reused.is_array()) return {};
  std::string out;
  for (const auto& s : reused) {
    if (!s.is_string()) continue;
    std::string secret = s.get<std::string>();
    std::string when = "an earlier deploy";
    if (auto desc = inspect(fmt::format("{}_{}", stack, secret))) {
      const json& at = member(*desc, "updated_at");
      if (at.is_number_unsigned()) {
        when = fmt_time(at.get<std::uint64_t>());
      } else if (at.is_number_integer() && at.get<std::int64_t>() >= 0) {
        when = fmt_time(static_cast<std::uint64_t>(at.get<std::int64_t>()));
      }
    }
    out += note_line(fmt::format("warning: secret {}: no value given; reusing the value stored on {}", secret, when));
  }
  return out;
}

void warn_reused(const Ctx& ctx, const std::string& stack, const json& answer) {
  std::string text = reused_text(stack, answer, [&](const std::string& secret) -> std::optional<json> {
    try {
      return call_in(ctx.org, kyv_daemon::daemon::secret_hooks::kSecretInspect, {.name = secret}, kCall);
    } catch (const Error&) {
      return std::nullopt;  // the warning says "an earlier deploy" instead
    }
  });
  std::fflush(stdout);
  std::fputs(text.c_str(), stderr);
}

// ---- the status display ----

StackText stack_text(const json& status) {
  StackText out;
  std::vector<std::vector<std::string>> rows{{"SERVICE", "STATE", "REPLICAS", "INSTANCE", "STATUS", "HEALTH", "IP"}};
  const json& services = member(status, "services");
  if (!services.is_array()) {
    out.table = table_text(rows);
    return out;
  }
  std::string stack = is_string(status, "name") ? text(status, "name") : "STACK";
  for (const auto& s : services) {
    std::vector<std::string> cells{text(s, "service"), text(s, "state"),
                                   fmt::format("{}/{}", jtext(s, "healthy"), jtext(s, "replicas"))};
    const json& instances = member(s, "instances");
    if (!instances.is_array() || instances.empty()) {
      auto row = cells;
      for (int i = 0; i < 4; ++i) row.emplace_back("-");
      rows.push_back(std::move(row));
    } else {
      bool first = true;
      for (const auto& r : instances) {
        std::vector<std::string> row = first ? cells : std::vector<std::string>(3);
        first = false;
        std::string st = text(r, "status");
        for (auto& ch : st) {
          if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        }
        row.push_back(text(r, "name"));
        row.push_back(std::move(st));
        row.push_back(text(r, "health"));
        row.push_back(is_string(r, "ip") ? text(r, "ip") : "-");
        rows.push_back(std::move(row));
      }
    }
    if (!s.is_object()) continue;
    std::string svc = text(s, "service");
    if (is_string(s, "message")) out.notes += note_line(fmt::format("{}: {}", svc, text(s, "message")));
    const json& failed = member(s, "last_failed_attempt");
    if (failed.is_object() && is_string(failed, "instance")) {
      out.notes += note_line(fmt::format(
          "{}: the last replica that failed to come up, {}, left {} line(s) of output: kyv stack logs {} {} --failed",
          svc, text(failed, "instance"), jtext(failed, "output_lines"), stack, svc));
    }
    const json& ports = member(s, "ports");
    if (ports.is_array()) {
      for (const auto& p : ports) {
        std::string err = is_string(p, "error") ? ": " + text(p, "error") : std::string();
        out.notes += note_line(fmt::format("{}: {} -> :{} ({} backends){}", svc, text(p, "listen"), jtext(p, "target"),
                                           count_of(p, "backends"), err));
      }
    }
    const json& domains = member(s, "domains");
    if (domains.is_array()) {
      for (const auto& d : domains) {
        std::string label;
        if (is_string(d, "url")) {
          label = text(d, "url");
        } else {
          std::string path = text(d, "path");
          label = text(d, "host") + (path == "/" ? std::string() : path);
        }
        std::string msg = is_string(d, "message") ? ": " + text(d, "message") : std::string();
        out.notes += note_line(fmt::format("{}: {} ({}, cert {}, {} upstreams){}", svc, label, text(d, "state"),
                                           text(d, "cert"), count_of(d, "upstreams"), msg));
      }
    }
  }
  out.table = table_text(rows);
  return out;
}

void print_stack(const json& status) {
  StackText t = stack_text(status);
  std::fwrite(t.table.data(), 1, t.table.size(), stdout);
  std::fflush(stdout);
  std::fwrite(t.notes.data(), 1, t.notes.size(), stderr);
}

// ---- scale items ----

std::vector<ScaleItem> scale_items(const std::vector<std::string>& items) {
  std::vector<ScaleItem> out;
  for (const auto& item : items) {
    auto eq = item.find('=');
    if (eq == std::string::npos) {
      throw Error::invalid(fmt::format("{}: expected SERVICE=REPLICAS", kyv_core::text::quote(item)));
    }
    std::string_view n = std::string_view(item).substr(eq + 1);
    if (n.starts_with('+')) n.remove_prefix(1);
    auto replicas = args::parse_whole(n, std::numeric_limits<std::uint32_t>::max());
    if (!replicas) throw Error::invalid(fmt::format("{}: replicas must be a number", kyv_core::text::quote(item)));
    out.push_back(ScaleItem{item.substr(0, eq), static_cast<std::uint32_t>(*replicas)});
  }
  return out;
}

// ---- the roll report ----

std::string rolled_text(const std::string& name, const json& answer) {
  std::string out = note_line(fmt::format("{}: version {}", name, jtext(answer, "version")));
  const json& services = member(answer, "services");
  if (services.is_array() && !services.empty()) {
    for (const auto& s : services) {
      std::string action = text(s, "action");
      std::string what = action == "restart" ? "restarting its replicas in place"
                         : action == "roll"
                             ? "rolling its replicas"
                             : fmt::format("not cycled (on_change: none): files updated, the app keeps v{} until it "
                                           "next starts",
                                           jtext(s, "from"));
      // A cycle that failed says so: the new version is stored all the same.
      if (is_string(s, "error")) what += fmt::format("; it failed: {}", text(s, "error"));
      out += note_line(fmt::format("{}/{}: {} v{} -> v{}: {}", text(s, "stack"), text(s, "service"), text(s, "key"),
                                   jtext(s, "from"), jtext(s, "to"), what));
    }
  } else if (member(answer, "rolled").is_array()) {
    for (const auto& r : member(answer, "rolled")) {
      out += note_line(fmt::format("{}: rolling to the new version", text_of(r)));
    }
  }
  if (member(answer, "skipped").is_array()) {
    for (const auto& s : member(answer, "skipped")) {
      out += note_line(fmt::format("{} {}: {}", text(s, "kind"), text(s, "name"), text(s, "reason")));
    }
  }
  return out;
}

void print_rolled(const std::string& name, const json& answer) {
  std::fflush(stdout);
  std::fputs(rolled_text(name, answer).c_str(), stderr);
}

// ---- the handler ----

namespace {

// A tool's call in the command's org.
template <class A>
json do_call(const Ctx& ctx, Tool<A> tool, A args, Duration limit) {
  return call_in(ctx.org, tool, std::move(args), limit);
}

void print_changes(const json& answer) {
  const json& changes = member(answer, "changes");
  if (!changes.is_array()) return;
  for (const auto& c : changes) note(fmt::format("{}: {}", text(c, "service"), text(c, "change")));
}

void write_out(const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f')) {
    s.pop_back();
  }
  return s;
}

// How long a rollout may be waited for. A deploy's call waits for it and
// 60 s more: refused where the sum would not fit the clock's range.
Duration rollout_limit(const std::string& timeout) {
  auto parsed = kyv_core::flex::parse_duration(timeout);
  if (!parsed) throw Error::invalid(parsed.error());
  constexpr std::uint64_t most =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000) - 120;
  if (parsed->secs > most) throw Error::invalid(fmt::format("--timeout {}: too long", timeout));
  return parsed->to_nanos();
}

// A change's call and the wait that follows it, in the command's org.
struct Waiting {
  Call call;
  FollowOptions options;
};

Waiting waiting(const Ctx& ctx, const std::string& name, const std::string& timeout, bool detach) {
  Waiting w;
  w.call = [&ctx](const std::string& tool, const json& args, Duration limit) {
    return call(tool, apps::with_org(ctx, args), limit);
  };
  if (detach) return w;
  w.options.limit = rollout_limit(timeout);
  // The rollout's lines are for a person watching; a script gets the end.
  w.options.progress = !ctx.quiet && ::isatty(2) == 1;
  const std::string org = ctx.org.value_or("default");
  w.options.events_key = org == "default" ? name : fmt::format("{}/{}", org, name);
  return w;
}

// The events' counter just before a change, when its lines are shown.
void mark(Waiting& w) {
  if (w.options.progress) w.options.since = events_mark(w.call);
}

int run(const Ctx& ctx, const Deploy& d) {
  std::string name = d.name ? *d.name : ctx.load().name;
  const std::string& timeout = d.timeout;
  Duration limit = rollout_limit(timeout) + kSlack;

  // Only a stack that does not exist yet has no environment; any other
  // failure (a token that may not read it, say) must not send the file
  // resolved against this shell instead.
  std::optional<std::string> env_text;
  try {
    json env = do_call(ctx, kStackEnvGet, {.name = name}, kCall);
    if (member(env, "env").is_string()) env_text = text(env, "env");
  } catch (const Error& e) {
    if (!e.is_not_found()) throw;
  }
  bool wait = !d.detach;
  json args = deploy_args(ctx, DeployOptions{name, env_text, wait, timeout, d.project, d.environment,
                                             d.no_reuse_secrets, calls_local_daemon()});

  // Built as the dashboard and the templates command build it
  // (kyv_core::stack::local_deploy_args), as JSON: the stack commands' tests
  // deploy through a daemon, which refuses an argument it does not take.
  json answer = call_json(kyv_daemon::daemon::stack_deploy::kStackDeploy, apps::with_org(ctx, std::move(args)), limit);
  if (member(answer, "warnings").is_array()) {
    for (const auto& w : member(answer, "warnings")) note(fmt::format("warning: {}", text_of(w)));
  }
  warn_reused(ctx, name, answer);
  const json& owner = member(answer, "owner");
  if (is_string(owner, "project") && is_string(owner, "environment")) {
    note(fmt::format("stack {}: project {}, environment {}", name, text(owner, "project"), text(owner, "environment")));
  }
  if (member(answer, "changes").is_array()) {
    for (const auto& c : member(answer, "changes")) {
      note(fmt::format("{}: {} (rev {}, {} replicas)", text(c, "service"), text(c, "change"), text(c, "rev"),
                       jtext(c, "replicas")));
    }
  }
  if (!wait) return 0;
  const json& status = member(answer, "status");
  print_stack(status);
  const json& services = member(status, "services");
  if (!services.is_array()) return 0;
  for (const auto& s : services) {
    if (!s.is_object() || text(s, "state") != "converged") return 1;
  }
  return 0;
}

int run(const Ctx& ctx, const Ls& l) {
  json answer = do_call(ctx, tools::kStackList, {}, kCall);
  const json& stacks = member(answer, "stacks");
  if (l.json) {
    print_json(stacks);
    return 0;
  }
  std::set<std::string> orgs;
  if (stacks.is_array()) {
    for (const auto& s : stacks) orgs.insert(text(s, "org"));
  }
  bool show_org = !ctx.org || orgs.size() > 1;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> header{"NAME", "SERVICES", "CONVERGED", "DEPLOYED BY"};
  if (show_org) header.insert(header.begin(), "ORG");
  rows.push_back(std::move(header));
  if (stacks.is_array()) {
    for (const auto& s : stacks) {
      std::vector<std::string> row{text(s, "name"), std::to_string(count_of(s, "services")), jtext(s, "converged"),
                                   text(s, "deployed_by")};
      if (show_org) row.insert(row.begin(), text(s, "org"));
      rows.push_back(std::move(row));
    }
  }
  table(rows);
  return 0;
}

int run(const Ctx& ctx, const Deployments& d) {
  json answer = do_call(ctx, kStackDeployments, {.name = d.name, .limit = 100}, kCall);
  const json& list = member(answer, "deployments");
  if (d.json) {
    print_json(list);
    return 0;
  }
  std::vector<std::vector<std::string>> rows{{"ID", "ACTION", "STATUS", "BY", "SERVICES", "CREATED"}};
  if (list.is_array()) {
    for (const auto& d : list) {
      std::string services;
      if (member(d, "services").is_array()) {
        for (const auto& s : member(d, "services")) {
          if (!s.is_string()) continue;
          if (!services.empty()) services += ",";
          services += s.get<std::string>();
        }
      }
      auto created = unsigned_of(member(d, "created_at"));
      rows.push_back({jtext(d, "id"), text(d, "action"), text(d, "status"), text(d, "actor"), services,
                      created ? fmt_time(*created) : std::string("-")});
    }
  }
  table(rows);
  return 0;
}

int run(const Ctx& ctx, const EnvSet& e) {
  const std::string& name = e.name;
  const auto& file = e.file;
  std::string env;
  if (file && *file != "-") {
    env = read_file_limited(*file);
    if (!kyv_core::text::is_utf8(env)) throw Error::invalid(fmt::format("{}: not UTF-8 text", *file));
  } else {
    env = read_limited("stdin", 0);
    if (!kyv_core::text::is_utf8(env)) throw Error::invalid("stdin: not UTF-8 text");
  }
  bool redeploy = e.deploy;
  json answer = do_call(ctx, kStackEnvSet, {.name = name, .env = env, .deploy = redeploy}, kCall);
  warn_reused(ctx, name, answer);
  print_changes(answer);
  const json& id = member(member(answer, "deployment"), "id");
  if (id.is_number_unsigned() || (id.is_number_integer() && id.get<std::int64_t>() >= 0)) {
    note(fmt::format("deployment {}: kyv stack deployments {}", json_text_of(id), name));
  }
  return 0;
}

int run(const Ctx& ctx, const Logs& l) {
  json answer = do_call(
      ctx, tools::kStackLogs,
      {.name = l.name, .service = l.service, .slot = l.slot, .tail = l.lines, .since = l.since, .failed = l.failed},
      kLogs);
  const json& logs = member(answer, "logs");
  if (logs.is_object()) {
    std::string out;
    for (const auto& [replica, body] : logs.items()) {
      out += note_line(fmt::format("==> {} <==", replica));
      out += trim_end(text_of(body)) + "\n";
    }
    write_out(out);
  }
  if (is_string(answer, "note")) note(fmt::format("kyv: {}", text(answer, "note")));
  const json& attempt = member(answer, "last_failed_attempt");
  if (l.failed) {
    std::string instance = is_string(attempt, "instance") ? text(attempt, "instance") : "?";
    note(fmt::format("kyv: {} failed to come up ({})", instance, text(attempt, "reason")));
    if (is_string(attempt, "output_note")) {
      note(fmt::format("kyv: no output: {}", text(attempt, "output_note")));
    } else {
      write_out(trim_end(text(attempt, "output")) + "\n");
    }
  } else {
    kube::print_failed_attempt(attempt);
  }
  return 0;
}

int run(const Ctx& ctx, const Config& c) {
  json answer = do_call(ctx, tools::kStackConfig, {.name = c.name}, kCall);
  std::string yaml;
  try {
    yaml = kyv_core::record::yaml::print(kyv_core::record::json::from_value(member(answer, "file")));
  } catch (const Error& e) {
    throw Error::invalid(e.message());
  }
  write_out(yaml);
  return 0;
}

int run(const Ctx& ctx, const Ps& p) {
  json answer = do_call(ctx, tools::kStackStatus, {.name = p.name}, kCall);
  if (p.json) {
    print_json(answer);
  } else {
    print_stack(answer);
  }
  return 0;
}

int run(const Ctx& ctx, const Rm& r) {
  do_call(ctx, tools::kStackRemove, {.name = r.name, .volumes = r.volumes}, kRemove);
  return 0;
}

int run(const Ctx& ctx, const Rollback& r) {
  Waiting w = waiting(ctx, r.name, r.timeout, r.detach);
  mark(w);
  json answer = do_call(ctx, tools::kStackRollback, {.name = r.name, .to = r.to}, kCall);
  warn_reused(ctx, r.name, answer);
  print_changes(answer);
  if (r.detach) return 0;
  auto id = unsigned_of(member(member(answer, "deployment"), "id"));
  if (!id) {
    note(fmt::format("kyv: the rollback recorded no deployment to wait for; `kyv stack ps {}` shows its rollout",
                     r.name));
    return 0;
  }
  return report(r.name, follow(Target{r.name, id, std::nullopt, std::nullopt, std::nullopt}, w.options, w.call),
                r.timeout);
}

int run(const Ctx& ctx, const Env& e) {
  json answer = do_call(ctx, kStackEnvGet, {.name = e.name}, kCall);
  write_out(text(answer, "env"));
  return 0;
}

int run(const Ctx& ctx, const Scale& s) {
  // Every item is checked before the first is applied, so a typo changes
  // nothing.
  auto items = scale_items(s.services);
  Waiting w = waiting(ctx, s.name, s.timeout, s.detach);
  // One service after the other: a service is not changed again while
  // the rollout of its last change runs.
  std::optional<Followed> last;
  for (const auto& item : items) {
    mark(w);
    do_call(ctx, tools::kStackScale, {.name = s.name, .service = item.service, .replicas = item.replicas}, kCall);
    if (s.detach) continue;
    last = follow(Target{s.name, std::nullopt, item.service, item.replicas, std::nullopt}, w.options, w.call);
    if (!last->settled) break;
  }
  return last ? report(s.name, *last, s.timeout) : 0;
}

int run(const Ctx& ctx, const Redeploy& r) {
  Waiting w = waiting(ctx, r.name, r.timeout, r.detach);
  // The revision it runs now, which the redeploy's rollout replaces.
  std::string from;
  if (!r.detach) from = service_rev(do_call(ctx, tools::kStackStatus, {.name = r.name}, kCall), r.service);
  mark(w);
  do_call(ctx, tools::kStackRedeploy, {.name = r.name, .service = r.service}, kCall);
  if (r.detach) return 0;
  return report(r.name, follow(Target{r.name, std::nullopt, r.service, std::nullopt, from}, w.options, w.call),
                r.timeout);
}

int run(const Ctx& ctx, const Exec& e) { return kube::stack_exec(ctx, e.name, e.service, e.exec); }

}  // namespace

int stack(const Ctx& ctx, const args::Matches& top) {
  return std::visit([&](const auto& cmd) { return run(ctx, cmd); }, read(top));
}

}  // namespace kyv::stack
