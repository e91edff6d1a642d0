// A git app's pull-request previews and their deployment logs.
import { call, type Args } from "./call";

export function get(org: string, args: Args = {}): Promise<any> {
  return call("preview_get", args, org);
}

export function list(org: string, args: Args = {}): Promise<any> {
  return call("preview_list", args, org);
}

export function log(org: string, args: Args = {}): Promise<any> {
  return call("preview_log", args, org);
}

export function redeploy(org: string, args: Args = {}): Promise<any> {
  return call("preview_redeploy", args, org);
}

export function remove(org: string, args: Args = {}): Promise<any> {
  return call("preview_delete", args, org);
}
