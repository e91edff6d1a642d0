// The host's own load (superadmins).
import { call, type Args } from "./call";

export function monitor(args: Args = {}): Promise<any> {
  return call("host_monitor", args);
}
