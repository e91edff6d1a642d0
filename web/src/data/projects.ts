// Projects and their environments (each environment's apps run as one
// stack, named in `stack`).
import { call, given } from "./call";

export type Env = { name: string; stack: string; apps: string[]; compose: { name: string; services: string[] }[] };
export type Project = { name: string; description: string; created_at: number; environments: Env[] };

export async function list(org: string): Promise<Project[]> {
  const r = await call("project_list", {}, org);
  return Array.isArray(r?.projects) ? r.projects : [];
}

export function create(org: string, name: string, description: string, environments: string[]): Promise<any> {
  return call("project_create", given({ name, description, environments: environments.length ? environments : undefined }), org);
}

export function remove(org: string, name: string): Promise<any> {
  return call("project_delete", { name }, org);
}

export function createEnvironment(org: string, project: string, name: string): Promise<any> {
  return call("environment_create", { project, name }, org);
}

export async function environments(org: string, project: string): Promise<string[]> {
  const r = await call("environment_list", { project }, org);
  return Array.isArray(r?.environments) ? r.environments : [];
}

export function removeEnvironment(org: string, project: string, name: string): Promise<any> {
  return call("environment_delete", { project, name }, org);
}

// The stacks the org's apps run, each with its apps: such a stack is
// changed through its apps.
export function appStacks(projects: Project[]): Map<string, { project: string; environment: string; apps: string[] }> {
  const out = new Map<string, { project: string; environment: string; apps: string[] }>();
  for (const p of projects) for (const e of p.environments) out.set(e.stack, { project: p.name, environment: e.name, apps: e.apps });
  return out;
}
