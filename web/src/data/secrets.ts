// The org's secrets: the list, setting, inspecting and deleting one.
import { call, type ToolArgs } from "./call";

export function inspect(org: string, args: ToolArgs<"secret_inspect">): Promise<any> {
  return call("secret_inspect", args, org);
}

export function list(org: string, args: ToolArgs<"secret_list"> = {}): Promise<any> {
  return call("secret_list", args, org);
}

export function remove(org: string, args: ToolArgs<"secret_delete">): Promise<any> {
  return call("secret_delete", args, org);
}

export function set(org: string, args: ToolArgs<"secret_set">): Promise<any> {
  return call("secret_set", args, org);
}
