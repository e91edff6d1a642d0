// The org's instances' metrics over time.
import { call, type ToolArgs } from "./call";

export function query(org: string, args: ToolArgs<"metrics_query">): Promise<any> {
  return call("metrics_query", args, org);
}
