#include "kyv/job.h"

#include <cstdio>

#include <fmt/format.h>

#include "kyv/cli.h"
#include "kyv/data.h"
#include "kyv/kube.h"
#include "kyv/output.h"
#include "kyv_core/error.h"
#include "kyv_core/record/message.h"
#include "kyv_core/text.h"

namespace kyv::data {

using args::Arg;
using args::Command;
using args::number;
using kyv_core::error::Error;
using nlohmann::json;

namespace {

void write_out(const json& text) {
  if (!text.is_string()) return;
  const auto& t = text.get_ref<const std::string&>();
  std::fwrite(t.data(), 1, t.size(), stdout);
}

json or_null(const json& answer, const char* key) { return member(answer, key); }

}  // namespace

Command job_command() {
  Command c("job", "Scheduled jobs: commands on a cron schedule (docs/guides/jobs.md)");
  c.subcommand_required();
  c.subcommand(
      Command("create", "Run a command on a schedule: kyv job create NAME --schedule CRON --app APP -- CMD...")
          .arg(Arg::positional("name").required())
          .arg(Arg::option("schedule").required().help("Cron (five fields) or @hourly, @daily, ..."))
          .arg(Arg::option("app").conflicts_with("stack").conflicts_with("service"))
          .arg(Arg::option("stack").requires_arg("service"))
          .arg(Arg::option("service").requires_arg("stack"))
          .arg(Arg::option("mode").help(
              "exec (in a running replica, default) or run (a fresh one-off instance from the service's image)"))
          .arg(Arg::option("timeout").help("Kill after this long (default 10m)"))
          .arg(Arg::option("concurrency").help("skip (default) or allow overlapping runs"))
          .arg(Arg::option("keep").value_parser(args::whole<std::uint32_t>()).help("Runs kept (default 20)"))
          .arg(Arg::option("timezone").help("UTC (default) or a fixed offset like +02:00"))
          .arg(Arg::option("user").short_name('u'))
          .arg(Arg::option("env").short_name('e').list().help("KEY=VALUE (repeatable)"))
          .arg(Arg::flag("disabled").help(
              "Create it disabled: kept, but not run on its schedule until `kyv job update NAME --enable`"))
          .arg(Arg::positional("command").last().required().help(
              "The command (argv; run `sh -c '...'` for a shell line)")));
  c.subcommand(Command("ls", "").hidden_alias("list").arg(Arg::flag("json")));
  c.subcommand(Command("show", "One job, as JSON")
                   .hidden_alias("get")
                   .arg(Arg::positional("name").required())
                   .arg(Arg::flag("json").help("Accepted so scripts can pass --json everywhere; the output is always JSON")));
  c.subcommand(Command("update", "Change a job's schedule, timeout or command; enable or disable it")
                   .arg(Arg::positional("name").required())
                   .arg(Arg::option("schedule"))
                   .arg(Arg::option("timeout"))
                   .arg(Arg::flag("enable").conflicts_with("disable"))
                   .arg(Arg::flag("disable"))
                   .arg(Arg::positional("command").last().help("A new command")));
  c.subcommand(Command("rm", "").hidden_alias("remove").arg(Arg::positional("name").required()));
  c.subcommand(Command("run", "Run now and follow it")
                   .arg(Arg::positional("name").required())
                   .arg(Arg::flag("detach").short_name('d')));
  c.subcommand(Command("runs", "A job's runs, newest first").arg(Arg::positional("name").required()).arg(Arg::flag("json")));
  c.subcommand(Command("logs", "A run's output (default: the latest); -f follows it")
                   .arg(Arg::positional("name").required())
                   .arg(Arg::positional("run").value_parser(args::whole<std::uint64_t>()))
                   .arg(Arg::flag("follow").short_name('f')));
  return c;
}

JobCmd read_job(const args::Matches& top) {
  const auto [s, m] = subcommand(top);
  if (s == "create") {
    return JobCreate{required_value(m, "name"),      required_value(m, "schedule"), m.get("app"),
                     m.get("stack"),        m.get("service"),     m.get("mode"),
                     m.get("timeout"),      m.get("concurrency"), number<std::uint32_t>(m.get("keep")),
                     m.get("timezone"),     m.get("user"),        m.list("env"),
                     m.flag("disabled"),    m.list("command")};
  }
  if (s == "ls") return JobLs{m.flag("json")};
  if (s == "show") return JobShow{required_value(m, "name"), m.flag("json")};
  if (s == "update") {
    return JobUpdate{required_value(m, "name"), m.get("schedule"), m.get("timeout"), m.flag("enable"), m.flag("disable"),
                     m.list("command")};
  }
  if (s == "rm") return JobRm{required_value(m, "name")};
  if (s == "run") return JobRun{required_value(m, "name"), m.flag("detach")};
  if (s == "runs") return JobRuns{required_value(m, "name"), m.flag("json")};
  if (s == "logs") return JobLogs{required_value(m, "name"), number<std::uint64_t>(m.get("run")), m.flag("follow")};
  throw args::usage_error(Cli::command(), args::ErrorKind::InvalidSubcommand,
                          fmt::format("the subcommand '{}' wasn't recognized", s));
}

json job_create_args(const JobCreate& c) {
  json target;
  if (c.app) {
    target = {{"app", *c.app}};
  } else if (c.stack && c.service) {
    target = {{"stack", *c.stack}, {"service", *c.service}};
  } else {
    throw Error::invalid("give --app, or --stack and --service");
  }
  json env = json::object();
  for (const auto& entry : c.env) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) {
      throw Error::invalid(fmt::format("--env {}: KEY=VALUE", kyv_core::record::message::quoted(entry)));
    }
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  json args = {{"name", c.name}, {"schedule", c.schedule}, {"target", target}, {"command", c.command}};
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {"mode", &c.mode}, {"timeout", &c.timeout}, {"concurrency", &c.concurrency}, {"timezone", &c.timezone},
      {"user", &c.user}};
  for (const auto& [key, value] : texts) {
    if (*value) args[key] = **value;
  }
  if (c.keep) args["keep"] = *c.keep;
  if (c.disabled) args["enabled"] = false;
  if (!c.env.empty()) args["env"] = env;
  return args;
}

