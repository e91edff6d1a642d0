#include "kyv_daemon/kube/exec.h"

#include <tuple>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/exec.h"
#include "kyv_core/flex.h"
#include "kyv_core/org/client.h"
#include "kyv_core/record.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/text.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/sandbox_tools.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::kube::exec {

namespace rec = kyv_core::record;
namespace ctl = kyv_core::stack::controller;
using kyv_core::error::Error;
using nlohmann::json;

std::chrono::nanoseconds exec_timeout(const std::optional<std::string>& text) {
  if (!text) return std::chrono::seconds(60);
  auto parsed = kyv_core::flex::parse_duration(*text);
  if (!parsed) throw Error::invalid(parsed.error());
  // Under a second is refused too: the message names 1s as the lowest.
  if (parsed->secs < 1 || parsed->secs > 900 || (parsed->secs == 900 && parsed->nanos > 0)) {
    throw Error::invalid(fmt::format("timeout must be between 1s and {}m (it was {})", 15, *text));
  }
  return parsed->to_nanos();
}

Run Run::make(std::vector<std::string> argv, std::optional<std::string> cwd, std::optional<std::string> user,
              std::map<std::string, std::string> env, std::optional<std::string> stdin,
              const std::optional<std::string>& timeout) {
  if (argv.empty() || argv.front().empty()) {
    throw Error::invalid(
        "argv is the command and its arguments, e.g. [\"ls\", \"-l\"]; use [\"sh\", \"-c\", \"...\"] for a shell line");
  }
  bool nul = false;
  for (const auto& a : argv) nul = nul || a.find('\0') != std::string::npos;
  if (argv.size() > kMaxArgs || nul) throw Error::invalid("argv: at most 1024 arguments, none with a NUL");
  bool bad_name = false;
  for (const auto& [k, v] : env) bad_name = bad_name || k.empty() || k.find('=') != std::string::npos;
  if (env.size() > kMaxEnv || bad_name) {
    throw Error::invalid("env: at most 128 variables, with names that are not empty or contain =");
  }
  if (stdin && stdin->size() > kMaxStdin) {
    throw Error::invalid(fmt::format(
        "stdin is at most {} KiB; write a file with instance_file_write and read it from the command", 1024));
  }
  Run r;
  r.timeout = exec_timeout(timeout);
  r.argv = std::move(argv);
  r.cwd = std::move(cwd);
  r.user = std::move(user);
  r.env = std::move(env);
  r.stdin = std::move(stdin);
  return r;
}

namespace {

std::string lower(std::string s) { return kyv_core::text::to_lower_ascii(s); }

std::string replica_list(const std::vector<ctl::InstanceStatus>& replicas) {
  std::string out;
  for (const auto& r : replicas) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} ({}, {})", r.slot, lower(r.status), r.in_rotation ? "in rotation" : "out of rotation");
  }
  return out;
}

}  // namespace

const ctl::InstanceStatus& pick_replica(std::string_view subject, const std::vector<ctl::InstanceStatus>& replicas,
                                        std::optional<std::uint32_t> slot, const std::optional<std::string>& instance) {
  if (slot && instance) throw Error::invalid("give replica or instance, not both");
  const ctl::InstanceStatus* found = nullptr;
  if (slot) {
    for (const auto& r : replicas) {
      if (r.slot == *slot) {
        found = &r;
        break;
      }
    }
    if (!found) {
      throw Error::not_found(fmt::format("replica {} of {} (it has: {})", *slot, subject, replica_list(replicas)));
    }
  } else if (instance) {
    for (const auto& r : replicas) {
      if (r.name == *instance) {
        found = &r;
        break;
      }
    }
    if (!found) throw Error::not_found(fmt::format("replica {} of {}", *instance, subject));
  }
  if (found) {
    if (found->status != "Running") {
      throw Error::invalid(fmt::format("replica {} is {}, not running", found->slot, lower(found->status)));
    }
    return *found;
  }
  auto key = [](const ctl::InstanceStatus& r) { return std::make_tuple(!r.in_rotation, r.health != "healthy", r.slot); };
  for (const auto& r : replicas) {
    if (r.status != "Running") continue;
    if (!found || key(r) < key(*found)) found = &r;
  }
  if (!found) {
    throw Error::invalid(fmt::format("{} has no running replica{}", subject,
                                     replicas.empty() ? std::string() : fmt::format(" (replicas: {})", replica_list(replicas))));
  }
  return *found;
}

