// The edge's state, as an org sees it.
import { call } from "./call";

export function status(org: string): Promise<any> {
  return call("ingress_status", {}, org);
}
