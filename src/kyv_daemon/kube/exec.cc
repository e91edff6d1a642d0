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

// `env` given as null is a wrong type, not an absent map.
std::map<std::string, std::string> env_map(const rec::Node& n, rec::Reader& r) {
  if (n.is_null()) r.invalid_type(n, "a map");
  return rec::Codec<std::map<std::string, std::string>>::read(n, r);
}

// The command's fields, the same in every exec tool's record.
template <class A>
std::vector<rec::Field<A>> command_fields() {
  return {rec::field("cwd", &A::cwd).describe(kCommandCwd),
          rec::field("user", &A::user)
              .describe("A guest user name, uid or uid:gid (default: the instance's default, root)."),
          rec::field("env", &A::env, env_map).describe("Variables to set for the command, {NAME: value}; at most 128."),
          rec::field("stdin", &A::stdin).describe("Text fed to the command's stdin (at most 1 MiB)."),
          rec::field("timeout", &A::timeout)
              .describe("Kill the command after this long, e.g. 30s (default 60s, at most 15m). A command that runs "
                        "out answers timed_out with the output so far.")};
}

template <class A>
rec::Field<A> argv_field() {
  return rec::field("argv", &A::argv)
      .require()
      .constrain({{"minItems", 1}})
      .describe("The command and its arguments; no shell unless you run one: [\"sh\", \"-c\", \"...\"]. `command` "
                "is accepted as an alias (a string runs as `sh -c`).");
}

template <class A>
std::vector<rec::Field<A>> replica_fields() {
  std::vector<rec::Field<A>> out;
  out.push_back(rec::field("replica", &A::replica)
                    .minimum(1)
                    .describe("The replica's slot (default: a running one, preferring healthy replicas in rotation)."));
  out.push_back(rec::field("instance", &A::instance).describe("Or the replica's instance name."));
  return out;
}

template <class A>
std::vector<rec::Field<A>> joined(std::vector<rec::Field<A>> head, std::vector<rec::Field<A>> tail) {
  for (auto& f : tail) head.push_back(std::move(f));
  return head;
}

template <class A>
Run run_of(const A& a) {
  return Run::make(a.argv, a.cwd, a.user, a.env, a.stdin, a.timeout);
}

}  // namespace

const rec::Table<ExecArgs>& ExecArgs::table() {
  static const rec::Table<ExecArgs> t(
      "ExecArgs", joined(joined({rec::field("name", &ExecArgs::name).require().nonempty().describe(kAppName),
                                 rec::field("org", &ExecArgs::org), argv_field<ExecArgs>()},
                                replica_fields<ExecArgs>()),
                         command_fields<ExecArgs>()));
  return t;
}

const rec::Table<StackExecArgs>& StackExecArgs::table() {
  static const rec::Table<StackExecArgs> t(
      "StackExecArgs",
      joined(joined({rec::field("name", &StackExecArgs::name).require().nonempty().describe("The stack's name."),
                     rec::field("org", &StackExecArgs::org),
                     rec::field("service", &StackExecArgs::service).require().describe("The compose service."),
                     argv_field<StackExecArgs>()},
                    replica_fields<StackExecArgs>()),
             command_fields<StackExecArgs>()));
  return t;
}

const rec::Table<InstanceExecArgs>& InstanceExecArgs::table() {
  static const rec::Table<InstanceExecArgs> t(
      "InstanceExecArgs",
      joined({rec::field("name", &InstanceExecArgs::name).require().nonempty().describe(kInstanceName),
              rec::field("org", &InstanceExecArgs::org), argv_field<InstanceExecArgs>()},
             command_fields<InstanceExecArgs>()));
  return t;
}

json app_exec(const DaemonRef& d, const ExecArgs& a, const Caller&) {
  const OrgId org = arg_org(a.org);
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

json stack_exec(const DaemonRef& d, const StackExecArgs& a, const Caller&) {
  const OrgId org = arg_org(a.org);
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

json instance_exec(const DaemonRef& d, const InstanceExecArgs& a, const Caller& caller) {
  const OrgId org = arg_org(a.org);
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

void register_tools(kyv_server::server::mcp::Registry& r, const DaemonRef& d, const tools::Ann&) {
  add(r, d, kAppExec, "Run a command in an app",
      "Run argv in one of an app's replicas and return its exit code and output (kubectl exec, not interactive): by "
      "default a running replica, healthy and in rotation first; `replica` (slot) or `instance` choose one. stdout "
      "and stderr are each capped at 1 MiB (the end is kept; `truncated` says so). Images built FROM scratch have no "
      "shell or tools to run. Members and up.",
      &app_exec);
  add(r, d, kStackExec, "Run a command in a stack service",
      "Run argv in one of a compose stack service's replicas and return its exit code and output, as app_exec does "
      "for an app: by default a running replica, healthy and in rotation first; `replica` (slot) or `instance` "
      "choose one. 60s default timeout (at most 15m); stdout and stderr are each capped at 1 MiB (the end is kept; "
      "`truncated` says so). Members and up.",
      &stack_exec);
  add(r, d, kInstanceExec, "Run a command in an instance",
      "Run argv in any running instance of the org (a replica, a database, the workspace, a sandbox) and return its "
      "exit code and output: as sandbox_exec, with a 60s default timeout (at most 15m) and each stream capped at 1 "
      "MiB. A workspace's commands run as its user, in its home. Members and up.",
      &instance_exec);
}

}  // namespace kyv_daemon::daemon::kube::exec
