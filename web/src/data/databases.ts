// Managed databases: one database, its connection, a new one.
import { call, type Args } from "./call";

export function create(org: string, args: Args = {}): Promise<any> {
  return call("database_create", args, org);
}

export function get(org: string, args: Args = {}): Promise<any> {
  return call("database_get", args, org);
}
