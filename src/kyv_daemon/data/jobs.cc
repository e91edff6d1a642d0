// The job tools: create, list, read, change, delete and run cron jobs and
// read their runs and logs, all through the jobs service.
#include <string>

#include "kyv_core/error.h"
#include "kyv_daemon/data.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::data {

namespace mcp = kyv_server::server::mcp;
namespace rec = kyv_core::record;
namespace jobs = kyv_apps::jobs;
using kyv_core::error::Error;
using nlohmann::json;

namespace {

json str() { return {{"type", "string"}}; }
json str(const char* d) { return {{"type", "string"}, {"description", d}}; }

std::string name_member(const json& args) {
  if (args.is_object() && args.contains("name") && args["name"].is_string()) return args["name"].get<std::string>();
  return {};
}

jobs::JobSpec read_job_spec(const json& value) {
  try {
    return jobs::spec::spec_from_value(value);
  } catch (const Error& e) {
    if (const auto* j = e.get<kyv_core::error::Json>()) throw Error::invalid("bad arguments: " + j->error.description);
    throw Error::invalid("bad arguments: " + e.message());
  }
}

json job_props() {
  return {
      {"name", str()},
      {"schedule", str("Cron: five fields or @hourly, @daily, @weekly, @monthly, @yearly.")},
      {"timezone", str("UTC (default) or a fixed offset such as +02:00.")},
      {"target", {{"type", "object"}, {"description", "{app: NAME}, or {stack: NAME, service: NAME}."}}},
      {"mode",
       {{"type", "string"},
        {"enum", {"exec", "run"}},
        {"description",
         "exec (default): in a running replica. run: in a fresh one-off instance from the service's image, env and "
         "secrets, deleted after."}}},
      {"command",
       {{"description", "argv (a list), or a line split like a shell would (no shell runs unless you run one)."}}},
      {"timeout", str("Kill after this long (default 10m, at most 24h).")},
      {"concurrency",
       {{"type", "string"},
        {"enum", {"skip", "allow"}},
        {"description", "skip (default): a run due while one is going is skipped."}}},
      {"keep", {{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}, {"description", "Runs kept (default 20)."}}},
      {"enabled",
       {{"type", "boolean"},
        {"description",
         "Default true. false: the job is kept but never runs on its schedule (job_run still runs it) until "
         "enabled."}}},
      {"user", str()},
      {"cwd", str()},
      {"env", {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}},
      {"missed_grace", str("How late a slot missed while the daemon was down still runs (default 1h).")},
  };
}

}  // namespace

json job_json(const jobs::Jobs& service, const OrgId& org, const jobs::Job& job) {
  json out = jobs::spec::spec_to_value(job.spec);
  out["created_at"] = job.created_at;
  out["updated_at"] = job.updated_at;
  out["next_run"] = unix_rfc3339(service.next_run(job));
  auto last = service.runs(org, job.spec.name).last();
  out["last_run"] = last ? jobs::runs::to_json(*last) : json(nullptr);
  return out;
}

