// An app's scheduled jobs, their runs and logs.
import { call, type Args } from "./call";

export function create(org: string, args: Args = {}): Promise<any> {
  return call("job_create", args, org);
}

export function list(org: string, args: Args = {}): Promise<any> {
  return call("job_list", args, org);
}

export function remove(org: string, args: Args = {}): Promise<any> {
  return call("job_delete", args, org);
}

export function run(org: string, args: Args = {}): Promise<any> {
  return call("job_run", args, org);
}

export function runLog(org: string, args: Args = {}): Promise<any> {
  return call("job_run_log", args, org);
}

export function runs(org: string, args: Args = {}): Promise<any> {
  return call("job_runs", args, org);
}

export function update(org: string, args: Args = {}): Promise<any> {
  return call("job_update", args, org);
}
