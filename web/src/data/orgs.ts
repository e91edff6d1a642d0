// An org's own settings.
import { call, type Args } from "./call";

export function get(org: string, args: Args = {}): Promise<any> {
  return call("org_get", args, org);
}

export function update(args: Args = {}): Promise<any> {
  return call("org_update", args);
}
