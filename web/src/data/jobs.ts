// An app's scheduled jobs, their runs and logs.
import { call, type ToolArgs } from "./call";

export function create(org: string, args: ToolArgs<"job_create">): Promise<any> {
  return call("job_create", args, org);
}

export function list(org: string, args: ToolArgs<"job_list"> = {}): Promise<any> {
  return call("job_list", args, org);
}

export function remove(org: string, args: ToolArgs<"job_delete">): Promise<any> {
  return call("job_delete", args, org);
}

export function run(org: string, args: ToolArgs<"job_run">): Promise<any> {
  return call("job_run", args, org);
}

export function runLog(org: string, args: ToolArgs<"job_run_log">): Promise<any> {
  return call("job_run_log", args, org);
}

export function runs(org: string, args: ToolArgs<"job_runs">): Promise<any> {
  return call("job_runs", args, org);
}

export function update(org: string, args: ToolArgs<"job_update">): Promise<any> {
  return call("job_update", args, org);
}
