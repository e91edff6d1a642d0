// Sandboxes: the list, one sandbox's power, lifetime, commands, logs and ports.
import { call, type ToolArgs } from "./call";

export function create(org: string, args: ToolArgs<"sandbox_create">): Promise<any> {
  return call("sandbox_create", args, org);
}

export function exec(org: string, args: ToolArgs<"sandbox_exec">): Promise<any> {
  return call("sandbox_exec", args, org);
}

export function extend(org: string, args: ToolArgs<"sandbox_extend">): Promise<any> {
  return call("sandbox_extend", args, org);
}

export function list(org: string, args: ToolArgs<"sandbox_list"> = {}): Promise<any> {
  return call("sandbox_list", args, org);
}

export function logs(org: string, args: ToolArgs<"sandbox_logs">): Promise<any> {
  return call("sandbox_logs", args, org);
}

export function portAdd(org: string, args: ToolArgs<"sandbox_port_add">): Promise<any> {
  return call("sandbox_port_add", args, org);
}

export function portList(org: string, args: ToolArgs<"sandbox_port_list">): Promise<any> {
  return call("sandbox_port_list", args, org);
}

export function portRemove(org: string, args: ToolArgs<"sandbox_port_remove">): Promise<any> {
  return call("sandbox_port_remove", args, org);
}

export function remove(org: string, args: ToolArgs<"sandbox_remove">): Promise<any> {
  return call("sandbox_remove", args, org);
}

export function start(org: string, args: ToolArgs<"sandbox_start">): Promise<any> {
  return call("sandbox_start", args, org);
}

export function stop(org: string, args: ToolArgs<"sandbox_stop">): Promise<any> {
  return call("sandbox_stop", args, org);
}
