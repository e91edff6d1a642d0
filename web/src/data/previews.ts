// A git app's pull-request previews and their deployment logs.
import { call, type ToolArgs } from "./call";

export function get(org: string, args: ToolArgs<"preview_get">): Promise<any> {
  return call("preview_get", args, org);
}

export function list(org: string, args: ToolArgs<"preview_list"> = {}): Promise<any> {
  return call("preview_list", args, org);
}

export function log(org: string, args: ToolArgs<"preview_log">): Promise<any> {
  return call("preview_log", args, org);
}

export function redeploy(org: string, args: ToolArgs<"preview_redeploy">): Promise<any> {
  return call("preview_redeploy", args, org);
}

export function remove(org: string, args: ToolArgs<"preview_delete">): Promise<any> {
  return call("preview_delete", args, org);
}
