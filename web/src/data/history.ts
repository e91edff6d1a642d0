// The history: controller and incus events as a timeline.
import { call, type Args } from "./call";

export function query(org: string, args: Args = {}): Promise<any> {
  return call("history_query", args, org);
}
