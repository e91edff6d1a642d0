// Every instance of an org: the list, one instance, a restart, a file read.
import { call, type ToolArgs } from "./call";

export type Kind = NonNullable<ToolArgs<"instance_list">["kind"]>;

export type Row = {
  name: string;
  kind: string;
  status: string;
  stack: string | null;
  service: string | null;
  app: string | null;
  slot: number | null;
  ip: string | null;
  cpu_pct: number | null;
  mem_bytes: number | null;
  health: string | null;
  restarts: number | null;
  revision: string | null;
  type: string;
};

export async function list(org: string, kind: Kind | "all" = "all"): Promise<Row[]> {
  const r = await call("instance_list", kind === "all" ? {} : { kind }, org);
  return Array.isArray(r?.instances) ? r.instances : [];
}

export function get(org: string, name: string): Promise<any> {
  return call("instance_get", { name }, org);
}

// A stack replica is replaced under a new name: with `wait`, the answer
// names its replacement.
export function restart(org: string, name: string, wait = false): Promise<any> {
  return call("instance_restart", wait ? { name, wait } : { name }, org);
}

export function readFile(org: string, name: string, path: string): Promise<any> {
  return call("instance_file_read", { name, path }, org);
}

// The replica that took a gone replica's slot: stack replicas are named
// "<stack>-<service>-<slot>-<suffix>", and the replacement keeps all but
// the suffix.
export function replacementOf(name: string, rows: Row[]): Row | null {
  const m = /^(.+-\d+)-[0-9a-z]+$/.exec(name);
  if (!m) return null;
  return rows.find((r) => r.name !== name && (r.kind === "stack" || r.kind === "app") && r.name.startsWith(`${m[1]}-`)) ?? null;
}
