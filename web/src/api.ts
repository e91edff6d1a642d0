// The daemon's HTTP surface as the interface uses it: same-origin requests
// riding on the session cookie, JSON in and out, the CSRF header on every
// method other than GET and HEAD. No credential is ever kept by the page.
import type { paths } from "./generated/openapi";

export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
  ) {
    super(message);
  }
}

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type Obj = { [key: string]: any };

// The tools by name, each with the argument object its published input
// schema allows (generated from the served OpenAPI document), so a call
// that sends an argument the tool does not take fails to compile.
type ToolItems = { [P in keyof paths as P extends `/api/v1/tools/${infer N}` ? N : never]: paths[P] };
export type ToolName = keyof ToolItems & string;
export type ToolArgs<N extends ToolName> = NonNullable<ToolItems[N]["post"]["requestBody"]>["content"]["application/json"];

// Called when a request finds the session gone; the app sends the person
// to sign-in and back.
let onSignedOut: () => void = () => {};
export function setSignedOutHandler(f: () => void) {
  onSignedOut = f;
}

async function request(method: string, path: string, body?: unknown, quiet401 = false): Promise<any> {
  const headers: Record<string, string> = { Accept: "application/json" };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  if (method !== "GET" && method !== "HEAD") headers["X-Kyv-Csrf"] = "1";
  let res: Response;
  try {
    res = await fetch(path, {
      method,
      headers,
      credentials: "same-origin",
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (e) {
    throw new ApiError(0, "network", `the daemon cannot be reached (${String(e)})`);
  }
  let parsed: any = null;
  const text = await res.text();
  if (text) {
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = null;
    }
  }
  if (!res.ok) {
    const code = parsed && typeof parsed.error === "string" ? parsed.error : "error";
    const message =
      parsed && typeof parsed.message === "string" ? parsed.message : `HTTP ${res.status} ${res.statusText}`;
    if (res.status === 401 && !quiet401) onSignedOut();
    throw new ApiError(res.status, code, message);
  }
  return parsed;
}

const auth = (p: string) => `/api/v1/auth/${p}`;

export function toolPath(name: string, org?: string): string {
  return org ? `/orgs/${encodeURIComponent(org)}/api/v1/tools/${name}` : `/api/v1/tools/${name}`;
}

export const api = {
  health: () => request("GET", "/healthz"),
  async tool<N extends ToolName>(name: N, args: ToolArgs<N>, org?: string): Promise<any> {
    const r = await request("POST", toolPath(name, org), args);
    return r ? r.result : null;
  },
  // The tools, with their annotations.
  async tools(): Promise<any[]> {
    const r = await request("GET", "/api/v1/tools");
    return Array.isArray(r?.tools) ? r.tools : [];
  },
  // The signed-in person, or null when nobody is.
  async me(): Promise<Obj | null> {
    try {
      return await request("GET", auth("me"), undefined, true);
    } catch (e) {
      if (e instanceof ApiError && e.status === 401) return null;
      throw e;
    }
  },
  setup: () => request("GET", auth("setup"), undefined, true),
  claimSetup: (body: Obj) => request("POST", auth("setup"), body, true),
  login: (email: string, password: string) => request("POST", auth("login"), { email, password }, true),
  logout: () => request("POST", auth("logout"), undefined, true),
  providers: () => request("GET", auth("providers"), undefined, true),
  oauthStartPath: (provider: string, next: string) =>
    `${auth(`oauth/${encodeURIComponent(provider)}/start`)}?next=${encodeURIComponent(next)}`,
  sessions: () => request("GET", auth("sessions")),
  revokeSession: (id: number | string) => request("DELETE", auth(`sessions/${id}`)),
  tokens: () => request("GET", auth("tokens")),
  createToken: (body: Obj) => request("POST", auth("tokens"), body),
  revokeToken: (id: number | string) => request("DELETE", auth(`tokens/${id}`)),
  sshKeys: () => request("GET", auth("ssh-keys")),
  addSshKey: (public_key: string, name?: string) => request("POST", auth("ssh-keys"), { public_key, name }),
  removeSshKey: (id: number | string) => request("DELETE", auth(`ssh-keys/${id}`)),
  changePassword: (current_password: string, new_password: string) =>
    request("POST", auth("password"), { current_password, new_password }),
  identities: () => request("GET", auth("identities")),
  unlinkIdentity: (id: number | string) => request("DELETE", auth(`identities/${id}`)),
  passkeys: () => request("GET", auth("passkeys")),
  removePasskey: (id: number | string) => request("DELETE", auth(`passkeys/${id}`)),
  passkeyRegisterOptions: () => request("POST", auth("passkeys/register/options"), {}),
  passkeyRegisterVerify: (body: Obj) => request("POST", auth("passkeys/register/verify"), body),
  passkeyLoginOptions: (email?: string) =>
    request("POST", auth("passkeys/login/options"), email ? { email } : {}, true),
  passkeyLoginVerify: (credential: Obj) => request("POST", auth("passkeys/login/verify"), { credential }, true),
  members: (org: string) => request("GET", auth(`orgs/${encodeURIComponent(org)}/members`)),
  setRole: (org: string, userId: number, role: string) =>
    request("PUT", auth(`orgs/${encodeURIComponent(org)}/members/${userId}`), { role }),
  removeMember: (org: string, userId: number) =>
    request("DELETE", auth(`orgs/${encodeURIComponent(org)}/members/${userId}`)),
  invitations: (org: string) => request("GET", auth(`orgs/${encodeURIComponent(org)}/invitations`)),
  invite: (org: string, email: string, role: string) => request("POST", auth("invitations"), { org, email, role }),
  revokeInvitation: (org: string, id: number) =>
    request("DELETE", auth(`orgs/${encodeURIComponent(org)}/invitations/${id}`)),
  inspectInvitation: (token: string) => request("POST", auth("invitations/inspect"), { token }, true),
  acceptInvitation: (body: Obj) => request("POST", auth("invitations/accept"), body, true),
  resetConfirm: (token: string, password: string) =>
    request("POST", auth("password-reset/confirm"), { token, password }, true),
};
