// Backups of databases and volumes: the destinations (S3-compatible
// buckets), the schedules, their runs and logs, and restores.
import type { Obj } from "../api";
import { call, given, type ToolArgs } from "./call";

export type DestinationInput = Pick<
  ToolArgs<"backup_destination_create">,
  "name" | "endpoint" | "bucket" | "region" | "prefix" | "path_style" | "access_key" | "secret_key" | "create_bucket"
> & { path_style: boolean };

// Named in the arguments on the plain address: a platform admin keeps the
// right to a store on this host's own networks, as on the command line (an
// org's address narrows them to a member, to whom such stores are
// refused); anyone else is checked as at the org's address.
export function createDestination(org: string, input: DestinationInput): Promise<Obj> {
  return call("backup_destination_create", given({ ...input, create_bucket: input.create_bucket || undefined, org }));
}

export function testDestination(org: string, name: string): Promise<Obj> {
  return call("backup_destination_test", { name }, org);
}

export function removeDestination(org: string, name: string): Promise<Obj> {
  return call("backup_destination_delete", { name }, org);
}

export async function destinations(org: string): Promise<Obj[]> {
  const r = await call("backup_destination_list", {}, org);
  return Array.isArray(r?.destinations) ? r.destinations : [];
}

// Every schedule, or a database's.
export function list(org: string, database?: string): Promise<Obj> {
  return call("backup_list", database === undefined ? {} : { database }, org);
}

export function files(org: string, name: string): Promise<Obj> {
  return call("backup_list", { name }, org);
}

export type ScheduleInput = ToolArgs<"backup_create">;
export type Compression = NonNullable<ScheduleInput["compression"]>;

export function create(org: string, input: ScheduleInput): Promise<Obj> {
  return call("backup_create", { ...input }, org);
}

export type ScheduleChange = Required<Pick<ToolArgs<"backup_update">, "schedule" | "destination" | "keep" | "enabled">>;

export function update(org: string, name: string, change: ScheduleChange): Promise<Obj> {
  return call("backup_update", { name, ...change }, org);
}

export function remove(org: string, name: string): Promise<Obj> {
  return call("backup_delete", { name }, org);
}

export function run(org: string, name: string): Promise<Obj> {
  return call("backup_run", { name }, org);
}

export function runs(org: string, name: string, limit: number): Promise<Obj> {
  return call("backup_runs", { name, limit }, org);
}

export function restores(org: string, limit: number): Promise<Obj> {
  return call("backup_runs", { restores: true, limit }, org);
}

export function runLog(org: string, name: string, run: number, offset: number): Promise<Obj> {
  return call("backup_run_log", { name, run, offset }, org);
}

export function restoreLog(org: string, run: number, offset: number): Promise<Obj> {
  return call("backup_run_log", { restore: true, run, offset }, org);
}

export function restore(org: string, backup: string, key: string, target: string): Promise<Obj> {
  return call("backup_restore", { backup, key, target, confirm: true }, org);
}
