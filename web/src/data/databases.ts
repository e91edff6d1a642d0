// Managed databases: one database, its connection, a new one.
import { call, type ToolArgs } from "./call";

export function create(org: string, args: ToolArgs<"database_create">): Promise<any> {
  return call("database_create", args, org);
}

export function get(org: string, args: ToolArgs<"database_get">): Promise<any> {
  return call("database_get", args, org);
}
