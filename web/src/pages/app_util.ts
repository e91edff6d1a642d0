// What the app pages read out of app_get's answer.
import type { Obj } from "../api";

export type AppKind = "image" | "database" | "git";

export function appKind(app: Obj): AppKind {
  const s = app?.source ?? {};
  if (s.database) return "database";
  if (s.git) return "git";
  return "image";
}

export function appPath(org: string, name: string, rest = ""): string {
  return `/orgs/${encodeURIComponent(org)}/apps/${encodeURIComponent(name)}${rest}`;
}

// The service's state, or "not deployed" before its first deployment.
export function appState(app: Obj): string {
  if (app?.status?.state) return String(app.status.state);
  return app?.current_deployment ? "unknown" : "not deployed";
}

export function appSource(app: Obj): string {
  const s = app?.source ?? {};
  if (typeof s.image === "string") return `image ${s.image}`;
  if (s.git) return `git ${s.git.url ?? ""}${s.git.ref ? ` at ${s.git.ref}` : ""}${s.git.subdir ? ` (${s.git.subdir})` : ""}`;
  if (s.database) return `database ${s.database.engine ?? ""}${s.database.version ? ` ${s.database.version}` : ""}`;
  return "—";
}
