// The job tools: create, list, read, change, delete and run cron jobs and
// read their runs and logs, all through the jobs service.
#include <string>

#include "kyv_core/error.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/data.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::data {

namespace mcp = kyv_server::server::mcp;
namespace rec = kyv_core::record;
namespace jobs = kyv_apps::jobs;
using kyv_core::error::Error;
using nlohmann::json;

json job_json(const jobs::Jobs& service, const OrgId& org, const jobs::Job& job) {
  json out = jobs::spec::spec_to_value(job.spec);
  out["created_at"] = job.created_at;
  out["updated_at"] = job.updated_at;
  out["next_run"] = unix_rfc3339(service.next_run(job));
  auto last = service.runs(org, job.spec.name).last();
  out["last_run"] = last ? jobs::runs::to_json(*last) : json(nullptr);
  return out;
}

void job_tools(Registry& r, const Ctx& ctx) {
  const auto svc = ctx.jobs;
  add_tool(r, kJobCreate,
           {"Create a scheduled job",
            "Run a command on a cron schedule against an app or a stack service: in a running replica (mode exec) or "
            "in a fresh one-off instance from its image (mode run). Each run keeps its exit code, duration and "
            "output (bounded); the runs emit job.succeeded / job.failed events. enabled: false creates the job "
            "disabled. Returns the job as job_get gives it.",
            Hints::write()},
           [svc](JobCreateArgs in, const Caller&) {
             const OrgId org = arg_org(in.org);
             if (in.command_line) in.spec.command = argv(*in.command_line);
             return job_json(svc, org, svc.create(org, in.spec));
           });

  add_tool(r, kJobList, {"List jobs", "An org's jobs, each as job_get answers one.", Hints::read()},
           [svc](OrgArgs in, const Caller&) {
             const OrgId org = arg_org(in.org);
             json list = json::array();
             for (const auto& j : svc.list(org)) list.push_back(job_json(svc, org, j));
             return json{{"jobs", list}};
           });

  add_tool(r, kJobGet,
           {"Get a job",
            "A job's settings (name, schedule, target, command, enabled, ...) with created_at, updated_at, next_run "
            "(RFC 3339; null when disabled) and last_run, all at the top level.",
            Hints::read()},
           [svc](JobNamed in, const Caller&) {
             const OrgId org = arg_org(in.org);
             return job_json(svc, org, svc.get(org, in.name));
           });

  add_tool(r, kJobUpdate,
           {"Update a job",
            "Change a job's settings (a merge patch; the name is fixed). A changed schedule counts from now.",
            Hints::write()},
           [svc](JobUpdateArgs in, const Caller&) {
             const OrgId org = arg_org(in.org);
             if (auto it = in.patch.find("command"); it != in.patch.end() && it->is_string()) {
               *it = argv(it->get<std::string>());
             }
             return job_json(svc, org, svc.update(org, in.name, in.patch));
           });

  add_tool(r, kJobDelete, {"Delete a job", "Delete a job and its run records.", Hints::destructive()},
           [svc](JobNamed in, const Caller&) {
             svc.remove(arg_org(in.org), in.name);
             return json{{"ok", true}};
           });

  add_tool(r, kJobRun,
           {"Run a job now",
            "Run a job now, outside its schedule (refused while a run is going under concurrency skip). wait=true "
            "returns when it finishes (at most `timeout`, default 10m).",
            Hints::write()},
           [svc](RunArgs in, const Caller& caller) {
             const OrgId org = arg_org(in.org);
             auto run = svc.run_now(org, in.name, caller_name(caller));
             if (in.wait) {
               auto store = svc.runs(org, in.name);
               // The run has started: a bad limit fails the call, not the run.
               auto limit = timeout_arg(in.timeout, std::chrono::seconds(600));
               run = wait_run(store, run.id, limit);
             }
             return json{{"run", jobs::runs::to_json(run)}};
           });

  add_tool(r, kJobRuns,
           {"Job runs",
            "A job's runs, newest first: trigger (schedule, missed, manual), status (running, succeeded, failed, "
            "skipped), exit code, duration, output size.",
            Hints::read()},
           [svc](JobRunsArgs in, const Caller&) {
             const OrgId org = arg_org(in.org);
             (void)svc.get(org, in.name);
             return json{{"runs", newest_runs(svc.runs(org, in.name), in.limit.value_or(50))}};
           });

  add_tool(r, kJobRunLog,
           {"Job run log",
            "One run's output from byte `offset` (the first 192 KiB and the last 64 KiB are kept); poll with the "
            "returned offset until finished.",
            Hints::read()},
           [svc](JobRunLogArgs in, const Caller&) {
             const OrgId org = arg_org(in.org);
             (void)svc.get(org, in.name);
             return run_log(svc.runs(org, in.name), in.run, in.offset);
           });
}

}  // namespace kyv_daemon::daemon::data
