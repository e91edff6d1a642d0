// The org's secrets: the list, setting, inspecting and deleting one.
import { call, type Args } from "./call";

export function inspect(org: string, args: Args = {}): Promise<any> {
  return call("secret_inspect", args, org);
}

export function list(org: string, args: Args = {}): Promise<any> {
  return call("secret_list", args, org);
}

export function remove(org: string, args: Args = {}): Promise<any> {
  return call("secret_delete", args, org);
}

export function set(org: string, args: Args = {}): Promise<any> {
  return call("secret_set", args, org);
}
