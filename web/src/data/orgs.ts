// An org's own settings.
import { call, type ToolArgs } from "./call";

export function get(org: string, args: ToolArgs<"org_get"> = {}): Promise<any> {
  return call("org_get", args, org);
}

export function update(args: ToolArgs<"org_update"> = {}): Promise<any> {
  return call("org_update", args);
}
