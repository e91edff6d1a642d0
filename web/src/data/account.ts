// Who the caller is.
import { call, type ToolArgs } from "./call";

export function whoami(org: string, args: ToolArgs<"whoami"> = {}): Promise<any> {
  return call("whoami", args, org);
}
