// The org's start page at a glance: the host, the stacks, the sandboxes.
import { call, type ToolArgs } from "./call";

export function get(org: string, args: ToolArgs<"overview"> = {}): Promise<any> {
  return call("overview", args, org);
}

// What a platform admin reads of the whole host.
export function platform(args: ToolArgs<"overview"> = {}): Promise<any> {
  return call("overview", args);
}
