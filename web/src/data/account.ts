// Who the caller is.
import { call, type Args } from "./call";

export function whoami(org: string, args: Args = {}): Promise<any> {
  return call("whoami", args, org);
}