void Kept::add(std::string_view chunk, std::size_t cap) {
  count += chunk.size();
  bytes.append(chunk);
  if (bytes.size() > 2 * cap) bytes.erase(0, bytes.size() - cap);
}

void Kept::finish(std::size_t cap) {
  if (bytes.size() > cap) bytes.erase(0, bytes.size() - cap);
}

json run_capped(const kyv_core::client::Client& client, const std::string& instance, Run run) {
  const auto start = std::chrono::steady_clock::now();
  auto sandbox = kyv_core::sandbox::Sandbox::get(client, instance);
  kyv_core::exec::ExecOptions options;
  options.cwd = run.cwd;
  options.user = run.user;
  options.env = run.env;
  options.stdin = run.stdin ? kyv_core::exec::ExecStdin::data(std::move(*run.stdin)) : kyv_core::exec::ExecStdin::null();
  options.timeout = run.timeout;
  options.tty = false;
  std::optional<kyv_core::exec::ExecStream> stream;
  try {
    stream.emplace(sandbox.exec_stream(run.argv, options));
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("cannot run that in {}: {}", instance, e.message()));
  }
  Kept out, err;
  while (auto ev = stream->next_event()) {
    if (ev->kind == kyv_core::exec::ExecEvent::Kind::Stdout) out.add(ev->bytes);
    else err.add(ev->bytes);
  }
  json exit_code = nullptr;
  bool timed_out = false;
  try {
    exit_code = stream->finish();
  } catch (const Error& e) {
    if (!e.get<kyv_core::error::ExecTimeout>()) throw;
    timed_out = true;
  }
  out.finish();
  err.finish();
  const bool out_cut = out.count > out.bytes.size();
  const bool err_cut = err.count > err.bytes.size();
  json answer = {{"exit_code", exit_code},
                 {"instance", instance},
                 {"stderr", kyv_core::text::lossy_utf8(err.bytes)},
                 {"stderr_bytes", err.count},
                 {"stderr_truncated", err_cut},
                 {"stdout", kyv_core::text::lossy_utf8(out.bytes)},
                 {"stdout_bytes", out.count},
                 {"stdout_truncated", out_cut},
                 {"timed_out", timed_out},
                 {"truncated", out_cut || err_cut}};
  const auto took = std::chrono::steady_clock::now() - start;
  answer["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  return answer;
}

namespace {

struct ExecArgs {
  std::string name;
  std::optional<std::string> org;
  std::vector<std::string> argv;
  std::optional<std::uint32_t> replica;
  std::optional<std::string> instance;
  std::optional<std::string> cwd;
  std::optional<std::string> user;
  std::map<std::string, std::string> env;
  std::optional<std::string> stdin;
  std::optional<std::string> timeout;

  static const rec::Table<ExecArgs>& table() {
    static const rec::Table<ExecArgs> t(
        "ExecArgs", rec::Unknown::Refuse,
        {rec::field("name", &ExecArgs::name).require(), rec::field("org", &ExecArgs::org),
         rec::field("argv", &ExecArgs::argv).require(), rec::field("replica", &ExecArgs::replica),
         rec::field("instance", &ExecArgs::instance), rec::field("cwd", &ExecArgs::cwd),
         rec::field("user", &ExecArgs::user), rec::field("env", &ExecArgs::env), rec::field("stdin", &ExecArgs::stdin),
         rec::field("timeout", &ExecArgs::timeout)});
    return t;
  }
};

struct StackExecArgs {
  std::string name;
  std::optional<std::string> org;
  std::string service;
  std::vector<std::string> argv;
  std::optional<std::uint32_t> replica;
  std::optional<std::string> instance;
  std::optional<std::string> cwd;
  std::optional<std::string> user;
  std::map<std::string, std::string> env;
  std::optional<std::string> stdin;
  std::optional<std::string> timeout;

