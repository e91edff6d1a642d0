// Monitors: the list, one monitor, its checks and incidents, and the org's monitor settings.
import { call, type ToolArgs } from "./call";

export function checks(org: string, args: ToolArgs<"monitor_checks">): Promise<any> {
  return call("monitor_checks", args, org);
}

export function create(org: string, args: ToolArgs<"monitor_create">): Promise<any> {
  return call("monitor_create", args, org);
}

export function get(org: string, args: ToolArgs<"monitor_get">): Promise<any> {
  return call("monitor_get", args, org);
}

export function list(org: string, args: ToolArgs<"monitor_list"> = {}): Promise<any> {
  return call("monitor_list", args, org);
}

export function pause(org: string, args: ToolArgs<"monitor_pause">): Promise<any> {
  return call("monitor_pause", args, org);
}

export function remove(org: string, args: ToolArgs<"monitor_delete">): Promise<any> {
  return call("monitor_delete", args, org);
}

export function resume(org: string, args: ToolArgs<"monitor_resume">): Promise<any> {
  return call("monitor_resume", args, org);
}

export function settings(org: string, args: ToolArgs<"monitor_settings"> = {}): Promise<any> {
  return call("monitor_settings", args, org);
}

export function update(org: string, args: ToolArgs<"monitor_update">): Promise<any> {
  return call("monitor_update", args, org);
}
