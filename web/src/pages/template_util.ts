// What the template pages share: the shapes of the template tools'
// answers as the pages read them, and small helpers on them.

export type Summary = {
  ref: string;
  catalog: string;
  id: string;
  name: string;
  description: string;
  version?: string;
  logo?: string;
  tags: string[];
  links: Record<string, string>;
  format: string;
};

export type Variable = {
  name: string;
  type?: string;
  label?: string;
  description?: string;
  default?: string;
  required: boolean;
  generated: boolean;
  secret?: boolean;
  choices?: string[];
};

export type TemplateDetail = {
  template: Summary;
  compatibility?: { status: string; notes?: string[]; refusals?: string[] };
  variables?: Variable[];
  apps?: { key: string; image: string; port: number | null; domains: number; volumes: string[]; files: string[]; depends_on: string[] }[];
  main?: string | null;
  notes?: string[];
};

export type Stopped = { app: string; reason: string; not_started: string[] } | null;

export type Instance = {
  name: string;
  template: string;
  version: string;
  project: string;
  environment: string;
  apps: string[];
  secrets: string[];
  variables: Record<string, string>;
  urls: string[];
  created_at: number;
  created_by: string;
  stopped: Stopped;
};

export const orgPath = (org: string, rest = "") => `/orgs/${encodeURIComponent(org)}${rest}`;

// A template's page: its ref as one path segment.
export const templatePath = (org: string, ref: string) => orgPath(org, `/templates/${encodeURIComponent(ref)}`);

// The daemon's own logo route; a catalog's remote address is never put
// in the page.
export const logoPath = (s: Summary) =>
  `/api/v1/templates/${encodeURIComponent(s.catalog)}/${encodeURIComponent(s.id)}/logo`;

// The words of the query in the name, description or tags, as
// template_list's own query reads them.
export function matches(s: Summary, query: string, tag: string): boolean {
  if (tag && !s.tags.includes(tag)) return false;
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return true;
  const hay = `${s.name}\n${s.description}\n${s.tags.join("\n")}\n${s.id}`.toLowerCase();
  return words.every((w) => hay.includes(w));
}

// The record's `stopped` while its run goes on names the app it is at.
export const RUNNING_REASON = "not finished";
export const isRunning = (i: Instance) => !!i.stopped && i.stopped.reason.startsWith(RUNNING_REASON);

// Links only to web addresses: a URL built from a typed domain is still
// text from outside.
export function webAddress(u: string): string | null {
  try {
    const p = new URL(u);
    return p.protocol === "https:" || p.protocol === "http:" ? p.href : null;
  } catch {
    return null;
  }
}

export const templateKey = (org: string, name: string) => `template:${org}/${name}`;

// Sent on the window when a deploy or a removal ends, so the instance
// lists on the page read again at once.
export const TEMPLATES_CHANGED = "kyv-templates-changed";
