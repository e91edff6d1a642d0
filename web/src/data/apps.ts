// The apps' tools: one app, its deployments and their logs, deploys,
// rollbacks, restarts, its environment, processes, commands and settings.
import type { Obj } from "../api";
import { call, type ToolArgs } from "./call";

export function get(org: string, name: string): Promise<Obj> {
  return call("app_get", { name }, org);
}

export function deployments(org: string, name: string, limit: number): Promise<any> {
  return call("app_deployments", { name, limit }, org);
}

export function deploymentLog(org: string, name: string, deployment: number, offset: number): Promise<any> {
  return call("app_deployment_log", { name, deployment, offset }, org);
}

export function deploy(org: string, name: string): Promise<any> {
  return call("app_deploy", { name, wait: true, timeout: "15m" }, org);
}

export function rollback(org: string, name: string, deployment: number): Promise<any> {
  return call("app_rollback", { name, deployment, wait: true, timeout: "15m" }, org);
}

// Every replica replaced, one by one, the answer once they are.
export function restart(org: string, name: string): Promise<any> {
  return call("app_restart", { name, wait: true, timeout: "15m" }, org);
}

export function envGet(org: string, name: string): Promise<any> {
  return call("app_env_get", { name }, org);
}

export function envSet(org: string, name: string, env: string, deploy: boolean): Promise<any> {
  return call("app_env_set", { name, env, deploy }, org);
}

export type LogsInput = ToolArgs<"app_logs">;

export function logs(org: string, input: LogsInput): Promise<any> {
  return call("app_logs", { ...input }, org);
}

export function top(org: string, name: string): Promise<any> {
  return call("app_top", { name }, org);
}

export function exec(org: string, name: string, argv: string[], replica?: number): Promise<any> {
  return call("app_exec", replica === undefined ? { name, argv } : { name, argv, replica }, org);
}

// The settings that change (the name and `deploy` are given apart). The
// tool reads null for these as "back to the default", which its published
// schema does not say yet.
type Clearable = "port" | "healthcheck" | "resources";
export type Changes = Omit<ToolArgs<"app_update">, "name" | "deploy" | Clearable> & {
  [K in Clearable]?: ToolArgs<"app_update">[K] | null;
};

export function update(org: string, name: string, changes: Changes, deploy: boolean): Promise<any> {
  return call("app_update", { name, ...changes, deploy } as ToolArgs<"app_update">, org);
}

export function exportDefinition(org: string, name: string): Promise<any> {
  return call("app_export", { name }, org);
}

export type ApplyHow = Pick<ToolArgs<"app_apply">, "dry_run"> & { dry_run: true } | Pick<ToolArgs<"app_apply">, "allow_removals"> & { allow_removals: boolean };

export function apply(org: string, definition: string, how: ApplyHow): Promise<any> {
  return call("app_apply", { definition, ...how }, org);
}

export function remove(org: string, name: string): Promise<any> {
  return call("app_delete", { name }, org);
}

export type CreateInput = ToolArgs<"app_create">;

export function create(org: string, input: CreateInput): Promise<any> {
  return call("app_create", { ...input }, org);
}

export function deployKey(org: string, name: string): Promise<any> {
  return call("app_deploy_key", { name }, org);
}