  static const rec::Table<StackExecArgs>& table() {
    static const rec::Table<StackExecArgs> t(
        "StackExecArgs", rec::Unknown::Refuse,
        {rec::field("name", &StackExecArgs::name).require(), rec::field("org", &StackExecArgs::org),
         rec::field("service", &StackExecArgs::service).require(), rec::field("argv", &StackExecArgs::argv).require(),
         rec::field("replica", &StackExecArgs::replica), rec::field("instance", &StackExecArgs::instance),
         rec::field("cwd", &StackExecArgs::cwd), rec::field("user", &StackExecArgs::user),
         rec::field("env", &StackExecArgs::env), rec::field("stdin", &StackExecArgs::stdin),
         rec::field("timeout", &StackExecArgs::timeout)});
    return t;
  }
};

// `env` given as null is a wrong type, not an absent map.
void refuse_null_env(const json& raw) {
  if (raw.is_object()) {
    auto it = raw.find("env");
    if (it != raw.end() && it->is_null()) throw Error::invalid("bad arguments: invalid type: null, expected a map");
  }
}

template <class A>
Run run_of(A& a) {
  return Run::make(std::move(a.argv), std::move(a.cwd), std::move(a.user), std::move(a.env), std::move(a.stdin),
                   a.timeout);
}

}  // namespace

json app_exec(const DaemonRef& d, json raw, const Caller&) {
  const OrgId org = arg_org(raw);
  refuse_null_env(raw);
  auto a = args<ExecArgs>(std::move(raw));
  Run run = run_of(a);
  auto svc = app_service(*d, org, a.name);
  const auto& rep = pick_replica(a.name, svc.service.instances, a.replica, a.instance);
  const std::uint32_t slot = rep.slot;
  const std::string instance = rep.name;
  auto answer = run_capped(kyv_core::org::client(d->client, org), instance, std::move(run));
  answer["app"] = a.name;
  answer["replica"] = slot;
  return answer;
}

json stack_exec(const DaemonRef& d, json raw, const Caller&) {
  const OrgId org = arg_org(raw);
  refuse_null_env(raw);
  auto a = args<StackExecArgs>(std::move(raw));
  Run run = run_of(a);
  // qname refuses "/" in the name, so a name cannot reach another org's stack.
  const std::string key = qname(org.str(), a.name);
  if (!d->controller) throw Error::not_found(fmt::format("stack {}", key));
  auto status = d->controller->status(key);
  const ctl::ServiceStatus* svc = nullptr;
  for (const auto& s : status.services) {
    if (s.service == a.service) {
      svc = &s;
      break;
    }
  }
  if (!svc) throw Error::not_found(fmt::format("service {} of stack {}", a.service, a.name));
  const auto& rep = pick_replica(fmt::format("{}/{}", a.name, a.service), svc->instances, a.replica, a.instance);
  const std::uint32_t slot = rep.slot;
  const std::string instance = rep.name;
  auto answer = run_capped(kyv_core::org::client(d->client, org), instance, std::move(run));
  answer["stack"] = a.name;
  answer["service"] = a.service;
  answer["replica"] = slot;
  return answer;
}

