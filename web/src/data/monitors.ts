// Monitors: the list, one monitor, its checks and incidents, and the org's monitor settings.
import { call, type Args } from "./call";

export function checks(org: string, args: Args = {}): Promise<any> {
  return call("monitor_checks", args, org);
}

export function create(org: string, args: Args = {}): Promise<any> {
  return call("monitor_create", args, org);
}

export function get(org: string, args: Args = {}): Promise<any> {
  return call("monitor_get", args, org);
}

export function list(org: string, args: Args = {}): Promise<any> {
  return call("monitor_list", args, org);
}

export function pause(org: string, args: Args = {}): Promise<any> {
  return call("monitor_pause", args, org);
}

export function remove(org: string, args: Args = {}): Promise<any> {
  return call("monitor_delete", args, org);
}

export function resume(org: string, args: Args = {}): Promise<any> {
  return call("monitor_resume", args, org);
}

export function settings(org: string, args: Args = {}): Promise<any> {
  return call("monitor_settings", args, org);
}

export function update(org: string, args: Args = {}): Promise<any> {
  return call("monitor_update", args, org);
}
