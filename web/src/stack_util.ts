// The shapes of the stack tools' answers, as far as the pages read them,
// and the summaries drawn from them.

export type Instance = {
  name: string;
  status: string;
  health: string;
  in_rotation: boolean;
  ip: string | null;
  restarts: number;
  rev: string;
  slot: number;
  cpu_pct: number | null;
  mem_bytes: number | null;
  last_probe?: string;
};

export type Port = { listen: string; target: number; backends: string[]; accepted: number; active: number; error?: string };

export type RolloutSlot = { slot: number; new: string | null; new_state: string | null; old: string | null; old_rev: string | null; old_state: string | null };

export type Rollout = { done: number; total: number; order: string; parallelism: number; slots: RolloutSlot[]; started_at: number; to_rev: string };

export type DomainStatus = { host: string; path?: string; url?: string; cert?: string; state?: string; message?: string; https?: boolean };

export type Service = {
  service: string;
  state: string;
  message?: string;
  replicas: number;
  running: number;
  healthy: number;
  rev: string;
  image: string;
  instances: Instance[];
  ports: Port[];
  rollout?: Rollout;
  domains?: DomainStatus[];
  last_failed_attempt?: { at_ms: number; instance: string; output: string; output_note?: string; reason: string };
};

export type StackStatus = {
  name: string;
  org: string;
  converged: boolean;
  deployed_at: number;
  deployed_by: string;
  has_previous: boolean;
  services: Service[];
  project?: string | null;
  environment?: string | null;
};

export type Deployment = {
  id: number;
  action: string;
  actor: string;
  status: string;
  trigger: string;
  services: string[];
  created_at: number;
  started_at?: number;
  finished_at?: number;
  error?: string;
  rollback_of?: number;
  reused_secrets?: string[];
};

const ORDER = ["failing", "paused", "updating", "waiting", "converged"];

// The stack's state: its most pressing service's.
export function stackState(s: StackStatus): string {
  let best = "converged";
  for (const svc of s.services || []) {
    const st = svc.state || "converged";
    const i = ORDER.indexOf(st);
    if (i >= 0 && i < ORDER.indexOf(best)) best = st;
    if (i < 0) best = st;
  }
  return best;
}

export function replicaCounts(s: StackStatus): { ready: number; desired: number } {
  let ready = 0;
  let desired = 0;
  for (const svc of s.services || []) {
    ready += svc.healthy || 0;
    desired += svc.replicas || 0;
  }
  return { ready, desired };
}

export function stackDomains(s: StackStatus): string[] {
  const out: string[] = [];
  for (const svc of s.services || []) for (const d of svc.domains || []) if (d.host && !out.includes(d.host)) out.push(d.host);
  return out;
}

export const STATES = ["converged", "updating", "waiting", "paused", "failing"];

export const stackPath = (org: string, name: string, rest = "") =>
  `/orgs/${encodeURIComponent(org)}/stacks/${encodeURIComponent(name)}${rest}`;
