// The host's own load (superadmins).
import { call, type ToolArgs } from "./call";

export function monitor(args: ToolArgs<"host_monitor"> = {}): Promise<any> {
  return call("host_monitor", args);
}
