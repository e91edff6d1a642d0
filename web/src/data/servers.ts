// The fleet: servers, their provisioning, certificates and upgrades.
import { call, type ToolArgs } from "./call";

export function add(args: ToolArgs<"server_add">): Promise<any> {
  return call("server_add", args);
}

export function list(args: ToolArgs<"server_list"> = {}): Promise<any> {
  return call("server_list", args);
}

export function provisionGet(args: ToolArgs<"server_provision_get">): Promise<any> {
  return call("server_provision_get", args);
}

export function remove(args: ToolArgs<"server_remove">): Promise<any> {
  return call("server_remove", args);
}

export function rotateCert(args: ToolArgs<"server_rotate_cert">): Promise<any> {
  return call("server_rotate_cert", args);
}

export function show(args: ToolArgs<"server_show">): Promise<any> {
  return call("server_show", args);
}

export function status(args: ToolArgs<"server_status"> = {}): Promise<any> {
  return call("server_status", args);
}

export function upgrade(args: ToolArgs<"server_upgrade"> = {}): Promise<any> {
  return call("server_upgrade", args);
}
