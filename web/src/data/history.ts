// The history: controller and incus events as a timeline.
import { call, type ToolArgs } from "./call";

export function query(org: string, args: ToolArgs<"history_query"> = {}): Promise<any> {
  return call("history_query", args, org);
}
