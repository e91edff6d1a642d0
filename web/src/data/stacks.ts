// The compose stacks' tools: the list, one stack's state, its deployments,
// file, environment, domains, logs and commands, and the changes.
import type { Deployment, StackStatus } from "../stack_util";
import { call, type ToolArgs } from "./call";

export type Vars = Record<string, string>;

export async function list(org: string): Promise<StackStatus[]> {
  const r = await call("stack_list", {}, org);
  return Array.isArray(r?.stacks) ? r.stacks.filter((s: StackStatus) => s.org === org) : [];
}

export function status(org: string, name: string): Promise<StackStatus> {
  return call("stack_status", { name }, org);
}

export function deployments(org: string, name: string, limit: number): Promise<{ current: number | null; deployments: Deployment[] }> {
  return call("stack_deployments", { name, limit }, org);
}

export function deployment(org: string, name: string, id: number): Promise<any> {
  return call("stack_deployment_get", { name, id }, org);
}

// The compose file a stack runs from (`resolved`: as it resolved, when its
// text as written was not kept).
export function exportFile(org: string, name: string): Promise<any> {
  return call("stack_export", { name }, org);
}

export function envGet(org: string, name: string): Promise<any> {
  return call("stack_env_get", { name }, org);
}

export function envSet(org: string, name: string, env: string, deploy: boolean): Promise<any> {
  return call("stack_env_set", { name, env, deploy }, org);
}

export function validate(org: string, name: string, compose: string, vars: Vars): Promise<any> {
  return call("stack_validate", { name, compose, vars }, org);
}

export type DeployInput = Pick<ToolArgs<"stack_deploy">, "name" | "compose" | "vars" | "secrets"> & { compose: string; vars: Vars; secrets: Vars } & ({ dry_run: true } | { wait: true; timeout: string });

export function deploy(org: string, input: DeployInput): Promise<any> {
  return call("stack_deploy", { ...input }, org);
}

export function scale(org: string, name: string, service: string, replicas: number): Promise<any> {
  return call("stack_scale", { name, service, replicas }, org);
}

export function redeploy(org: string, name: string, service: string): Promise<any> {
  return call("stack_redeploy", { name, service }, org);
}

// To the previous definition, or to deployment `to`.
export function rollback(org: string, name: string, to?: number): Promise<any> {
  return call("stack_rollback", to === undefined ? { name } : { name, to }, org);
}

export function remove(org: string, name: string): Promise<any> {
  return call("stack_remove", { name }, org);
}

export function domainsGet(org: string, name: string): Promise<any> {
  return call("stack_domains_get", { name }, org);
}

export function domainsSet(org: string, name: string, service: string, domains: ToolArgs<"stack_domains_set">["domains"], deploy: boolean): Promise<any> {
  return call("stack_domains_set", { name, service, domains, deploy }, org);
}

export type LogsInput = Pick<ToolArgs<"stack_logs">, "name" | "service" | "tail" | "since" | "slot" | "failed">;

export function logs(org: string, input: LogsInput): Promise<any> {
  return call("stack_logs", { ...input }, org);
}

export function exec(org: string, name: string, service: string, argv: string[]): Promise<any> {
  return call("stack_exec", { name, service, argv }, org);
}