json instance_exec(const DaemonRef& d, json raw, const Caller& caller) {
  const OrgId org = arg_org(raw);
  refuse_null_env(raw);
  auto a = args<ExecArgs>(std::move(raw));
  if (a.replica || a.instance) throw Error::invalid("instance_exec runs in the instance `name`; app_exec takes replica");
  const bool user_given = a.user.has_value();
  const bool cwd_given = a.cwd.has_value();
  Run run = run_of(a);
  const auto client = d->oc(org.str());
  auto [sandbox, info] = d->reach(caller, client, a.name);
  if (info.status != "Running") {
    throw Error::invalid(fmt::format("{} is {}, not running", a.name, kyv_core::text::to_lower_ascii(info.status)));
  }
  d->workspaces->mark_active(project_of(org), a.name);
  if (auto ws = info.config.find("user.kyv.workspace"); ws != info.config.end()) {
    if (auto user = d->workspaces->user_of(org, ws->second)) {
      if (!user_given) run.user = *user;
      if (!cwd_given) run.cwd = *user == "root" ? std::string("/root") : fmt::format("/home/{}", *user);
    }
  }
  return run_capped(client, a.name, std::move(run));
}

namespace {

json props(const char* name_description) {
  json argv = {{"type", "array"},
               {"items", {{"type", "string"}}},
               {"minItems", 1},
               {"description",
                "The command and its arguments; no shell unless you run one: [\"sh\", \"-c\", \"...\"]. `command` is "
                "accepted as an alias (a string runs as `sh -c`)."}};
  return json{{"name", {{"type", "string"}, {"description", name_description}}},
              {"argv", std::move(argv)},
              {"cwd", {{"type", "string"}}},
              {"user",
               {{"type", "string"},
                {"description", "A guest user name, uid or uid:gid (default: the instance's default, root)."}}},
              {"env", {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}},
              {"stdin", {{"type", "string"}, {"description", "Text fed to the command's stdin (at most 1 MiB)."}}},
              {"timeout",
               {{"type", "string"},
                {"description",
                 "Kill the command after this long, e.g. 30s (default 60s, at most 15m). A command that runs out "
                 "answers timed_out with the output so far."}}}};
}

void replica_props(json& p) {
  p["replica"] = {{"type", "integer"},
                  {"minimum", 1},
                  {"description", "The replica's slot (default: a running one, preferring healthy replicas in rotation)."}};
  p["instance"] = {{"type", "string"}, {"description", "Or the replica's instance name."}};
}

}  // namespace

void register_tools(kyv_server::server::mcp::Registry& r, const DaemonRef& d, const tools::Ann& ann) {
  json app = props("The app's name (`app` is accepted as an alias).");
  replica_props(app);
  add(r, d, ann, "app_exec", "Run a command in an app",
      "Run argv in one of an app's replicas and return its exit code and output (kubectl exec, not interactive): by "
      "default a running replica, healthy and in rotation first; `replica` (slot) or `instance` choose one. stdout "
      "and stderr are each capped at 1 MiB (the end is kept; `truncated` says so). Images built FROM scratch have no "
      "shell or tools to run. Members and up.",
      obj(std::move(app), {"name", "argv"}), &app_exec);
  json stack = props("The stack's name.");
  stack["service"] = {{"type", "string"}, {"description", "The compose service."}};
  replica_props(stack);
  add(r, d, ann, "stack_exec", "Run a command in a stack service",
      "Run argv in one of a compose stack service's replicas and return its exit code and output, as app_exec does "
      "for an app: by default a running replica, healthy and in rotation first; `replica` (slot) or `instance` "
      "choose one. 60s default timeout (at most 15m); stdout and stderr are each capped at 1 MiB (the end is kept; "
      "`truncated` says so). Members and up.",
      obj(std::move(stack), {"name", "service", "argv"}), &stack_exec);
  add(r, d, ann, "instance_exec", "Run a command in an instance",
      "Run argv in any running instance of the org (a replica, a database, the workspace, a sandbox) and return its "
      "exit code and output: as sandbox_exec, with a 60s default timeout (at most 15m) and each stream capped at 1 "
      "MiB. A workspace's commands run as its user, in its home. Members and up.",
      obj(props("The instance's name, from instance_list."), {"name", "argv"}), &instance_exec);
}

}  // namespace kyv_daemon::daemon::kube::exec