std::vector<std::vector<std::string>> jobs_rows(const json& jobs) {
  std::vector<std::vector<std::string>> rows{{"NAME", "SCHEDULE", "TARGET", "MODE", "COMMAND", "LAST", "NEXT"}};
  if (!jobs.is_array()) return rows;
  for (const auto& j : jobs) {
    // Stored as typed; shown trimmed, so spaces around it keep the columns.
    std::string schedule(kyv_core::text::trim(s(member(j, "schedule"))));
    if (member(j, "enabled") == false) schedule += " (disabled)";
    const json& target = member(j, "target");
    std::string on = member(target, "app").is_string()
                         ? fmt::format("app {}", s(member(target, "app")))
                         : fmt::format("{}/{}", s(member(target, "stack")), s(member(target, "service")));
    std::string command;
    for (const auto& word : cells(member(j, "command"))) {
      if (!command.empty()) command += ' ';
      command += word;
    }
    const json& last = member(j, "last_run");
    std::string last_cell =
        member(last, "status").is_string() ? fmt::format("{} #{}", s(member(last, "status")), member(last, "id").dump())
                                           : std::string();
    rows.push_back({s(member(j, "name")), schedule, on, s(member(j, "mode")), command, last_cell, s(member(j, "next_run"))});
  }
  return rows;
}

json job_update_args(const JobUpdate& c) {
  json args = {{"name", c.name}};
  if (c.schedule) args["schedule"] = *c.schedule;
  if (c.timeout) args["timeout"] = *c.timeout;
  if (c.enable || c.disable) args["enabled"] = c.enable;
  if (!c.command.empty()) args["command"] = c.command;
  return args;
}

int job(const std::optional<std::string>& org, const JobCmd& cmd, const apps::Call& call, kyv_core::clock::Clock& clock) {
  auto ask = [&]<class A>(Tool<A> tool, A args) {
    args.org = org;
    return call_via(call, tool, args, kCall);
  };
  // Built as JSON (read by the tool's record in the tests): the command
  // line as one string, and a patch of only the settings given.
  auto ask_json = [&](auto tool, json args) { return call_json_via(call, tool, with_org(org, std::move(args)), kCall); };
  if (const auto* c = std::get_if<JobCreate>(&cmd)) {
    json answer = ask_json(tools::kJobCreate, job_create_args(*c));
    if (c->disabled) {
      note(fmt::format("created job {}, disabled", c->name));
    } else {
      note(fmt::format("created job {}; next run {}", c->name, s(member(answer, "next_run"))));
    }
    return 0;
  }
  if (const auto* c = std::get_if<JobLs>(&cmd)) {
    json answer = ask(tools::kJobList, {});
    if (c->json) {
      print_json(or_null(answer, "jobs"));
    } else {
      table(jobs_rows(member(answer, "jobs")));
    }
    return 0;
  }
  if (const auto* c = std::get_if<JobShow>(&cmd)) {
    print_json(ask(tools::kJobGet, {.name = c->name}));
    return 0;
  }
  if (const auto* c = std::get_if<JobUpdate>(&cmd)) {
    json answer = ask_json(tools::kJobUpdate, job_update_args(*c));
    std::string next = s(member(answer, "next_run"));
    note(fmt::format("updated job {}; next run {}", c->name, next.empty() ? "never" : next));
    return 0;
  }
  if (const auto* c = std::get_if<JobRm>(&cmd)) {
    ask(tools::kJobDelete, {.name = c->name});
    return 0;
  }
  if (const auto* c = std::get_if<JobRun>(&cmd)) {
    json answer = ask(tools::kJobRun, {.name = c->name});
    const std::uint64_t id = run_id(member(member(answer, "run"), "id"));
    note(fmt::format("job {}: run {} started", c->name, id));
    if (c->detach) return 0;
    return follow_started_run(id, "job", run_log(tools::kJobRunLog, {.name = c->name, .org = org}, id, call), clock);
  }
  if (const auto* c = std::get_if<JobRuns>(&cmd)) {
    json answer = ask(tools::kJobRuns, {.name = c->name});
    if (c->json) {
      print_json(or_null(answer, "runs"));
    } else {
      runs_table(member(answer, "runs"));
    }
    return 0;
  }
  const auto& c = std::get<JobLogs>(cmd);
  std::uint64_t id = 0;
  if (c.run) {
    id = *c.run;
  } else {
    json answer = ask(tools::kJobRuns, {.name = c.name, .limit = 1});
    const json& runs = list_of(answer, "runs");
    std::optional<std::uint64_t> latest = runs.empty() ? std::nullopt : unsigned_of(member(runs[0], "id"));
    if (!latest) throw Error::invalid(fmt::format("job {} has not run yet", c.name));
    id = *latest;
  }
  if (c.follow) return follow_run(id, "job", run_log(tools::kJobRunLog, {.name = c.name, .org = org}, id, call), clock);
  // The run's output from its start, as it wrote it.
  write_out(member(ask(tools::kJobRunLog, {.name = c.name, .run = id}), "text"));
  return 0;
}

}  // namespace kyv::data
