// The org's instances' metrics over time.
import { call, type Args } from "./call";

export function query(org: string, args: Args = {}): Promise<any> {
  return call("metrics_query", args, org);
}