void job_tools(Registry& r, const Ctx& ctx, const Ann& ann) {
  const auto svc = ctx.jobs;
  r.register_tool(
      mcp::Tool::make(
          "job_create",
          "Run a command on a cron schedule against an app or a stack service: in a running replica (mode exec) or "
          "in a fresh one-off instance from its image (mode run). Each run keeps its exit code, duration and output "
          "(bounded); the runs emit job.succeeded / job.failed events. enabled: false creates the job disabled. "
          "Returns the job as job_get gives it.",
          obj(job_props(), {"name", "schedule", "target", "command"}),
          [svc](json args, const Caller&) {
            const OrgId org = org_of(args);
            take(args, {"org"});
            argv(args);
            auto spec = read_job_spec(args);
            return job_json(svc, org, svc.create(org, spec));
          })
          .with_title("Create a scheduled job")
          .with_annotations(ann.write));

  r.register_tool(mcp::Tool::make("job_list", "An org's jobs, each as job_get answers one.", obj(json::object(), {}),
                                  [svc](json args, const Caller&) {
                                    const OrgId org = org_of(args);
                                    json list = json::array();
                                    for (const auto& j : svc.list(org)) list.push_back(job_json(svc, org, j));
                                    return json{{"jobs", list}};
                                  })
                      .with_title("List jobs")
                      .with_annotations(ann.read_only));

  r.register_tool(mcp::Tool::make("job_get",
                                  "A job's settings (name, schedule, target, command, enabled, ...) with created_at, "
                                  "updated_at, next_run (RFC 3339; null when disabled) and last_run, all at the top "
                                  "level.",
                                  obj({{"name", str()}}, {"name"}),
                                  [svc](json args, const Caller&) {
                                    const OrgId org = org_of(args);
                                    auto a = daemon::args<Named>(args);
                                    return job_json(svc, org, svc.get(org, a.name));
                                  })
                      .with_title("Get a job")
                      .with_annotations(ann.read_only));

  r.register_tool(mcp::Tool::make("job_update",
                                  "Change a job's settings (a merge patch; the name is fixed). A changed schedule "
                                  "counts from now.",
                                  obj(job_props(), {"name"}),
                                  [svc](json args, const Caller&) {
                                    const OrgId org = org_of(args);
                                    const std::string name = name_member(args);
                                    take(args, {"org", "name"});
                                    argv(args);
                                    if (!args.is_object()) args = json::object();
                                    return job_json(svc, org, svc.update(org, name, args));
                                  })
                      .with_title("Update a job")
                      .with_annotations(ann.write));

  r.register_tool(mcp::Tool::make("job_delete", "Delete a job and its run records.", obj({{"name", str()}}, {"name"}),
                                  [svc](json args, const Caller&) {
                                    const OrgId org = org_of(args);
                                    auto a = daemon::args<Named>(args);
                                    svc.remove(org, a.name);
                                    return json{{"ok", true}};
                                  })
                      .with_title("Delete a job")
                      .with_annotations(ann.destructive));

  r.register_tool(
      mcp::Tool::make("job_run",
                      "Run a job now, outside its schedule (refused while a run is going under concurrency skip). "
                      "wait=true returns when it finishes (at most `timeout`, default 10m).",
                      obj({{"name", str()}, {"wait", {{"type", "boolean"}}}, {"timeout", str()}}, {"name"}),
                      [svc](json args, const Caller& caller) {
                        const OrgId org = org_of(args);
                        auto a = daemon::args<JobRunArgs>(args);
                        auto run = svc.run_now(org, a.name, caller_name(caller));
                        if (a.wait) {
                          auto store = svc.runs(org, a.name);
                          // The run has started: a bad limit fails the call, not the run.
                          auto limit = timeout_arg(a.timeout, std::chrono::seconds(600));
                          run = wait_run(store, run.id, limit);
                        }
                        return json{{"run", jobs::runs::to_json(run)}};
                      })
          .with_title("Run a job now")
          .with_annotations(ann.write));

  r.register_tool(mcp::Tool::make("job_runs",
                                  "A job's runs, newest first: trigger (schedule, missed, manual), status (running, "
                                  "succeeded, failed, skipped), exit code, duration, output size.",
                                  obj({{"name", str()}, {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}}}},
                                      {"name"}),
                                  [svc](json args, const Caller&) {
                                    const OrgId org = org_of(args);
                                    const std::string name = name_member(args);
                                    (void)svc.get(org, name);
                                    return json{{"runs", newest_runs(svc.runs(org, name), uint_member(args, "limit", 50))}};
                                  })
                      .with_title("Job runs")
                      .with_annotations(ann.read_only));

  r.register_tool(mcp::Tool::make("job_run_log",
                                  "One run's output from byte `offset` (the first 192 KiB and the last 64 KiB are "
                                  "kept); poll with the returned offset until finished.",
                                  obj({{"name", str()},
                                       {"run", {{"type", "integer"}, {"minimum", 1}}},
                                       {"offset", {{"type", "integer"}, {"minimum", 0}}}},
                                      {"name", "run"}),
                                  [svc](json args, const Caller&) {
                                    const OrgId org = org_of(args);
                                    const std::string name = name_member(args);
                                    (void)svc.get(org, name);
                                    return run_log(svc.runs(org, name), uint_member(args, "run", 0),
                                                   uint_member(args, "offset", 0));
                                  })
                      .with_title("Job run log")
                      .with_annotations(ann.read_only));
}

}  // namespace kyv_daemon::daemon::data
