// Who is signed in, as the daemon's `me` route says, shared by the pages.
import { useEffect, useState } from "preact/hooks";
import { api, type Obj } from "./api";

export type Me = Obj & {
  user: { id: number; email: string; name: string; platform_admin: boolean; has_password?: boolean };
  memberships: { org: string; role: string }[];
  orgs: string[];
  platform_admin: boolean;
};

type State = { loading: boolean; me: Me | null; error: string | null };

let state: State = { loading: true, me: null, error: null };
const listeners = new Set<(s: State) => void>();

function set(s: State) {
  state = s;
  listeners.forEach((f) => f(s));
}

export async function refresh(): Promise<Me | null> {
  try {
    const me = (await api.me()) as Me | null;
    set({ loading: false, me, error: null });
    return me;
  } catch (e) {
    set({ loading: false, me: null, error: e instanceof Error ? e.message : String(e) });
    return null;
  }
}

export function signedOut() {
  set({ loading: false, me: null, error: null });
}

export function useSession(): State {
  const [s, setS] = useState(state);
  useEffect(() => {
    listeners.add(setS);
    return () => {
      listeners.delete(setS);
    };
  }, []);
  return s;
}

// The orgs this person can open: memberships first, then (platform
// admins) every other org.
export function orgsOf(me: Me): string[] {
  const out: string[] = [];
  for (const m of me.memberships || []) if (!out.includes(m.org)) out.push(m.org);
  for (const o of me.orgs || []) if (!out.includes(o)) out.push(o);
  if (out.length === 0) out.push("default");
  return out;
}

export function roleIn(me: Me, org: string): string | null {
  const m = (me.memberships || []).find((x) => x.org === org);
  if (m) return m.role;
  return me.platform_admin ? "admin" : null;
}
