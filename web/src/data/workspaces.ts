// A workspace's tools: the list, one workspace and its power, its ports, terminals, settings, setup script and the
// host's workspace images.
import { call, type ToolArgs } from "./call";

export function create(org: string, args: ToolArgs<"workspace_create"> = {}): Promise<any> {
  return call("workspace_create", args, org);
}

export function get(org: string, args: ToolArgs<"workspace_get"> = {}): Promise<any> {
  return call("workspace_get", args, org);
}

export function imageBuild(args: ToolArgs<"workspace_image_build"> = {}): Promise<any> {
  return call("workspace_image_build", args);
}

export function imageList(args: ToolArgs<"workspace_image_list"> = {}): Promise<any> {
  return call("workspace_image_list", args);
}

export function imageLogs(args: ToolArgs<"workspace_image_logs">): Promise<any> {
  return call("workspace_image_logs", args);
}

export function imageRemove(args: ToolArgs<"workspace_image_remove">): Promise<any> {
  return call("workspace_image_remove", args);
}

export function list(org: string, args: ToolArgs<"workspace_list"> = {}): Promise<any> {
  return call("workspace_list", args, org);
}

export function portAdd(org: string, args: ToolArgs<"workspace_port_add">): Promise<any> {
  return call("workspace_port_add", args, org);
}

export function portList(org: string, args: ToolArgs<"workspace_port_list"> = {}): Promise<any> {
  return call("workspace_port_list", args, org);
}

export function portOpen(org: string, args: ToolArgs<"workspace_port_open">): Promise<any> {
  return call("workspace_port_open", args, org);
}

export function portRemove(org: string, args: ToolArgs<"workspace_port_remove">): Promise<any> {
  return call("workspace_port_remove", args, org);
}

export function rebuild(org: string, args: ToolArgs<"workspace_rebuild"> = {}): Promise<any> {
  return call("workspace_rebuild", args, org);
}

export function remove(org: string, args: ToolArgs<"workspace_delete"> = {}): Promise<any> {
  return call("workspace_delete", args, org);
}

export function settings(org: string, args: ToolArgs<"workspace_settings"> = {}): Promise<any> {
  return call("workspace_settings", args, org);
}

export function setupRun(org: string, args: ToolArgs<"workspace_setup_run"> = {}): Promise<any> {
  return call("workspace_setup_run", args, org);
}

export function terminalUpdate(org: string, args: ToolArgs<"workspace_terminal_update">): Promise<any> {
  return call("workspace_terminal_update", args, org);
}

export function terminals(org: string, args: ToolArgs<"workspace_terminals"> = {}): Promise<any> {
  return call("workspace_terminals", args, org);
}

export function tokenRotate(org: string, args: ToolArgs<"workspace_token_rotate"> = {}): Promise<any> {
  return call("workspace_token_rotate", args, org);
}

// Start, stop or restart: every session on it ends with a stop or a
// restart, which take the confirmation; a start takes none.
export function power(org: string, verb: "start" | "stop" | "restart", name: string): Promise<any> {
  switch (verb) {
    case "start":
      return call("workspace_start", { name }, org);
    case "stop":
      return call("workspace_stop", { name, confirm: true }, org);
    case "restart":
      return call("workspace_restart", { name, confirm: true }, org);
  }
}
